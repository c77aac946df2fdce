// SPDX-License-Identifier: GPL-3.0-or-later
// A room between the speakers and the microphone, in real time: reads mono float samples at
// 48 kHz on stdin (what the speakers play, from parec), writes what a microphone in the room
// hears on stdout (into pacat): a small speaker (no lows), the room's response (the same rooms
// as the offline tests), the microphone's clock apart from the speakers', and a gain.
//
//   roomrelay [--reverb S] [--drift PPM] [--small-speaker] [--gain-db DB] [--seed N]

#include "dsp/filters.h"
#include "roomcases.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBlock = 512;

// Overlap-add convolution with a fixed response, one block at a time.
class Convolver
{
public:
    explicit Convolver(const std::vector<float> &h)
    {
        m_size = 1;
        while (m_size < kBlock + h.size() - 1)
            m_size *= 2;
        m_time = fftw_alloc_real(m_size);
        m_spectrum = fftw_alloc_complex(m_size / 2 + 1);
        m_forward = fftw_plan_dft_r2c_1d(int(m_size), m_time, m_spectrum, FFTW_ESTIMATE);
        m_backward = fftw_plan_dft_c2r_1d(int(m_size), m_spectrum, m_time, FFTW_ESTIMATE);
        std::fill(m_time, m_time + m_size, 0.0);
        std::copy(h.begin(), h.end(), m_time);
        fftw_execute(m_forward);
        m_response.resize(m_size / 2 + 1);
        for (std::size_t k = 0; k < m_response.size(); ++k)
            m_response[k] = std::complex<double>(m_spectrum[k][0], m_spectrum[k][1]) / double(m_size);
        m_tail.assign(m_size, 0.0);
    }
    ~Convolver()
    {
        fftw_destroy_plan(m_forward);
        fftw_destroy_plan(m_backward);
        fftw_free(m_time);
        fftw_free(m_spectrum);
    }
    Convolver(const Convolver &) = delete;
    Convolver &operator=(const Convolver &) = delete;

    // `x` holds kBlock samples; replaced by the convolved block.
    void process(std::vector<double> &x)
    {
        std::fill(m_time, m_time + m_size, 0.0);
        std::copy(x.begin(), x.end(), m_time);
        fftw_execute(m_forward);
        for (std::size_t k = 0; k < m_response.size(); ++k) {
            const std::complex<double> v = std::complex<double>(m_spectrum[k][0], m_spectrum[k][1]) * m_response[k];
            m_spectrum[k][0] = v.real();
            m_spectrum[k][1] = v.imag();
        }
        fftw_execute(m_backward);
        for (std::size_t i = 0; i < m_size; ++i)
            m_tail[i] += m_time[i];
        std::copy(m_tail.begin(), m_tail.begin() + kBlock, x.begin());
        std::copy(m_tail.begin() + kBlock, m_tail.end(), m_tail.begin());
        std::fill(m_tail.end() - kBlock, m_tail.end(), 0.0);
    }

private:
    std::size_t m_size = 0;
    double *m_time = nullptr;
    fftw_complex *m_spectrum = nullptr;
    fftw_plan m_forward = nullptr;
    fftw_plan m_backward = nullptr;
    std::vector<std::complex<double>> m_response;
    std::vector<double> m_tail;
};

// The input's clock runs (1 + ppm) as fast: it takes that many more samples of the same sound
// (cubic interpolation, ample for the tones' partials).
class Drift
{
public:
    explicit Drift(double ppm)
        : m_step(1.0 / (1.0 + ppm * 1e-6))
    {
    }
    void process(const std::vector<double> &in, std::vector<float> &out)
    {
        m_buffer.insert(m_buffer.end(), in.begin(), in.end());
        while (m_position + 2 < double(m_buffer.size())) {
            const auto i = static_cast<std::size_t>(m_position);
            const double t = m_position - double(i);
            const double y0 = i > 0 ? m_buffer[i - 1] : m_buffer[i];
            const double y1 = m_buffer[i], y2 = m_buffer[i + 1], y3 = m_buffer[i + 2];
            // Catmull-Rom.
            const double v = y1
                             + 0.5 * t
                                   * (y2 - y0
                                      + t * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 + t * (3.0 * (y1 - y2) + y3 - y0)));
            out.push_back(static_cast<float>(v));
            m_position += m_step;
        }
        // Keep one sample before the next position.
        const auto drop = static_cast<std::size_t>(std::max(0.0, std::floor(m_position) - 1));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        m_position -= double(drop);
    }

private:
    double m_step;
    double m_position = 1;
    std::deque<double> m_buffer;
};

bool readAll(float *to, std::size_t count)
{
    auto *bytes = reinterpret_cast<char *>(to);
    std::size_t want = count * sizeof(float);
    while (want > 0) {
        const ssize_t got = ::read(STDIN_FILENO, bytes, want);
        if (got <= 0)
            return false;
        bytes += got;
        want -= std::size_t(got);
    }
    return true;
}

bool writeAll(const float *from, std::size_t count)
{
    const auto *bytes = reinterpret_cast<const char *>(from);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes, left);
        if (put <= 0)
            return false;
        bytes += put;
        left -= std::size_t(put);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    tavrel::roomcases::Room room;
    double gainDb = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--reverb" && hasValue)
            room.reverbSeconds = std::atof(argv[++i]);
        else if (arg == "--drift" && hasValue)
            room.driftPpm = std::atof(argv[++i]);
        else if (arg == "--small-speaker")
            room.smallSpeaker = true;
        else if (arg == "--gain-db" && hasValue)
            gainDb = std::atof(argv[++i]);
        else if (arg == "--seed" && hasValue)
            room.seed = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "roomrelay: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    const double gain = std::pow(10.0, gainDb / 20.0);
    Convolver room_(tavrel::roomcases::roomResponse(room));
    Drift drift(room.driftPpm);
    tavrel::dsp::Biquad first = tavrel::dsp::Biquad::highPassButterworth(tavrel::roomcases::kRate, 150);
    tavrel::dsp::Biquad second = tavrel::dsp::Biquad::highPassButterworth(tavrel::roomcases::kRate, 150);
    std::vector<float> in(kBlock);
    std::vector<double> block(kBlock);
    std::vector<float> out;
    while (readAll(in.data(), in.size())) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const double v = std::isfinite(in[i]) ? double(in[i]) : 0.0;
            block[i] = gain * (room.smallSpeaker ? second.process(first.process(v)) : v);
        }
        room_.process(block);
        out.clear();
        drift.process(block, out);
        if (!writeAll(out.data(), out.size()))
            return 0;
    }
    return 0;
}
