// SPDX-License-Identifier: GPL-3.0-or-later
#include "notes.h"

#include <array>
#include <cmath>

namespace tavrel::tuning {

namespace {

// Converts between semitone numbers, note names and frequencies, with A4 as the fixed point;
// nearestNote() inverts frequency() and labels its result through noteName() and octaveOf().
constexpr std::array<const char *, 12> kNames = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

} // namespace

double frequency(double note, double a4) { return a4 * std::exp2((note - kA4) / 12.0); }

std::string noteName(int note) { return kNames[static_cast<std::size_t>(((note % 12) + 12) % 12)]; }

// Division truncates toward zero, so negative notes off a multiple of 12 drop one more: -1 and -12
// both give -2.
int octaveOf(int note) { return note / 12 - 1 - (note < 0 && note % 12 != 0 ? 1 : 0); }

std::string noteWithOctave(int note) { return noteName(note) + std::to_string(octaveOf(note)); }

Note nearestNote(double frequencyHz, double a4)
{
    Note note;
    // Negated comparisons also reject NaN, which would otherwise reach lround().
    if (!(frequencyHz > 0.0) || !std::isfinite(frequencyHz) || !(a4 > 0.0) || !std::isfinite(a4))
        return note;
    const double midi = kA4 + 12.0 * std::log2(frequencyHz / a4);
    note.midi = static_cast<int>(std::lround(midi));
    note.cents = (midi - note.midi) * 100.0;
    note.name = noteName(note.midi);
    note.octave = octaveOf(note.midi);
    return note;
}

double centsBetween(double f, double reference) { return 1200.0 * std::log2(f / reference); }

} // namespace tavrel::tuning
