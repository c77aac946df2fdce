// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tones the tuner plays: one per string and tone family. A tone key names one, e.g. "6thA":
// the string's caption followed directly by the family letter; the tone sounds are stored under
// their keys.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::tuning {

enum class Family { Acoustic, Electric, Piano };
inline constexpr std::array<Family, 3> kFamilies = {Family::Acoustic, Family::Electric, Family::Piano};

// The family's letter, as tone keys and the settings file hold it: "A", "E" or "P".
const char *familyLetter(Family family);
// The family a text names: exactly one of the three letters (case-sensitive, nothing around
// it); none for any other text.
std::optional<Family> familyOfLetter(std::string_view text);

struct ToneId
{
    int string = 6; // 6 = low E ... 1 = high E
    Family family = Family::Acoustic;

    friend bool operator==(const ToneId &, const ToneId &) = default;
};

// "6thA", "2ndE", "1stP"...; empty for a number that is no string.
std::string toneKey(ToneId id);
// The tone a key names: exactly a string's caption and a family letter; none for any other text.
std::optional<ToneId> parseToneKey(std::string_view key);

// The 18 tones: strings 6..1 of the acoustic family, then of the electric, then of the piano.
std::vector<ToneId> allTones();

} // namespace tavrel::tuning
