// SPDX-License-Identifier: GPL-3.0-or-later
#include "partialtracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::pitch {

namespace {
constexpr double kHistorySeconds = 1.2;
}

PartialTracker::PartialTracker(double sampleRate, int decimation)
    : m_rate(sampleRate)
    , m_decimation(decimation)
{
}

void PartialTracker::start(double frequencyHz, double cutoffHz, std::int64_t sampleIndex)
{
    m_frequency = frequencyHz;
    m_cutoff = cutoffHz;
    m_alpha = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoffHz / m_rate);
    m_oscillator = {1, 0};
    m_rotation = std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / m_rate);
    for (auto &s : m_stage)
        s = {};
    m_index = sampleIndex;
    m_startIndex = sampleIndex;
    m_count = 0;
    m_angle = 0;
    m_points.clear();
}

void PartialTracker::stop()
{
    m_frequency = 0;
    m_points.clear();
}

void PartialTracker::push(const float *samples, std::size_t count)
{
    if (!running()) {
        m_index += static_cast<std::int64_t>(count);
        return;
    }
    const double a = m_alpha;
    std::complex<double> s0 = m_stage[0], s1 = m_stage[1], s2 = m_stage[2], s3 = m_stage[3];
    for (std::size_t i = 0; i < count; ++i) {
        const std::complex<double> mixed = m_oscillator * static_cast<double>(samples[i]);
        m_oscillator *= m_rotation;
        s0 += a * (mixed - s0);
        s1 += a * (s0 - s1);
        s2 += a * (s1 - s2);
        s3 += a * (s2 - s3);
        ++m_index;
        if (++m_count == m_decimation) {
            m_count = 0;
            // Keep the oscillator on the unit circle.
            m_oscillator /= std::abs(m_oscillator);
            // The phase is unwrapped here, once per point, rather than at every fit.
            const double angle = std::arg(s3);
            double phase = angle;
            if (!m_points.empty()) {
                double step = angle - m_angle;
                step -= 2.0 * std::numbers::pi * std::round(step / (2.0 * std::numbers::pi));
                phase = m_points.back().phase + step;
            }
            m_angle = angle;
            m_points.push_back({m_index, s3, phase});
        }
    }
    m_stage[0] = s0;
    m_stage[1] = s1;
    m_stage[2] = s2;
    m_stage[3] = s3;
    const auto keep = static_cast<std::int64_t>(kHistorySeconds * m_rate);
    while (!m_points.empty() && m_points.front().index < m_index - keep)
        m_points.pop_front();
}

double PartialTracker::amplitude() const { return 2.0 * std::abs(m_stage[3]); }

double PartialTracker::delaySamples() const { return m_alpha > 0 ? 4.0 / m_alpha : 0.0; }

double PartialTracker::phase() const
{
    if (m_points.empty())
        return 0;
    // The mixer turned by -f t since start(): added back (whole turns dropped first, so that a
    // long run keeps its precision), what is left is the partial's own phase.
    const double turns = m_frequency * static_cast<double>(m_points.back().index - m_startIndex) / m_rate;
    return std::remainder(m_angle + 2.0 * std::numbers::pi * (turns - std::floor(turns)), 2.0 * std::numbers::pi);
}

PartialTracker::Fit PartialTracker::fit(std::int64_t fromIndex, double maxSeconds, std::int64_t onsetIndex,
                                        double rampSeconds) const
{
    Fit result;
    if (!running() || m_points.empty())
        return result;
    const std::int64_t earliest = std::max(fromIndex,
                                           m_points.back().index - static_cast<std::int64_t>(maxSeconds * m_rate));
    std::size_t first = m_points.size();
    while (first > 0 && m_points[first - 1].index >= earliest)
        --first;
    const std::size_t n = m_points.size() - first;
    if (n < 4)
        return result;

    // Unwrapped phase, weighted by the partial's power and by a taper that
    // lets the ends of the span in gently (a quarter of it at each end), so
    // that ripple from neighbouring partials averages out and what is left
    // of the attack counts little. A fit runs at every hop over a few hundred
    // points: the phase was unwrapped as the points came, and the taper and
    // the ramp below follow from one point to the next by a multiplication.
    m_t.resize(n);
    m_phase.resize(n);
    m_weight.resize(n);
    double *t = m_t.data(), *phase = m_phase.data(), *w = m_weight.data();
    std::fill_n(w, n, 1.0);
    constexpr double edge = 0.5;
    {
        // 0.5 - 0.5 cos(2 pi u / edge) at u = (i + 0.5) / n while u < edge / 2, and the same
        // mirrored at the other end.
        const double radiansPerPoint = 2.0 * std::numbers::pi / (edge * static_cast<double>(n));
        const std::complex<double> turn = std::polar(1.0, radiansPerPoint);
        std::complex<double> c = std::polar(1.0, 0.5 * radiansPerPoint);
        for (std::size_t i = 0; (i + 0.5) / static_cast<double>(n) < edge / 2; ++i) {
            w[i] = w[n - 1 - i] = 0.5 - 0.5 * c.real();
            c *= turn;
        }
    }
    // What the attack left behind (a body mode ringing next to the partial,
    // say) dies away exponentially: later points count more, by
    // (1 - exp(-t / rampSeconds))^2, t since the onset. The points lie
    // m_decimation samples apart.
    const double decay = rampSeconds > 0 ? std::exp(-m_decimation / (rampSeconds * m_rate)) : 0.0;
    double fading = -1; // exp(-t / rampSeconds) at the point; < 0: not yet past the onset
    const double t0 = static_cast<double>(m_points[first].index);
    const double phase0 = m_points[first].phase;
    for (std::size_t i = 0; i < n; ++i) {
        const Point &p = m_points[first + i];
        t[i] = (static_cast<double>(p.index) - t0) / m_rate;
        phase[i] = p.phase - phase0;
        double ramp = 1.0;
        if (rampSeconds > 0) {
            if (p.index <= onsetIndex) {
                ramp = 0.0;
            } else {
                fading = fading < 0 ? std::exp(-static_cast<double>(p.index - onsetIndex) / (rampSeconds * m_rate))
                                    : fading * decay;
                ramp = 1.0 - fading;
            }
        }
        w[i] *= std::norm(p.z) * ramp * ramp;
    }
    double sw = 0, st = 0, sp = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sw += w[i];
        st += w[i] * t[i];
        sp += w[i] * phase[i];
    }
    if (!(sw > 0))
        return result;
    const double tm = st / sw, pm = sp / sw;
    double stt = 0, stp = 0;
    for (std::size_t i = 0; i < n; ++i) {
        stt += w[i] * (t[i] - tm) * (t[i] - tm);
        stp += w[i] * (t[i] - tm) * (phase[i] - pm);
    }
    if (!(stt > 0))
        return result;
    const double slope = stp / stt;
    double sr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = phase[i] - pm - slope * (t[i] - tm);
        sr += w[i] * r * r;
    }
    result.valid = true;
    // The mixer turns at -f; a partial at f + df leaves a phase turning at +df.
    result.frequency = m_frequency + slope / (2.0 * std::numbers::pi);
    result.amplitude = 2.0 * std::abs(m_points.back().z);
    result.span = t[n - 1] - t[0];
    result.residual = std::sqrt(sr / sw);
    // Points closer than the low-pass's reach are not independent.
    const double independent = std::max(2.0, result.span * m_cutoff);
    result.sigma = result.residual * std::sqrt(12.0 / independent)
                   / (2.0 * std::numbers::pi * std::max(result.span, 1e-3));
    return result;
}

} // namespace tavrel::pitch
