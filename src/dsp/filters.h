// SPDX-License-Identifier: GPL-3.0-or-later
// Filters: a biquad with the usual cookbook designs, and a one-pole low-pass. Both run in double
// precision, direct form I, so that a signal filtered twice the same way comes out bit for bit the
// same (the synthesiser's tones are written identically by every build).
#pragma once

#include <cmath>
#include <numbers>

namespace tavrel::dsp {

class Biquad
{
public:
    static Biquad lowPass(double sampleRate, double frequency, double q)
    {
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return Biquad((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    static Biquad highPass(double sampleRate, double frequency, double q)
    {
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return Biquad((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    // Q = 1 / sqrt(2), maximally flat.
    static Biquad highPassButterworth(double sampleRate, double frequency)
    {
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double alpha = std::sin(w) / std::sqrt(2.0);
        const double c = std::cos(w);
        return Biquad((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    static Biquad bandPass(double sampleRate, double frequency, double q)
    {
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return Biquad(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    static Biquad peaking(double sampleRate, double frequency, double q, double gainDb)
    {
        const double a = std::pow(10.0, gainDb / 40.0);
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return Biquad(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
    }

    static Biquad highShelf(double sampleRate, double frequency, double gainDb)
    {
        const double a = std::pow(10.0, gainDb / 40.0);
        const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double c = std::cos(w);
        const double alpha = std::sin(w) / 2.0 * std::sqrt(2.0); // shelf slope 1
        const double sa = 2.0 * std::sqrt(a) * alpha;
        return Biquad(a * ((a + 1.0) + (a - 1.0) * c + sa), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - sa), (a + 1.0) - (a - 1.0) * c + sa,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - sa);
    }

    // Loudness weighting of ITU-R BS.1770 ("K" weighting), exact at 48 kHz:
    // a high shelf for the head, then a high-pass.
    static Biquad loudnessShelf48k()
    {
        return Biquad(1.53512485958697, -2.69169618940638, 1.19839281085285, 1.0, -1.69065929318241,
                      0.73248077421585);
    }
    static Biquad loudnessHighPass48k()
    {
        return Biquad(1.0, -2.0, 1.0, 1.0, -1.99004745483398, 0.99007225036621);
    }

    double process(double x)
    {
        const double y = m_b0 * x + m_b1 * m_x1 + m_b2 * m_x2 - m_a1 * m_y1 - m_a2 * m_y2;
        m_x2 = m_x1;
        m_x1 = x;
        m_y2 = m_y1;
        m_y1 = y;
        return y;
    }

private:
    Biquad(double b0, double b1, double b2, double a0, double a1, double a2)
        : m_b0(b0 / a0)
        , m_b1(b1 / a0)
        , m_b2(b2 / a0)
        , m_a1(a1 / a0)
        , m_a2(a2 / a0)
    {
    }

    double m_b0, m_b1, m_b2, m_a1, m_a2;
    double m_x1 = 0.0, m_x2 = 0.0, m_y1 = 0.0, m_y2 = 0.0;
};

// One-pole low-pass with unity gain at DC.
class OnePoleLowPass
{
public:
    OnePoleLowPass(double sampleRate, double cutoff)
        : m_pole(std::exp(-2.0 * std::numbers::pi * cutoff / sampleRate))
    {
    }

    double process(double x)
    {
        m_y = (1.0 - m_pole) * x + m_pole * m_y;
        return m_y;
    }

private:
    double m_pole;
    double m_y = 0.0;
};

} // namespace tavrel::dsp
