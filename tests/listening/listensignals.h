// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test sounds for the listening tests: plucked strings from the tone synthesiser at any pitch,
// noise, hum, and a file of segments played one after the other.

#include "tonefile.h"
#include "tonesynth.h"
#include "tuning/tuning.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace listen {

constexpr int kRate = 48000;

// The first `seconds` of the synthesiser's tone for this string and family at `frequency`, its
// peak at `peak`, with a short fade at the end.
std::vector<float> pluck(tavrel::tuning::ToneId id, double frequency, double seconds, double peak = 0.5);
// The frequency `cents` away from the string's equal-tempered pitch.
double detuned(int string, double cents);

// Adds white noise to x, its RMS `snrDb` below the RMS of x[from, to).
void addNoise(std::vector<float> &x, size_t from, size_t to, double snrDb, uint32_t seed);
double rms(const std::vector<float> &x, size_t from, size_t to);
// RMS of a decoded tone over all its samples, whether kept as 16-bit samples or as floats.
double rms(const tavrel::Tone &tone);

// A sequence of segments played back to back, written as one mono float WAV.
struct Sequence
{
    std::vector<float> samples;
    int rate = kRate;
    // Appends a segment; returns its start in seconds.
    double append(const std::vector<float> &segment);
    double seconds() const { return double(samples.size()) / rate; }
    bool write(const QString &path) const;
};

double median(std::vector<double> v);

// A 24-bit stereo WAV of `frames` at `rate` whose first second holds a tone and the rest silence,
// left unwritten (a sparse file): a long recording at a high rate, slow to decode, at little cost
// of disk.
bool writeLongWav(const QString &path, quint32 rate, quint64 frames);

} // namespace listen
