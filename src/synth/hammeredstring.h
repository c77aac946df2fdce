// SPDX-License-Identifier: GPL-3.0-or-later
// Hammered piano string: modal synthesis of a stiff string course.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::synth {

struct HammerParams
{
    double inharmonicity = 2e-4;   // B in f_n = n f1 sqrt((1 + B n^2) / (1 + B))
    double strikePosition = 0.125; // hammer distance from the agraffe, fraction of the string
    double hammerCutoff = 1500;    // Hz, felt compliance: spectral roll-off of the blow
    double radiationCorner = 60;   // Hz, soundboard radiates weakly below this
    double promptT60 = 3.0;        // s, first (fast) decay stage of the fundamental
    double aftersoundT60 = 15.0;   // s, second (slow) stage
    double aftersoundLevel = 0.2;  // share of the amplitude in the slow stage
    double spectralSlope = 1.0;    // partial n starts with amplitude ~ 1 / n^slope (times strike and felt)
    // Partial n decays 1 + spread * (n - 1) times faster than the first, in
    // each stage, up to `decayCeiling` times (prompt stage; the aftersound
    // ceiling scales with its spread).
    double promptSpread = 2.0;
    double aftersoundSpread = 4.0;
    double decayCeiling = 10.0;
    double unisonCents = 0.6;     // detuning of the two outer strings of the course
    double unisonLevel = 0.3;     // their amplitude relative to the middle string
    double attackSeconds = 0.002; // hammer contact
    double thumpLevel = 0.05;     // soundboard knock of the blow
    std::uint64_t seed = 1;
};

// Partial n of the course at n f1 sqrt((1 + B n^2) / (1 + B)): the first
// partial is at `frequency`. The outer strings sit symmetrically above and
// below the middle one with equal level and phase, so the course beats in
// amplitude only and its period stays that of the middle string.
std::vector<double> renderHammeredString(const HammerParams &params, double frequency, double sampleRate,
                                         int frames);

} // namespace tavrel::synth
