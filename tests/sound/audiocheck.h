// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound checks for the sound service tests: writing test tones, reading recordings, measuring
// pitch with aubiopitch (an independent tool), and locating sound in a recording.

#include <QString>

#include <functional>
#include <vector>

namespace audiocheck {

constexpr int kRate = 48000;

// One channel of a recording or a file, as floats in [-1, 1).
struct Signal
{
    std::vector<float> samples;
    int rate = 0;
    int channels = 0;
    bool isNull() const { return rate == 0; }
    double seconds() const { return rate ? double(samples.size()) / rate : 0; }
};

// Reads the first channel of a sound file (null Signal if unreadable).
Signal readChannel(const QString &path);

// Writes frames of `sample(i)` (the same on every channel) in any libsndfile format (e.g.
// SF_FORMAT_WAV | SF_FORMAT_PCM_16). False if it could not.
bool writeTone(const QString &path, int format, int rate, int channels, int frames,
               const std::function<double(int)> &sample);

// A sine of `frequency` Hz at amplitude 0.5, `frames` long at `rate`, written as 16-bit WAV
// (or the format given). With a whole number of periods in it, it loops without a seam.
bool writeSine(const QString &path, double frequency, int frames, int rate = kRate,
               int format = 0x010002 /* SF_FORMAT_WAV | SF_FORMAT_PCM_16 */);

// The median of aubiopitch's YIN estimates (-p yin -B 4096 -H 512 -s -60) over the voiced frames
// of samples[begin, end); 0 if it could not be measured.
double medianPitch(const Signal &signal, size_t begin, size_t end);

double cents(double frequency, double reference);

// Equal temperament, A4 = 440 Hz: the frequency `semitones` away from A4.
double equalTempered(int semitonesFromA4);

// First / last index whose magnitude exceeds threshold at or after `from` (or before `to`); -1 if none.
long long firstAbove(const Signal &signal, float threshold, size_t from = 0);
long long lastAbove(const Signal &signal, float threshold, size_t to = size_t(-1));

// The largest |x[i+1] - x[i]| for i in [begin, end).
float largestStep(const Signal &signal, size_t begin, size_t end);

} // namespace audiocheck
