// SPDX-License-Identifier: GPL-3.0-or-later
// Plucked string: an extended Karplus-Strong waveguide loop.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::synth {

struct PluckParams
{
    double t60Fundamental = 5.0; // s, decay of the fundamental to -60 dB
    double t60High = 0.5;        // s, decay at `highFrequency`
    double highFrequency = 3000; // Hz
    double pluckPosition = 0.2;  // distance of the pluck from the bridge, fraction of the string
    double pickCutoff = 3000;    // Hz, softness of finger or pick (low-pass of the excitation)
    double noiseLevel = 0.05;    // pick scrape noise, relative to the pluck
    std::uint64_t seed = 1;
};

// The loop: integer delay N, a symmetric loss filter of K three-tap stages
// (linear phase, delay exactly K samples at every frequency) and a first-order
// allpass whose phase delay at the fundamental makes up the fraction, so that
// N + K + D(f0) = sampleRate / f0 exactly.
std::vector<double> renderPluckedString(const PluckParams &params, double frequency, double sampleRate,
                                        int frames);

} // namespace tavrel::synth
