// SPDX-License-Identifier: GPL-3.0-or-later
#include "roomcases.h"

#include "dsp/filters.h"
#include "dsp/resample.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

namespace tavrel::roomcases {

namespace {

// Linear convolution by one transform of a fast size.
std::vector<float> convolve(const std::vector<float> &x, const std::vector<float> &h)
{
    // The full length of a linear convolution. The transform is circular, so with fewer points the
    // end would wrap onto the start: 1000 and 200 samples need 1199 and get 2048.
    const std::size_t needed = x.size() + h.size() - 1;
    std::size_t n = 1;
    while (n < needed)
        n *= 2;
    double *a = fftw_alloc_real(n);
    double *b = fftw_alloc_real(n);
    // A real signal's spectrum is symmetric, so n / 2 + 1 bins hold all of it.
    fftw_complex *fa = fftw_alloc_complex(n / 2 + 1);
    fftw_complex *fb = fftw_alloc_complex(n / 2 + 1);
    std::fill(a, a + n, 0.0);
    std::fill(b, b + n, 0.0);
    std::copy(x.begin(), x.end(), a);
    std::copy(h.begin(), h.end(), b);
    // FFTW_ESTIMATE leaves the arrays untouched while planning. A measuring flag would overwrite
    // them, and the input would then have to be filled in after the plans are made.
    fftw_plan pa = fftw_plan_dft_r2c_1d(int(n), a, fa, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(int(n), b, fb, FFTW_ESTIMATE);
    fftw_plan back = fftw_plan_dft_c2r_1d(int(n), fa, a, FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (std::size_t k = 0; k < n / 2 + 1; ++k) {
        // FFTW does not normalise: forward and back together multiply by n, which is divided out
        // here.
        const std::complex<double> p = std::complex<double>(fa[k][0], fa[k][1])
                                       * std::complex<double>(fb[k][0], fb[k][1]) / double(n);
        fa[k][0] = p.real();
        fa[k][1] = p.imag();
    }
    fftw_execute(back);
    // Copied out before the buffers are freed; the inverse transform wrote its result over the
    // input in `a`.
    std::vector<float> y(a, a + needed);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(back);
    fftw_free(a);
    fftw_free(b);
    fftw_free(fa);
    fftw_free(fb);
    return y;
}

} // namespace

std::string Room::name() const
{
    // Reused for the delay below, after its first content has been copied into `name`. A result
    // reads like "RT 0.2 s, 50 ppm, small speaker, 20 ms away".
    char text[96];
    std::snprintf(text, sizeof text, "RT %.1f s, %g ppm%s", reverbSeconds, driftPpm,
                  smallSpeaker ? ", small speaker" : "");
    std::string name = text;
    if (delaySeconds > 0) {
        std::snprintf(text, sizeof text, ", %.0f ms away", 1000 * delaySeconds);
        name += text;
    }
    return name;
}

std::vector<float> roomResponse(const Room &room, double rate)
{
    // The seed and the order of the draws fix the room, so adding or moving a draw changes every
    // reverberant room built from the same seed.
    std::mt19937_64 random(room.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::normal_distribution<double> normal;
    const auto direct = static_cast<std::size_t>((0.0025 + room.delaySeconds) * rate);
    // Leaves space after the direct path for the latest reflection (25 ms) and for a tail of over
    // 1.2 times the reverberation time, by which it has fallen 72 dB.
    const std::size_t length = direct + static_cast<std::size_t>((0.03 + 1.2 * room.reverbSeconds) * rate) + 1;
    std::vector<float> h(length, 0.0f);
    h[direct] = 1.0f;
    // Also keeps the division by `reverbSeconds` below from meeting a zero.
    if (room.reverbSeconds <= 0)
        return h;
    for (int i = 0; i < 6; ++i) {
        const auto at = direct + static_cast<std::size_t>((0.002 + 0.023 * uniform(random)) * rate);
        // Added rather than assigned, as two reflections may fall on the same sample. Each has a
        // random sign and 0.2 to 0.5 of the direct path's amplitude.
        h[at] += static_cast<float>((uniform(random) < 0.5 ? -1 : 1) * (0.2 + 0.3 * uniform(random)));
    }
    // The tail: energy = (reverbSeconds / 0.5) times the direct path's.
    const double decay = 6.907755 / room.reverbSeconds; // 60 dB
    const double energy = room.reverbSeconds / 0.5;
    // The squared envelope sums to about rate / (2 * decay), so this amplitude gives the tail the
    // energy wanted on average. For 0.5 s at 48 kHz, decay is 13.8 and the amplitude about 0.024.
    const double amplitude = std::sqrt(energy * 2 * decay / rate);
    const auto tailFrom = direct + static_cast<std::size_t>(0.02 * rate);
    for (std::size_t i = tailFrom; i < length; ++i) {
        const double t = double(i - tailFrom) / rate;
        h[i] += static_cast<float>(amplitude * normal(random) * std::exp(-decay * t));
    }
    return h;
}

std::vector<float> roomReference(const std::vector<float> &loop, const Room &room, double startSeconds,
                                 double totalSeconds, double rate)
{
    const std::vector<float> h = roomResponse(room, rate);
    // At the output's clock: the loop from its start on, long enough for the input's span.
    const double span = totalSeconds * (1 + std::abs(room.driftPpm) * 1e-6) + 0.01;
    // At most one of `lead` and `silence` is above zero: a start of -2 gives 2 s of lead and no
    // silence.
    const double lead = std::max(0.0, -startSeconds); // played before listening began
    const double silence = std::max(0.0, startSeconds);
    const auto total = static_cast<std::size_t>((span + lead) * rate) + h.size();
    std::vector<float> played(total, 0.0f);
    for (std::size_t i = static_cast<std::size_t>(silence * rate); i < total; ++i)
        played[i] = loop[(i - static_cast<std::size_t>(silence * rate)) % loop.size()];
    if (room.smallSpeaker) {
        // Two filters in series for a steeper slope, each its own object because each keeps its
        // own state.
        dsp::Biquad first = dsp::Biquad::highPassButterworth(rate, 150);
        dsp::Biquad second = dsp::Biquad::highPassButterworth(rate, 150);
        for (float &v : played)
            v = static_cast<float>(second.process(first.process(v)));
    }
    std::vector<float> heard = convolve(played, h);
    // Cut only after the convolution, so that a loop begun earlier already has its reflections and
    // tail sounding at the first sample.
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(lead * rate));
    heard.resize(static_cast<std::size_t>(span * rate) + 64);
    if (room.driftPpm != 0) {
        // The input's clock runs (1 + ppm) as fast: it takes more samples of the same sound.
        // Resampled as a loop with silence after it, so that neither end reaches the other.
        heard.resize(heard.size() + 256, 0.0f);
        // At 300 ppm the target rate is 48014.4, so a second of sound takes about 14 samples more.
        heard = dsp::resampleLoop(heard, heard.size(), 1, rate, rate * (1 + room.driftPpm * 1e-6));
    }
    heard.resize(static_cast<std::size_t>(totalSeconds * rate), 0.0f);
    return heard;
}

std::vector<pitchcases::Reading> feedTimed(pitch::Analyser &analyser, const std::vector<float> &x,
                                           const Timing &timing, double rate)
{
    std::mt19937_64 random(timing.seed);
    std::uniform_real_distribution<double> jitter(-timing.jitterSeconds, timing.jitterSeconds);
    const auto block = static_cast<std::size_t>(rate / 100);
    std::vector<pitchcases::Reading> readings;
    // Gives the analyser a starting volume of 1, against which the later one is a change.
    if (timing.gainToldAt > 0)
        analyser.setOutputGain(0, 1.0);
    for (std::size_t at = 0; at < x.size(); at += block) {
        // True for the one block that holds the moment, told before that block is pushed. At 48
        // kHz, 6.5 s is sample 312000, the first of its block.
        if (timing.gainToldAt > 0 && double(at) <= timing.gainToldAt * rate
            && double(at + block) > timing.gainToldAt * rate)
            analyser.setOutputGain(std::llround(timing.gainToldAt * rate), timing.gainTold);
        if (timing.mutedFrom > 0 && double(at) <= timing.mutedFrom * rate
            && double(at + block) > timing.mutedFrom * rate)
            analyser.setOutputGain(std::llround(timing.mutedFrom * rate), 0.0);
        // The input's clock runs (1 + ppm) as fast as the output's.
        const double outputSeconds = double(at) / (rate * (1 + timing.driftPpm * 1e-6));
        // A start before listening is negative and so adds to the position. At 300 ppm, 10 s of
        // input are 9.997 s of output, and with a start of -2 the loop stands at 11.997 s. The
        // position is not wrapped to the loop's length, and is negative until a later start.
        const double told = outputSeconds - timing.startSeconds + timing.errorSeconds + jitter(random);
        if (timing.loopTold)
            analyser.setLoopTiming(static_cast<std::int64_t>(at), told * kRate);
        const std::size_t n = std::min(block, x.size() - at);
        analyser.push(x.data() + at, n);
        const pitch::Analysis a = analyser.current();
        // Stamped with the block's end, which comes sooner for a short last block.
        readings.push_back({double(at + n) / rate, a.heard, a.frequency, a.hasBeat, a.beatHz, a.withheld});
    }
    return readings;
}

double rms(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    // `to` may lie past the end; an empty range gives 0 instead of a division by zero.
    to = std::min(to, x.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

} // namespace tavrel::roomcases
