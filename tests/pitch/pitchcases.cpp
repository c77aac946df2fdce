// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitchcases.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>

namespace tavrel::pitchcases {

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
    std::vector<float> x(std::max(lead + pluck.size(), static_cast<std::size_t>(totalSeconds * kRate)), 0.0f);
    std::copy(pluck.begin(), pluck.end(), x.begin() + static_cast<std::ptrdiff_t>(lead));
    x.resize(static_cast<std::size_t>(totalSeconds * kRate));
    return x;
}

void addWhiteNoise(std::vector<float> &x, double snrDb, std::uint64_t seed, double signalSeconds)
{
    // The signal's power where it is loudest (over `signalSeconds` from its start).
    std::size_t first = 0;
    while (first < x.size() && x[first] == 0.0f)
        ++first;
    const std::size_t span = std::min(x.size() - first, static_cast<std::size_t>(signalSeconds * kRate));
    double power = 0;
    for (std::size_t i = first; i < first + span; ++i)
        power += double(x[i]) * x[i];
    power = span ? power / static_cast<double>(span) : 1e-6;
    const double sigma = std::sqrt(power / std::pow(10.0, snrDb / 10.0));
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, sigma);
    for (float &s : x)
        s = static_cast<float>(s + gauss(random));
}

void addHum(std::vector<float> &x, double frequency, double level)
{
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
    for (float &s : x)
        s = static_cast<float>(s + offset);
}

void clip(std::vector<float> &x, double ceilingShareOfPeak)
{
    float peak = 0;
    for (float s : x)
        peak = std::max(peak, std::abs(s));
    const float ceiling = static_cast<float>(peak * ceilingShareOfPeak);
    for (float &s : x)
        s = std::clamp(s, -ceiling, ceiling);
}

namespace {

struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    double process(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    static Biquad peaking(double f, double q, double gainDb)
    {
        const double a = std::pow(10.0, gainDb / 40.0);
        const double w = 2 * std::numbers::pi * f / kRate;
        const double alpha = std::sin(w) / (2 * q);
        const double a0 = 1 + alpha / a;
        Biquad b;
        b.b0 = (1 + alpha * a) / a0;
        b.b1 = -2 * std::cos(w) / a0;
        b.b2 = (1 - alpha * a) / a0;
        b.a1 = -2 * std::cos(w) / a0;
        b.a2 = (1 - alpha / a) / a0;
        return b;
    }
    static Biquad highPass(double f, double q)
    {
        const double w = 2 * std::numbers::pi * f / kRate;
        const double alpha = std::sin(w) / (2 * q);
        const double a0 = 1 + alpha;
        Biquad b;
        b.b0 = (1 + std::cos(w)) / 2 / a0;
        b.b1 = -(1 + std::cos(w)) / a0;
        b.b2 = (1 + std::cos(w)) / 2 / a0;
        b.a1 = -2 * std::cos(w) / a0;
        b.a2 = (1 - alpha) / a0;
        return b;
    }
};

} // namespace

void boostSecondPartial(std::vector<float> &x, double fundamental)
{
    Biquad peak = Biquad::peaking(2 * fundamental, 4.0, 15.0);
    Biquad high = Biquad::highPass(1.3 * fundamental, 0.707);
    for (float &s : x)
        s = static_cast<float>(0.3 * high.process(peak.process(s)));
}

std::vector<float> resample(const std::vector<float> &x, double toRate)
{
    const double ratio = toRate / kRate;
    const auto n = static_cast<std::size_t>(static_cast<double>(x.size()) * ratio);
    std::vector<float> y(n);
    constexpr long kHalf = 48;
    const double cutoff = std::min(1.0, ratio) * 0.95; // of the input's Nyquist
    // The kernels repeat with the output's place modulo toRate / gcd(rates).
    const auto out = static_cast<long>(toRate);
    const long period = out / std::gcd(out, static_cast<long>(kRate));
    std::vector<std::vector<double>> kernels(static_cast<std::size_t>(period));
    for (std::size_t i = 0; i < n; ++i) {
        const double at = static_cast<double>(i) / ratio;
        const auto centre = static_cast<long>(std::floor(at));
        std::vector<double> &kernel = kernels[i % static_cast<std::size_t>(period)];
        if (kernel.empty()) {
            for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
                const double t = at - static_cast<double>(k);
                const double arg = std::numbers::pi * cutoff * t;
                const double sinc = t == 0 ? 1.0 : std::sin(arg) / arg;
                const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * t / kHalf)
                                      + 0.08 * std::cos(2 * std::numbers::pi * t / kHalf);
                kernel.push_back(cutoff * sinc * window);
            }
        }
        double sum = 0;
        for (long j = 0; j < 2 * kHalf; ++j) {
            const long k = centre - kHalf + 1 + j;
            if (k >= 0 && k < static_cast<long>(x.size()))
                sum += x[static_cast<std::size_t>(k)] * kernel[static_cast<std::size_t>(j)];
        }
        y[i] = static_cast<float>(sum);
    }
    return y;
}

void addPlucks(std::vector<float> &x, const std::vector<float> &pluck, double firstSeconds, double everySeconds)
{
    const auto every = static_cast<std::size_t>(everySeconds * kRate);
    for (auto at = static_cast<std::size_t>(firstSeconds * kRate); at < x.size(); at += every)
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
    const double fraction = delay - static_cast<double>(whole);
    std::vector<float> y(total, 0.0f);
    const double pole = std::exp(-2 * std::numbers::pi * lowPassHz / kRate);
    double state = 0;
    double previous = 0;
    for (std::size_t i = 0; i < total; ++i) {
        double s = 0;
        if (i >= whole) {
            const double current = loop[(i - whole) % loop.size()];
            s = (1 - fraction) * current + fraction * previous;
            previous = current;
        }
        state = (1 - pole) * s + pole * state;
        y[i] = static_cast<float>(gain * state);
    }
    return y;
}

Score score(const std::vector<Reading> &readings, double truthHz, double pluckAt, double until,
            double toleranceCents, double allowedSettle)
{
    Score s;
    double lastBad = pluckAt;
    double worst = 0;
    double sum = 0;
    int count = 0;
    std::vector<double> tail;
    for (const Reading &r : readings) {
        if (r.t < pluckAt || r.t > until)
            continue;
        const double error = r.heard ? 1200.0 * std::log2(r.frequency / truthHz) : HUGE_VAL;
        if (!(std::abs(error) <= toleranceCents))
            lastBad = r.t;
        if (r.t < pluckAt + allowedSettle)
            continue;
        if (!r.heard) {
            ++s.missing;
            continue;
        }
        if (std::abs(error) > 50)
            ++s.wrongNote;
        worst = std::max(worst, std::abs(error));
        sum += error;
        ++count;
        if (r.t >= until - 1.0)
            tail.push_back(error);
    }
    s.settleMs = 1000.0 * (lastBad - pluckAt);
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
        s.jitterCents = std::sqrt(var / static_cast<double>(tail.size() - 1));
    }
    return s;
}

int heardCount(const std::vector<Reading> &readings, double from, double until)
{
    int n = 0;
    for (const Reading &r : readings)
        if (r.heard && r.t >= from && r.t <= until)
            ++n;
    return n;
}

} // namespace tavrel::pitchcases
