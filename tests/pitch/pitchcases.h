// SPDX-License-Identifier: GPL-3.0-or-later
// Inputs for the pitch analyser made from the synthesiser's strings, and the
// scoring of the readings it gives for them. Shared by the accuracy tests and
// the pitch benchmark (which runs other pitch detectors on the same inputs).
#pragma once

#include "pitchanalyser.h"
#include "tonesynth.h"
#include "tuning/tuning.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavrel::pitchcases {

constexpr double kRate = 48000.0;

// One string at `cents` from its nominal pitch: a single pluck (3.7 s, 48 kHz).
std::vector<float> pluck(tuning::ToneId id, double cents);
double detuned(int string, double cents);

// `seconds` of silence, then `pluck`, then silence up to `totalSeconds`.
std::vector<float> withLeadIn(const std::vector<float> &pluck, double seconds, double totalSeconds);

// Effects on a signal, in place.
void addWhiteNoise(std::vector<float> &x, double snrDb, std::uint64_t seed, double signalSeconds = 1.0);
void addHum(std::vector<float> &x, double frequency, double level);
void addDc(std::vector<float> &x, double offset);
void clip(std::vector<float> &x, double ceilingShareOfPeak);
// Second partial strengthened, first weakened (a 6th string picked near the
// middle through a thin speaker): peaking +15 dB at 2 f, high-pass at 1.3 f.
void boostSecondPartial(std::vector<float> &x, double fundamental);
// Windowed-sinc resampling from 48 kHz, as the tuner resamples a tone file.
std::vector<float> resample(const std::vector<float> &x, double toRate);

// The string plucked again and again from `firstSeconds` on, every
// `everySeconds`: each pluck stops the one before (as the pick does). Both at `rate`.
void addPlucks(std::vector<float> &x, const std::vector<float> &pluck, double firstSeconds, double everySeconds,
               double rate = kRate);

// A loop played from `startSeconds` on (after silence), delayed, scaled and
// low-passed (one pole) the way a speaker and a microphone would.
std::vector<float> playedLoop(const std::vector<float> &loop, double totalSeconds, double delaySeconds,
                              double gain, double lowPassHz);

struct Reading
{
    double t = 0; // s, end of the input fed so far
    bool heard = false;
    double frequency = 0;
    bool hasBeat = false;
    double beatHz = 0;
    pitch::Analysis::Withheld withheld = pitch::Analysis::Withheld::None;
};

// Feeds `x` in blocks of `block` samples (10 ms by default, as a capture
// stream delivers them) and notes the reading after each.
template <class Analyser>
std::vector<Reading> feed(Analyser &analyser, const std::vector<float> &x, double rate, std::size_t block = 0)
{
    if (block == 0)
        block = static_cast<std::size_t>(rate / 100);
    std::vector<Reading> readings;
    for (std::size_t at = 0; at < x.size(); at += block) {
        const std::size_t n = std::min(block, x.size() - at);
        analyser.push(x.data() + at, n);
        const pitch::Analysis a = analyser.current();
        readings.push_back(
            {static_cast<double>(at + n) / rate, a.heard, a.frequency, a.hasBeat, a.beatHz, a.withheld});
    }
    return readings;
}

struct Score
{
    double settleMs = std::numeric_limits<double>::infinity();   // pluck to the last reading out of tolerance
    double worstCents = std::numeric_limits<double>::infinity(); // after the settling time allowed
    double meanCents = 0;
    double jitterCents = 0; // standard deviation over the last second scored
    int missing = 0;        // readings without a note after the settling time allowed
    int wrongNote = 0;      // readings more than 50 cents off
};

// Scores the readings from `pluckAt + allowedSettle` to `until` against
// `truthHz`; settled means within `toleranceCents` from then on.
Score score(const std::vector<Reading> &readings, double truthHz, double pluckAt, double until,
            double toleranceCents, double allowedSettle = 0.25);

// Readings with a note between `from` and `until` (none expected).
int heardCount(const std::vector<Reading> &readings, double from = 0,
               double until = std::numeric_limits<double>::infinity());

} // namespace tavrel::pitchcases
