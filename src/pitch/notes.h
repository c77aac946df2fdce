// SPDX-License-Identifier: GPL-3.0-or-later
// Equal-tempered note names and the strings of the standard tuning.
#pragma once

#include <string>

namespace tavrel::pitch {

struct Note
{
    std::string name; // "E", "F#", "A" ... (sharps), without octave
    int octave = 0;   // scientific: A4 = 440 Hz, E2 = 82.4069 Hz
    int midi = 0;     // MIDI number of the nearest equal-tempered note
    double cents = 0; // deviation of the frequency from that note, -50..+50
    int string = 0;   // 6..1 when the note is one of E2 A2 D3 G3 B3 E4, else 0
};

// Nearest note of equal temperament at A4 = 440 Hz. A frequency <= 0 gives a
// default Note (empty name).
Note nearestNote(double frequencyHz);

// Open string of the standard tuning: 6 -> 82.4069 ... 1 -> 329.6276; 0 for
// a number outside 1..6.
double stringFrequency(int string);

// 1200 * log2(f / reference).
double centsBetween(double f, double reference);

} // namespace tavrel::pitch
