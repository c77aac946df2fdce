// SPDX-License-Identifier: GPL-3.0-or-later
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::dsp {

namespace {

// A cancelled resampling stops within this many output frames.
constexpr std::size_t kCancelCheckFrames = 1024;
// The kernel is tabulated at this many points per input frame, read with linear interpolation
// (the error stays below 1e-6 of full scale, far under a 16-bit step).
constexpr int kKernelPhases = 2048;

bool isCancelled(const std::atomic<bool> *cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

} // namespace

std::size_t resampledFrames(std::size_t frames, double fromRate, double toRate)
{
    return std::max<std::size_t>(1, std::size_t(std::llround(double(frames) * toRate / fromRate)));
}

std::vector<float> resampleLoop(const std::vector<float> &in, std::size_t frames, int channels, double fromRate,
                                double toRate, const std::atomic<bool> *cancel)
{
    if (frames == 0 || channels < 1 || channels > 2 || in.size() < frames * std::size_t(channels)
        || !(fromRate > 0) || !(toRate > 0))
        return {};
    const std::size_t outFrames = resampledFrames(frames, fromRate, toRate);
    const double step = double(frames) / double(outFrames); // input frames per output frame
    const double cutoff = std::min(1.0, 1.0 / step);        // of the input's Nyquist
    const int halfWidth = int(std::ceil(16.0 / cutoff));

    // The windowed-sinc kernel h(t), t in input frames, an even function: tabulated over
    // [0, halfWidth] (and one point beyond, for the interpolation at the edge).
    std::vector<double> kernel(std::size_t(halfWidth) * kKernelPhases + 2);
    for (std::size_t i = 0; i < kernel.size(); ++i) {
        const double t = double(i) / kKernelPhases;
        if (t >= halfWidth) {
            kernel[i] = 0;
            continue;
        }
        const double u = t * cutoff;
        const double sinc = u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * t / halfWidth)
                         + 0.08 * std::cos(2 * std::numbers::pi * t / halfWidth); // Blackman
        kernel[i] = sinc * w;
    }
    auto h = [&](double t) {
        const double p = std::fabs(t) * kKernelPhases;
        const auto i = std::size_t(p);
        const double f = p - double(i);
        return kernel[i] + f * (kernel[i + 1] - kernel[i]);
    };

    std::vector<float> out(outFrames * std::size_t(channels));
    const auto n = static_cast<long long>(frames);
    for (std::size_t j = 0; j < outFrames; ++j) {
        if (j % kCancelCheckFrames == 0 && isCancelled(cancel))
            return {};
        const double x = double(j) * step;
        const long long base = static_cast<long long>(std::floor(x));
        double acc[2] = {0, 0};
        double weightSum = 0;
        for (long long k = base - halfWidth + 1; k <= base + halfWidth; ++k) {
            const double w = h(x - double(k));
            const std::size_t idx = std::size_t(((k % n) + n) % n);
            for (int c = 0; c < channels; ++c)
                acc[c] += w * in[idx * std::size_t(channels) + std::size_t(c)];
            weightSum += w;
        }
        for (int c = 0; c < channels; ++c)
            out[j * std::size_t(channels) + std::size_t(c)] = float(acc[c] / weightSum);
    }
    return out;
}

} // namespace tavrel::dsp
