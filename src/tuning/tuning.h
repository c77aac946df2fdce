// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The six strings of a guitar and the tuning that gives their notes. A string is named by its
// ordinal as a guitarist counts: 6 is the lowest string, 1 the highest.

#include "notes.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::tuning {

inline constexpr int kStringCount = 6;
// The strings in the order the tuner lists them: the lowest first.
inline constexpr std::array<int, kStringCount> kStrings = {6, 5, 4, 3, 2, 1};

constexpr bool isString(int string) { return string >= 1 && string <= kStringCount; }

// The string's caption, as written on its button: "6th" ... "1st"; "" for a number that is no
// string.
const char *stringCaption(int string);

// The pitch standards the tuner offers: A4 from 415.0 to 466.0 Hz in steps of 0.1 Hz.
inline constexpr double kLowestA4 = 415.0;
inline constexpr double kHighestA4 = 466.0;
inline constexpr double kA4Step = 0.1;
// Whether a4 is one of them (within the range and on a step).
bool isOfferedA4(double a4);

// A tuning: the note of each open string, 6th to 1st, with the octaves a guitar has them.
struct Tuning
{
    std::string id;                        // kept in the user's settings: "standard", "drop-d", ...
    std::string name;                      // as the tuner lists it: "Standard", "Drop D", ...
    std::array<int, kStringCount> notes{}; // 6th string first, numbered as notes.h does
    bool flats = false;                    // its notes are written with flats ("Eb") rather than sharps ("D#")

    // E2 A2 D3 G3 B3 E4.
    static const Tuning &standard();
    // The tunings the tuner offers, standard first: standard, drop D, half and whole step down,
    // drop C, DADGAD, open D, G, E and C.
    static const std::vector<Tuning> &all();
    // The offered tuning of this id; null for any other text.
    static const Tuning *byId(std::string_view id);

    bool isStandard() const { return notes == standard().notes; }

    // The open string's note; 0 for a number that is no string.
    int note(int string) const;
    // The open string's note name without octave as this tuning writes it: "D", "Eb", "F#"; ""
    // for a number that is no string.
    std::string noteName(int string) const;
    // The open string's frequency at the pitch standard a4; 0 for a number that is no string.
    double frequency(int string, double a4 = kConcertA4) const;
    // The string whose open note this is (the lowest one, should two share it); 0 for none.
    int stringOf(int note) const;
    // The open notes, 6th to 1st, as this tuning writes them: "D A D G B E".
    std::string noteNames() const;
};

// Standard tuning at concert pitch: the tuning of the tone files as built.
inline bool isConcertStandard(const Tuning &tuning, double a4) { return tuning.isStandard() && a4 == kConcertA4; }

} // namespace tavrel::tuning
