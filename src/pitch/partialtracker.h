// SPDX-License-Identifier: GPL-3.0-or-later
// Fine frequency of one partial: the input is mixed down to 0 Hz at the
// partial's expected frequency, low-passed, and the phase of what is left is
// followed over time; the slope of the phase, fitted over a few hundred
// milliseconds, is the partial's distance from the expected frequency.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tavrel::pitch {

class PartialTracker
{
public:
    // `decimation`: one phase point is kept every this many input samples.
    PartialTracker(double sampleRate, int decimation);

    // Starts afresh at `frequencyHz` with a low-pass of `cutoffHz` (four
    // one-pole stages). `sampleIndex` is the index of the next input sample.
    void start(double frequencyHz, double cutoffHz, std::int64_t sampleIndex);
    void stop();
    bool running() const { return m_frequency > 0; }
    double frequency() const { return m_frequency; }

    void push(const float *samples, std::size_t count);

    struct Fit
    {
        bool valid = false;
        double frequency = 0; // Hz
        double amplitude = 0; // of the partial, at the end of the fit span
        double span = 0;      // s of phase points fitted
        double residual = 0;  // rms of the phase about the fitted line, rad
        double sigma = 0;     // Hz, standard error of `frequency` as the scatter suggests
    };
    // Fits the phase points from input sample `fromIndex` on (at most the last
    // `maxSeconds`), each point weighted less the nearer it lies to the onset
    // at `onsetIndex` (by (1 - exp(-t / rampSeconds))^2).
    Fit fit(std::int64_t fromIndex, double maxSeconds, std::int64_t onsetIndex = 0, double rampSeconds = 0) const;
    // Amplitude of the partial now.
    double amplitude() const;
    // Delay of the low-pass, in samples: a phase point reflects the input
    // about this long before it.
    double delaySamples() const;
    // The partial's own phase at the last phase point (rad, -pi..pi: the partial is then
    // a cos(phase)), and that point's input index; 0 before the first point. The low-pass's
    // delay shifts it by a constant while the partial holds its frequency.
    double phase() const;
    std::int64_t phaseIndex() const { return m_points.empty() ? 0 : m_points.back().index; }

private:
    struct Point
    {
        std::int64_t index;
        std::complex<double> z;
        double phase; // arg(z), unwrapped along the points since start()
    };
    double m_rate;
    int m_decimation;
    double m_frequency = 0;
    double m_alpha = 0;
    double m_cutoff = 0;
    std::complex<double> m_oscillator{1, 0};
    std::complex<double> m_rotation{1, 0};
    std::complex<double> m_stage[4];
    std::int64_t m_index = 0;
    std::int64_t m_startIndex = 0; // where the mixer's oscillator stood at phase 0
    int m_count = 0;
    double m_angle = 0; // arg of the last point's z
    std::deque<Point> m_points;
    // Working space of fit(), kept so that it allocates nothing once the span is full.
    mutable std::vector<double> m_t, m_phase, m_weight;
};

} // namespace tavrel::pitch
