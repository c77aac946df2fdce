// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Notes of equal temperament. A note is a number of semitones as MIDI counts them (C4 = 60,
// A4 = 69, E2 = 40), is named with sharps ("C", "C#", ... "B") and a scientific octave (C4
// starts octave 4), and sounds at a frequency set by the pitch standard: the frequency of A4.

#include <string>

namespace tavrel::tuning {

// Concert pitch, the tuner's pitch standard.
inline constexpr double kConcertA4 = 440.0;
// The note the pitch standard names.
inline constexpr int kA4 = 69;

// The frequency of a note (a fractional number lies between two notes) at the pitch standard a4.
double frequency(double note, double a4 = kConcertA4);

// The note's name without octave: "E", "F#", "A" ...
std::string noteName(int note);
// Its scientific octave: 4 for C4 (60) ... B4 (71).
int octaveOf(int note);
// Name and octave: "E2", "F#3".
std::string noteWithOctave(int note);

// The nearest note to a frequency, and how far the frequency lies from it.
struct Note
{
    std::string name; // as noteName(), empty when there is no note
    int octave = 0;   // as octaveOf()
    int midi = 0;     // the note's number
    double cents = 0; // deviation of the frequency from that note, -50..+50
};

// Nearest note at the pitch standard a4. A frequency that is not positive and finite gives a
// default Note (empty name).
Note nearestNote(double frequencyHz, double a4 = kConcertA4);

// 1200 * log2(f / reference).
double centsBetween(double f, double reference);

} // namespace tavrel::tuning
