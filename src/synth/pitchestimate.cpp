// SPDX-License-Identifier: GPL-3.0-or-later
// YIN period estimate, frame by frame as aubio's `aubiopitch -p yin` does it:
// a buffer of `bufferSize` samples slides by `hopSize`; the difference function
// runs over half a buffer; the first dip of the cumulative mean normalised
// difference below the tolerance (or else its minimum) is refined by a
// parabola. The synthesiser uses it to check (and, for the stretched piano
// partials, to set) the pitch a tuner hears as the period of the tone.
#include "tonesynth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::synth {

namespace {

constexpr double kTolerance = 0.15;
// Frame times and window bounds are both sums of decimal steps: a frame
// stamped on a bound belongs to the window that starts there.
constexpr double kTimeSlack = 1e-6;

double parabolicMinimum(const std::vector<double> &y, std::size_t pos)
{
    if (pos == 0 || pos + 1 >= y.size())
        return double(pos);
    const double s0 = y[pos - 1];
    const double s1 = y[pos];
    const double s2 = y[pos + 1];
    const double denominator = s0 - 2.0 * s1 + s2;
    if (denominator == 0.0)
        return double(pos);
    return double(pos) + 0.5 * (s0 - s2) / denominator;
}

// Period in samples (fractional), or 0.
double yinPeriod(const double *buffer, std::size_t half, std::vector<double> &cmnd)
{
    cmnd.assign(half, 1.0);
    double running = 0.0;
    for (std::size_t tau = 1; tau < half; ++tau) {
        // Four partial sums let the compiler vectorise without reordering
        // one long chain of additions (half is a multiple of four).
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const double *shifted = buffer + tau;
        for (std::size_t j = 0; j < half; j += 4) {
            const double d0 = buffer[j] - shifted[j];
            const double d1 = buffer[j + 1] - shifted[j + 1];
            const double d2 = buffer[j + 2] - shifted[j + 2];
            const double d3 = buffer[j + 3] - shifted[j + 3];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
        const double sum = (s0 + s1) + (s2 + s3);
        running += sum;
        cmnd[tau] = running != 0.0 ? sum * double(tau) / running : 1.0;
        if (tau > 4) {
            const std::size_t candidate = tau - 3;
            if (cmnd[candidate] < kTolerance && cmnd[candidate] < cmnd[candidate + 1])
                return parabolicMinimum(cmnd, candidate);
        }
    }
    const auto lowest = std::min_element(cmnd.begin(), cmnd.end());
    return parabolicMinimum(cmnd, static_cast<std::size_t>(lowest - cmnd.begin()));
}

} // namespace

std::vector<PitchFrame> yinPitchTrack(const std::vector<float> &samples, double sampleRate, int bufferSize,
                                      int hopSize, double silenceDb)
{
    std::vector<PitchFrame> track;
    const std::size_t buffer = static_cast<std::size_t>(bufferSize);
    const std::size_t hop = static_cast<std::size_t>(hopSize);
    const std::size_t half = buffer / 2;
    if (buffer < 8 || buffer % 8 != 0 || hop == 0 || hop > buffer)
        return track;
    std::vector<double> window(buffer, 0.0);
    std::vector<double> cmnd;
    const double silence = std::pow(10.0, silenceDb / 10.0);
    for (std::size_t blockStart = 0; blockStart < samples.size(); blockStart += hop) {
        // Slide the buffer by one hop and append the next block (zero padded).
        std::copy(window.begin() + static_cast<std::ptrdiff_t>(hop), window.end(), window.begin());
        double energy = 0.0;
        for (std::size_t i = 0; i < hop; ++i) {
            const std::size_t k = blockStart + i;
            const double x = k < samples.size() ? double(samples[k]) : 0.0;
            window[buffer - hop + i] = x;
            energy += x * x;
        }
        if (energy / double(hop) < silence)
            continue;
        const double period = yinPeriod(window.data(), half, cmnd);
        if (period > 0.0)
            track.push_back({double(blockStart) / sampleRate, sampleRate / period});
    }
    return track;
}

double medianPitch(const std::vector<PitchFrame> &track, double from, double to)
{
    std::vector<double> pitches;
    for (const PitchFrame &frame : track)
        if (frame.time >= from - kTimeSlack && frame.time < to - kTimeSlack)
            pitches.push_back(frame.frequency);
    if (pitches.empty())
        return 0.0;
    std::sort(pitches.begin(), pitches.end());
    const std::size_t m = pitches.size();
    return m % 2 ? pitches[m / 2] : 0.5 * (pitches[m / 2 - 1] + pitches[m / 2]);
}

double yinMedianPitch(const std::vector<float> &samples, double sampleRate, int bufferSize, int hopSize,
                      double silenceDb)
{
    const double inf = std::numeric_limits<double>::infinity();
    return medianPitch(yinPitchTrack(samples, sampleRate, bufferSize, hopSize, silenceDb), -inf, inf);
}

std::vector<double> pitchWindowStarts()
{
    std::vector<double> starts;
    for (int k = 0; k < kPitchWindowCount; ++k)
        starts.push_back(kPitchWindowFirst + k * kPitchWindowStep);
    return starts;
}

} // namespace tavrel::synth
