// SPDX-License-Identifier: GPL-3.0-or-later
#include "notes.h"

#include <array>
#include <cmath>

namespace tavrel::pitch {

namespace {

constexpr std::array<const char *, 12> kNames = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// MIDI numbers of the open strings, 1st (E4) to 6th (E2).
constexpr std::array<int, 6> kStringMidi = {64, 59, 55, 50, 45, 40};

double midiFrequency(double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); }

} // namespace

Note nearestNote(double frequencyHz)
{
    Note note;
    // The negated test also turns away NaN, which would otherwise reach lround with no defined
    // result.
    if (!(frequencyHz > 0.0) || !std::isfinite(frequencyHz))
        return note;
    const double midi = 69.0 + 12.0 * std::log2(frequencyHz / 440.0);
    note.midi = static_cast<int>(std::lround(midi));
    // Positive when sharp: 450 Hz gives midi 69.389, so note 69 and +38.9 cents.
    note.cents = (midi - note.midi) * 100.0;
    const int pitchClass = ((note.midi % 12) + 12) % 12;
    note.name = kNames[static_cast<std::size_t>(pitchClass)];
    // Division truncates towards zero, so negative numbers off a multiple of 12 need one octave
    // less: -1 gives 0 - 1 - 1 = -2, while -12 gives -2 unaided.
    note.octave = note.midi / 12 - 1 - (note.midi < 0 && note.midi % 12 != 0 ? 1 : 0);
    for (int s = 1; s <= 6; ++s)
        if (kStringMidi[static_cast<std::size_t>(s - 1)] == note.midi)
            note.string = s;
    return note;
}

double stringFrequency(int string)
{
    if (string < 1 || string > 6)
        return 0.0;
    return midiFrequency(kStringMidi[static_cast<std::size_t>(string - 1)]);
}

// Nothing is checked here: both frequencies must be above zero for a finite result.
double centsBetween(double f, double reference) { return 1200.0 * std::log2(f / reference); }

} // namespace tavrel::pitch
