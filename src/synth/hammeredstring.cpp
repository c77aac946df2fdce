// SPDX-License-Identifier: GPL-3.0-or-later
#include "hammeredstring.h"

#include "dsp/filters.h"
#include "dsp/noise.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tavrel::synth {

namespace {

// Renders a struck string as a sum of decaying sine partials. Each partial first gets its
// frequency, amplitude and two decay rates from the parameters; starting phases are then picked by
// trial, since they decide the height of the opening peak. The partials are added into the output
// one after another and the onset is faded in. The knock goes on last, with a rise of its own, so
// that fade does not touch it.
struct Partial
{
    double frequency;
    double amplitude;
    double phase;
    double promptRate;     // 1/s, amplitude decay of the first stage
    double aftersoundRate; // 1/s, of the second stage
};

constexpr double kLn1000 = 6.907755278982137; // -60 dB

} // namespace

std::vector<double> renderHammeredString(const HammerParams &p, double frequency, double sampleRate, int frames)
{
    const double nyquistGuard = std::min(0.45 * sampleRate, 16000.0);
    std::vector<Partial> partials;
    for (int n = 1; n <= 96; ++n) {
        // Stiffness pushes the upper partials sharp: with inharmonicity 2e-4, partial 10 of a 100
        // Hz string lands near 1009.85 Hz, not 1000. The frequencies rise with n, so the first one
        // past the guard ends the loop.
        const double f = n * frequency * std::sqrt((1.0 + p.inharmonicity * n * n) / (1.0 + p.inharmonicity));
        if (f > nyquistGuard)
            break;
        const double strike = std::sin(std::numbers::pi * n * p.strikePosition);
        const double hammer = 1.0 / std::sqrt(1.0 + std::pow(f / p.hammerCutoff, 4.0));
        const double radiation = f / std::sqrt(f * f + p.radiationCorner * p.radiationCorner);
        const double amplitude = std::abs(strike) * hammer * radiation / std::pow(double(n), p.spectralSlope);
        const double promptSpeedUp = std::min(1.0 + p.promptSpread * (n - 1), p.decayCeiling);
        // Scaling the ceiling by the ratio of the spreads makes both stages reach it at nearly the
        // same n: with the defaults, n = 6 would give 11 and 21, capped to 10 and 20. promptSpread
        // must not be zero here.
        const double afterSpeedUp = std::min(1.0 + p.aftersoundSpread * (n - 1),
                                             p.decayCeiling * p.aftersoundSpread / p.promptSpread);
        // A rate of ln 1000 / T60 brings the amplitude to 1/1000 after T60 seconds: a promptT60 of
        // 3 s gives about 2.3 per second for partial 1.
        partials.push_back(
            {f, amplitude, 0.0, kLn1000 / p.promptT60 * promptSpeedUp, kLn1000 / p.aftersoundT60 * afterSpeedUp});
    }

    // The partials leave the hammer with scattered phases: in phase, the blow
    // would be one sharp spike that sets the level of the whole tone. Of a few
    // seeded draws, keep the one with the lowest peak in the first 25 ms.
    {
        const int probe = std::min(frames, static_cast<int>(0.025 * sampleRate));
        const int attack = std::max(1, static_cast<int>(p.attackSeconds * sampleRate));
        std::vector<double> best;
        double bestPeak = 0.0;
        for (int draw = 0; draw < 8; ++draw) {
            // The draw number stays below 131, so neighbouring seeds share no draw: seed 1 uses
            // 131 to 138, seed 2 uses 262 to 269.
            dsp::Random random(p.seed * 131u + static_cast<std::uint64_t>(draw));
            std::vector<double> phases(partials.size());
            for (double &phase : phases)
                phase = std::numbers::pi * random.bipolar();
            double peak = 0.0;
            for (int i = 0; i < probe; ++i) {
                const double t = i / sampleRate;
                double sum = 0.0;
                for (std::size_t k = 0; k < partials.size(); ++k)
                    sum += partials[k].amplitude * std::exp(-partials[k].promptRate * t)
                           * std::sin(2.0 * std::numbers::pi * partials[k].frequency * t + phases[k]);
                const double x = std::min(1.0, double(i) / attack);
                peak = std::max(peak, std::abs(sum) * x * x * (3.0 - 2.0 * x));
            }
            if (best.empty() || peak < bestPeak) {
                best = phases;
                bestPeak = peak;
            }
        }
        for (std::size_t k = 0; k < partials.size(); ++k)
            partials[k].phase = best[k];
    }

    std::vector<double> out(static_cast<std::size_t>(frames), 0.0);
    const double dt = 1.0 / sampleRate;
    const double unison = std::pow(2.0, p.unisonCents / 1200.0) - 1.0; // relative detune
    // Dividing by the sum of the three string levels keeps the course factor at 1 when the strings
    // are aligned; with level 0.3 it dips to (1 - 0.6) / 1.6 = 0.25 at the opposite extreme.
    const double courseNorm = 1.0 / (1.0 + 2.0 * p.unisonLevel);
    constexpr int kBlock = 512; // exact values at each block start, recursion inside
    double strongest = 0.0;
    for (const Partial &q : partials)
        strongest = std::max(strongest, q.amplitude);
    const double inaudible = 1e-6 * strongest; // -120 dB
    for (const Partial &q : partials) {
        const double w = 2.0 * std::numbers::pi * q.frequency;
        const double beat = w * unison;
        // Multiplying by a fixed complex step turns the phase without a sine call per sample; the
        // restart at each block keeps rounding errors from piling up over a long tone.
        const std::complex<double> carrierStep = std::polar(1.0, w * dt);
        const std::complex<double> beatStep = std::polar(1.0, beat * dt);
        const double promptStep = std::exp(-q.promptRate * dt);
        const double afterStep = std::exp(-q.aftersoundRate * dt);
        for (int start = 0; start < frames; start += kBlock) {
            const double t0 = start * dt;
            std::complex<double> carrier = std::polar(1.0, std::fmod(w * t0, 2.0 * std::numbers::pi) + q.phase);
            std::complex<double> beating = std::polar(1.0, std::fmod(beat * t0, 2.0 * std::numbers::pi));
            double prompt = (1.0 - p.aftersoundLevel) * std::exp(-q.promptRate * t0);
            double after = p.aftersoundLevel * std::exp(-q.aftersoundRate * t0);
            // Both envelopes only fall, so once a block starts below the threshold, the rest of
            // this partial can be left out.
            if ((prompt + after) * q.amplitude < inaudible)
                break;
            const int end = std::min(frames, start + kBlock);
            for (int i = start; i < end; ++i) {
                // Outer strings at plus and minus the beat frequency add up to the middle sine
                // times twice a cosine, so one real factor stands for both.
                const double course = (1.0 + 2.0 * p.unisonLevel * beating.real()) * courseNorm;
                out[static_cast<std::size_t>(i)] += q.amplitude * (prompt + after) * course * carrier.imag();
                carrier *= carrierStep;
                beating *= beatStep;
                prompt *= promptStep;
                after *= afterStep;
            }
        }
    }

    // Hammer contact: the blow builds up over a couple of milliseconds.
    const int attack = std::max(1, static_cast<int>(p.attackSeconds * sampleRate));
    for (int i = 0; i < attack && i < frames; ++i) {
        const double x = double(i) / attack;
        out[static_cast<std::size_t>(i)] *= x * x * (3.0 - 2.0 * x);
    }

    // Soundboard knock: a short low burst of noise, zero mean.
    if (p.thumpLevel > 0.0) {
        dsp::Random random(p.seed);
        dsp::Biquad body = dsp::Biquad::bandPass(sampleRate, 110.0, 0.9);
        dsp::Biquad felt = dsp::Biquad::bandPass(sampleRate, 1800.0, 0.7);
        double peak = 0.0;
        for (const Partial &q : partials)
            peak += q.amplitude;
        // By 0.25 s the slower envelope is down to exp(-8.3), about 0.00024, so stopping there
        // leaves only a tiny step.
        const int length = std::min(frames, static_cast<int>(0.25 * sampleRate));
        for (int i = 0; i < length; ++i) {
            const double t = i * dt;
            const double rise = std::min(1.0, t / p.attackSeconds);
            const double noise = random.bipolar();
            const double knock = body.process(noise) * std::exp(-t / 0.03)
                                 + 0.3 * felt.process(noise) * std::exp(-t / 0.004);
            out[static_cast<std::size_t>(i)] += p.thumpLevel * peak * rise * knock;
        }
    }
    return out;
}

} // namespace tavrel::synth
