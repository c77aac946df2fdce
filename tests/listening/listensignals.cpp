// SPDX-License-Identifier: GPL-3.0-or-later
#include "listensignals.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace listen {

// Makes sounds for the listening tests and measures their level. Segments from pluck() can be
// given noise scaled by rms(), joined with Sequence::append() and written through libsndfile.
// writeLongWav() builds its header by hand instead, because the file it describes is much longer
// than the data it writes.
std::vector<float> pluck(tavrel::tuning::ToneId id, double frequency, double seconds, double peak)
{
    const tavrel::synth::RenderedTone tone = tavrel::synth::renderTone(id, frequency);
    // A tone shorter than the requested time is not padded, so the result may hold fewer samples.
    const size_t n = std::min(tone.samples.size(), size_t(seconds * kRate));
    std::vector<float> x(tone.samples.begin(), tone.samples.begin() + std::ptrdiff_t(n));
    float top = 0;
    for (float s : x)
        top = std::max(top, std::abs(s));
    // A silent tone gets a gain of 0, which avoids dividing by zero.
    const float gain = top > 0 ? float(peak / top) : 0.0f;
    // 48000 / 200 is 240 samples; the factor falls from 239/240 to 1/240 on the last sample.
    const size_t fade = kRate / 200; // 5 ms
    for (size_t i = 0; i < n; ++i) {
        x[i] *= gain;
        if (i + fade > n)
            x[i] *= float(n - i) / float(fade);
    }
    return x;
}

double detuned(int string, double cents)
{
    return tavrel::tuning::Tuning::standard().frequency(string) * std::exp2(cents / 1200.0);
}

double rms(const std::vector<float> &x, size_t from, size_t to)
{
    to = std::min(to, x.size());
    double e = 0;
    for (size_t i = from; i < to; ++i)
        e += double(x[i]) * x[i];
    return to > from ? std::sqrt(e / double(to - from)) : 0.0;
}

double rms(const tavrel::Tone &tone)
{
    const size_t n = tone.frames * size_t(tone.channels);
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += double(tone.sample(i)) * tone.sample(i);
    return n > 0 ? std::sqrt(e / double(n)) : 0.0;
}

void addNoise(std::vector<float> &x, size_t from, size_t to, double snrDb, uint32_t seed)
{
    // At 20 dB the noise has a tenth of the RMS measured in [from, to).
    const double level = rms(x, from, to) * std::pow(10.0, -snrDb / 20.0);
    std::mt19937 random(seed);
    // Uniform white noise: RMS of U(-a, a) is a / sqrt(3).
    std::uniform_real_distribution<double> u(-level * std::sqrt(3.0), level * std::sqrt(3.0));
    // The range only sets the level; the noise covers all of x.
    for (float &s : x)
        s += float(u(random));
}

double Sequence::append(const std::vector<float> &segment)
{
    // Taken before the insertion: after 48000 samples at 48 kHz the next segment starts at 1.0.
    const double start = seconds();
    samples.insert(samples.end(), segment.begin(), segment.end());
    return start;
}

bool Sequence::write(const QString &path) const
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    // sf_close() stands first in the condition so that the file is closed even after a short
    // write.
    return sf_close(file) == 0 && written == sf_count_t(samples.size());
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    // An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

bool writeLongWav(const QString &path, quint32 rate, quint64 frames)
{
    constexpr quint16 channels = 2, bytesPerSample = 3;
    const quint64 dataBytes = frames * channels * bytesPerSample;
    QFile f(path);
    // The limit keeps the data size, and that size plus 36, within the header's 32-bit fields.
    if (dataBytes > 0xFFFFFF00ull || !f.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes;
    auto u32 = [&](quint32 v) {
        bytes.append(char(v)).append(char(v >> 8)).append(char(v >> 16)).append(char(v >> 24));
    };
    auto u16 = [&](quint16 v) { bytes.append(char(v)).append(char(v >> 8)); };
    bytes.append("RIFF");
    u32(quint32(36 + dataBytes));
    bytes.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(channels);
    u32(rate);
    u32(rate * channels * bytesPerSample);
    u16(channels * bytesPerSample);
    u16(bytesPerSample * 8);
    bytes.append("data");
    u32(quint32(dataBytes));
    // The channels differ, so both are kept (and resampled).
    for (quint64 i = 0; i < std::min<quint64>(frames, rate); ++i) {
        for (int c = 0; c < channels; ++c) {
            const double hz = c ? 330 : 220;
            const auto v = qint32(
                std::lround(0.5 * 8388607 * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
            // The low three bytes, lowest first, form one 24-bit sample.
            bytes.append(char(v)).append(char(v >> 8)).append(char(v >> 16));
        }
    }
    // Resizing extends the file with zeros, which read as silence. For 960000 frames at 96000 Hz,
    // 576000 data bytes are written and the file becomes 5760044 bytes long.
    return f.write(bytes) == bytes.size() && f.resize(qint64(44 + dataBytes));
}

} // namespace listen
