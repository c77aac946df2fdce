// SPDX-License-Identifier: GPL-3.0-or-later
#include "pluckedstring.h"

#include "dsp/allpass.h"
#include "dsp/filters.h"
#include "dsp/noise.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tavrel::synth {

namespace {

// Per-period amplitude factor for a decay to -60 dB in t60 seconds.
double loopGainFor(double t60, double frequency) { return std::exp(-3.0 * std::log(10.0) / (t60 * frequency)); }

} // namespace

std::vector<double> renderPluckedString(const PluckParams &p, double frequency, double sampleRate, int frames)
{
    const double period = sampleRate / frequency; // total loop delay in samples
    // Loss filter: K cascaded symmetric three-tap stages g^(1/K) (a, 1 - 2a, a).
    // Linear phase, delay exactly K samples at every frequency; magnitude
    // g (1 - 2a (1 - cos w))^K. A long (low) string passes the filter seldom,
    // so it needs more stages to lose its highs fast enough.
    const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double wh = 2.0 * std::numbers::pi * p.highFrequency / sampleRate;
    const double r0 = loopGainFor(p.t60Fundamental, frequency);
    const double rh = loopGainFor(p.t60High, frequency);
    const double c0 = 1.0 - std::cos(w0);
    const double ch = 1.0 - std::cos(wh);
    int stages = 1;
    double a = 0.0;
    for (; stages <= 32; ++stages) {
        const double q = std::pow(rh / r0, 1.0 / stages);
        a = (1.0 - q) / (2.0 * (ch - q * c0));
        if (a <= 0.25)
            break;
    }
    stages = std::min(stages, 32);
    a = std::clamp(a, 0.0, 0.25);
    const double g = r0 / std::pow(1.0 - 2.0 * a * c0, stages);
    std::vector<double> kernel = {1.0};
    for (int s = 0; s < stages; ++s) {
        std::vector<double> next(kernel.size() + 2, 0.0);
        for (std::size_t j = 0; j < kernel.size(); ++j) {
            next[j] += a * kernel[j];
            next[j + 1] += (1.0 - 2.0 * a) * kernel[j];
            next[j + 2] += a * kernel[j];
        }
        kernel = std::move(next);
    }
    for (double &k : kernel)
        k *= g;

    // Integer part and allpass fraction, D in [0.5, 1.5): near one sample the
    // allpass is close to a pure delay, so the upper partials stay harmonic.
    const int n = static_cast<int>(std::floor(period - stages - 0.5));
    const double fraction = period - stages - n;
    if (n < 4)
        throw std::invalid_argument("pitch too high for the string loop");
    const double eta = dsp::allpassCoefficientForDelay(fraction, w0);

    // Excitation: the bridge force of a string released from a triangle with
    // its apex at the pluck point is a rectangle (high for the pluck-point
    // share of the period, low for the rest, zero mean). The pick rounds the
    // corners; a little scrape noise makes each pluck less synthetic.
    const int length = static_cast<int>(std::lround(period));
    const int apex = std::max(1, static_cast<int>(std::lround(p.pluckPosition * period)));
    std::vector<double> excitation(static_cast<std::size_t>(std::min(frames, 4 * length)), 0.0);
    dsp::Random random(p.seed);
    const int noiseLength = std::min<int>(length, static_cast<int>(0.004 * sampleRate));
    double noiseMean = 0.0;
    std::vector<double> noise(static_cast<std::size_t>(noiseLength));
    for (int i = 0; i < noiseLength; ++i) {
        const double window = std::sin(std::numbers::pi * (i + 0.5) / noiseLength);
        noise[i] = random.bipolar() * window * window;
        noiseMean += noise[i];
    }
    noiseMean /= noiseLength;
    for (int i = 0; i < length && i < static_cast<int>(excitation.size()); ++i) {
        excitation[i] = i < apex ? 1.0 - double(apex) / length : -double(apex) / length;
        if (i < noiseLength)
            excitation[i] += p.noiseLevel * (noise[i] - noiseMean);
    }
    dsp::OnePoleLowPass pick(sampleRate, p.pickCutoff);
    for (double &e : excitation)
        e = pick.process(e);

    // The loop. Delay line large enough for the N + 2K taps.
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(n) + kernel.size())
        size <<= 1;
    const std::size_t mask = size - 1;
    std::vector<double> line(size, 0.0);
    std::vector<double> out(static_cast<std::size_t>(frames), 0.0);
    double apIn = 0.0;
    double apOut = 0.0;
    for (int i = 0; i < frames; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        double v = 0.0;
        for (std::size_t j = 0; j < kernel.size(); ++j)
            v += kernel[j] * line[(k - static_cast<std::size_t>(n) - j) & mask];
        const double w = eta * v + apIn - eta * apOut;
        apIn = v;
        apOut = w;
        const double y = w + (k < excitation.size() ? excitation[k] : 0.0);
        line[k & mask] = y;
        out[k] = y;
    }
    return out;
}

} // namespace tavrel::synth
