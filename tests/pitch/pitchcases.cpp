// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitchcases.h"

#include "dsp/filters.h"
#include "dsp/resample.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>

namespace tavrel::pitchcases {

// Builds test signals from synthesised plucks and scores the readings an analyser gives for them.
// A tone is rendered at the exact frequency detuned() returns, placed in silence and then altered
// in place, and that same frequency serves as the truth handed to score(). The functions share no
// state, and the noise is seeded by the caller. Times are turned into sample counts at kRate
// unless a rate is passed, so effects belong before resample().
double detuned(int string, double cents)
{
    return tuning::Tuning::standard().frequency(string) * std::exp2(cents / 1200.0);
}

std::vector<float> pluck(tuning::ToneId id, double cents)
{
    return synth::renderTone(id, detuned(id.string, cents)).samples;
}

std::vector<float> withLeadIn(const std::vector<float> &pluck, double seconds, double totalSeconds)
{
    const auto lead = static_cast<std::size_t>(seconds * kRate);
    // Sized for the whole pluck even where it runs past `totalSeconds`, so the copy cannot write
    // beyond the end; the resize below then cuts it. A 3.7 s pluck after 0.3 s fills 4 s before
    // being cut to, say, 2.3 s.
    std::vector<float> x(std::max(lead + pluck.size(), static_cast<std::size_t>(totalSeconds * kRate)), 0.0f);
    std::copy(pluck.begin(), pluck.end(), x.begin() + static_cast<std::ptrdiff_t>(lead));
    x.resize(static_cast<std::size_t>(totalSeconds * kRate));
    return x;
}

void addWhiteNoise(std::vector<float> &x, double snrDb, std::uint64_t seed, double signalSeconds)
{
    // The signal's power where it is loudest (over `signalSeconds` from its start).
    std::size_t first = 0;
    // Exact zeros of the lead-in would dilute the power and so weaken the noise. An offset or hum
    // added earlier makes the lead-in non-zero, and it would then count as signal.
    while (first < x.size() && x[first] == 0.0f)
        ++first;
    const std::size_t span = std::min(x.size() - first, static_cast<std::size_t>(signalSeconds * kRate));
    double power = 0;
    for (std::size_t i = first; i < first + span; ++i)
        power += double(x[i]) * x[i];
    // An all-zero input has no span to measure, so a fixed power stands in: at 20 dB the noise
    // still gets a sigma of 1e-4.
    power = span ? power / static_cast<double>(span) : 1e-6;
    // The decibels are a power ratio, and sigma is the noise's RMS: 20 dB is a factor of 100 in
    // power, so sigma is a tenth of the signal's RMS.
    const double sigma = std::sqrt(power / std::pow(10.0, snrDb / 10.0));
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, sigma);
    for (float &s : x)
        s = static_cast<float>(s + gauss(random));
}

void addHum(std::vector<float> &x, double frequency, double level)
{
    // `level` is the fundamental's amplitude; with the harmonics the sum stays within 1.45 times
    // it.
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Mains hum with its second and third harmonics.
        x[i] = static_cast<float>(x[i]
                                  + level
                                        * (std::sin(2 * std::numbers::pi * frequency * t)
                                           + 0.3 * std::sin(2 * std::numbers::pi * 2 * frequency * t + 0.4)
                                           + 0.15 * std::sin(2 * std::numbers::pi * 3 * frequency * t + 1.1)));
    }
}

void addDc(std::vector<float> &x, double offset)
{
    // A negative offset also takes off a constant that was filled in only to give addWhiteNoise()
    // a power to measure.
    for (float &s : x)
        s = static_cast<float>(s + offset);
}

void clip(std::vector<float> &x, double ceilingShareOfPeak)
{
    float peak = 0;
    for (float s : x)
        peak = std::max(peak, std::abs(s));
    // Relative to the peak, so the damage does not depend on loudness. The share must not be
    // negative, as std::clamp needs its lower bound at or below the upper.
    const float ceiling = static_cast<float>(peak * ceilingShareOfPeak);
    for (float &s : x)
        s = std::clamp(s, -ceiling, ceiling);
}

void boostSecondPartial(std::vector<float> &x, double fundamental)
{
    dsp::Biquad peak = dsp::Biquad::peaking(kRate, 2 * fundamental, 4.0, 15.0);
    dsp::Biquad high = dsp::Biquad::highPass(kRate, 1.3 * fundamental, 0.707);
    // Both filters carry state from sample to sample, so the signal must pass once and in order.
    // 15 dB is about 5.6 times in amplitude, which the 0.3 brings down to about 1.7.
    for (float &s : x)
        s = static_cast<float>(0.3 * high.process(peak.process(s)));
}

std::vector<float> resample(const std::vector<float> &x, double toRate)
{
    // Taken as a loop with silence after its end, and of a length that resamples to a whole number
    // of frames, so that the rate is exact and neither end reaches into the other.
    constexpr std::size_t kSilence = 64; // frames, more than the kernel's half width
    const auto from = static_cast<std::size_t>(kRate);
    // The fewest input frames that become a whole number of output frames: for 44100 the divisor
    // is 300, so 160 frames become 147.
    const std::size_t every = from / std::gcd(from, static_cast<std::size_t>(toRate));
    std::vector<float> loop(x);
    // Rounds up to a multiple of `every`: 1000 samples and the silence make 1064, padded to 1120,
    // which resample to 1029.
    loop.resize((x.size() + kSilence + every - 1) / every * every, 0.0f);
    std::vector<float> y = dsp::resampleLoop(loop, loop.size(), 1, kRate, toRate);
    // Drops the padding again: 1000 samples end as 918 at 44.1 kHz.
    y.resize(static_cast<std::size_t>(static_cast<double>(x.size()) * toRate / kRate));
    return y;
}

void addPlucks(std::vector<float> &x, const std::vector<float> &pluck, double firstSeconds, double everySeconds,
               double rate)
{
    // Must come to at least one sample, or the loop below would never advance.
    const auto every = static_cast<std::size_t>(everySeconds * rate);
    // Plucks are added to what `x` already holds, such as a reference tone. With 2.9 s between
    // them, a 3.7 s pluck loses its last 0.8 s to the next one.
    for (auto at = static_cast<std::size_t>(firstSeconds * rate); at < x.size(); at += every)
        for (std::size_t i = 0; i < pluck.size() && i < every && at + i < x.size(); ++i)
            x[at + i] += pluck[i];
}

std::vector<float> playedLoop(const std::vector<float> &loop, double totalSeconds, double delaySeconds,
                              double gain, double lowPassHz)
{
    const auto total = static_cast<std::size_t>(totalSeconds * kRate);
    // Fractional delay: the loop's place between two samples, by linear interpolation.
    const double delay = delaySeconds * kRate;
    const auto whole = static_cast<std::size_t>(std::floor(delay));
    // 0.2371 s is 11380.8 samples: 11380 whole ones and a fraction of 0.8, so each output takes
    // 0.2 of the current sample and 0.8 of the one before.
    const double fraction = delay - static_cast<double>(whole);
    std::vector<float> y(total, 0.0f);
    dsp::OnePoleLowPass lowPass(kRate, lowPassHz);
    double previous = 0;
    for (std::size_t i = 0; i < total; ++i) {
        double s = 0;
        if (i >= whole) {
            // Wraps round at the loop's end, so the loop must not be empty.
            const double current = loop[(i - whole) % loop.size()];
            s = (1 - fraction) * current + fraction * previous;
            previous = current;
        }
        y[i] = static_cast<float>(gain * lowPass.process(s));
    }
    return y;
}

Score score(const std::vector<Reading> &readings, double truthHz, double pluckAt, double until,
            double toleranceCents, double allowedSettle)
{
    Score s;
    // Stays here if no reading is out of tolerance, which gives a settling time of 0.
    double lastBad = pluckAt;
    double worst = 0;
    double sum = 0;
    int count = 0;
    std::vector<double> tail;
    for (const Reading &r : readings) {
        if (r.t < pluckAt || r.t > until)
            continue;
        // A reading without a note counts as infinitely far off, so it also delays settling.
        const double error = r.heard ? 1200.0 * std::log2(r.frequency / truthHz) : HUGE_VAL;
        // Negated so that an error that is not a number counts as bad too.
        if (!(std::abs(error) <= toleranceCents))
            lastBad = r.t;
        // Readings during the settling time allowed affect only `lastBad`, not the figures below.
        if (r.t < pluckAt + allowedSettle)
            continue;
        if (!r.heard) {
            ++s.missing;
            continue;
        }
        // A wrong note still goes into the worst and mean errors as well.
        if (std::abs(error) > 50)
            ++s.wrongNote;
        worst = std::max(worst, std::abs(error));
        sum += error;
        ++count;
        if (r.t >= until - 1.0)
            tail.push_back(error);
    }
    s.settleMs = 1000.0 * (lastBad - pluckAt);
    // One missing reading makes the worst error infinite, so a check against a tolerance fails
    // without looking at `missing`.
    s.worstCents = s.missing ? HUGE_VAL : worst;
    s.meanCents = count ? sum / count : 0;
    if (tail.size() > 1) {
        double mean = 0;
        for (double e : tail)
            mean += e;
        mean /= static_cast<double>(tail.size());
        double var = 0;
        for (double e : tail)
            var += (e - mean) * (e - mean);
        // Sample deviation, divided by one less than the count, hence the two readings needed:
        // errors of 1 and 3 cents give 1.41. With fewer the jitter stays 0.
        s.jitterCents = std::sqrt(var / static_cast<double>(tail.size() - 1));
    }
    return s;
}

int heardCount(const std::vector<Reading> &readings, double from, double until)
{
    int n = 0;
    // Both ends of the span are included.
    for (const Reading &r : readings)
        if (r.heard && r.t >= from && r.t <= until)
            ++n;
    return n;
}

} // namespace tavrel::pitchcases
