// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The six strings of a guitar and the tuning that gives their notes. A string is named by its
// ordinal as a guitarist counts: 6 is the lowest string, 1 the highest.

#include "notes.h"

#include <array>
#include <string>

namespace tavrel::tuning {

inline constexpr int kStringCount = 6;
// The strings in the order the tuner lists them: the lowest first.
inline constexpr std::array<int, kStringCount> kStrings = {6, 5, 4, 3, 2, 1};

constexpr bool isString(int string) { return string >= 1 && string <= kStringCount; }

// The string's caption, as written on its button: "6th" ... "1st"; "" for a number that is no
// string.
const char *stringCaption(int string);

// A tuning: the note of each open string, 6th to 1st, with the octaves a guitar has them.
struct Tuning
{
    std::string name;
    std::array<int, kStringCount> notes{}; // 6th string first, numbered as notes.h does

    // E2 A2 D3 G3 B3 E4.
    static const Tuning &standard();

    // The open string's note; 0 for a number that is no string.
    int note(int string) const;
    // The open string's frequency at the pitch standard a4; 0 for a number that is no string.
    double frequency(int string, double a4 = kConcertA4) const;
    // The string whose open note this is (the lowest one, should two share it); 0 for none.
    int stringOf(int note) const;
};

} // namespace tavrel::tuning
