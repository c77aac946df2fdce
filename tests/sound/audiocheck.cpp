// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiocheck.h"

#include <QProcess>
#include <QTemporaryDir>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audiocheck {

// Writes test tones to sound files, reads recordings back as one channel of floats, and measures
// pitch, level crossings and jumps in them. Signals written and read here pass through libsndfile
// as interleaved frames. The pitch measurement saves a slice of a signal as a temporary mono file
// and lets aubiopitch analyse it, so that program must be installed. Failures come back as a null
// Signal, false, 0 or -1.
Signal readChannel(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    Signal s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    // The read may deliver fewer frames than the header announced, so the length follows what
    // arrived; a negative count becomes empty.
    s.samples.resize(size_t(std::max<sf_count_t>(got, 0)));
    // Samples are interleaved: in a stereo file, frame 3 of the first channel is all[6].
    for (size_t i = 0; i < s.samples.size(); ++i)
        s.samples[i] = all[i * size_t(info.channels)];
    return s;
}

bool writeTone(const QString &path, int format, int rate, int channels, int frames,
               const std::function<double(int)> &sample)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> data(size_t(frames) * size_t(channels));
    // sample(i) is called once per channel, so it must return the same value each time for the
    // channels to match.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[size_t(i) * size_t(channels) + size_t(c)] = float(sample(i));
    const sf_count_t written = sf_writef_float(file, data.data(), frames);
    // sf_close comes first so the file is closed even after a short write.
    return sf_close(file) == 0 && written == frames;
}

bool writeSine(const QString &path, double frequency, int frames, int rate, int format)
{
    return writeTone(path, format, rate, 2, frames,
                     [&](int i) { return 0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate); });
}

double medianPitch(const Signal &signal, size_t begin, size_t end)
{
    end = std::min(end, signal.samples.size());
    if (begin >= end)
        return 0;
    // The directory is deleted on return, so it must outlive the aubiopitch run.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("segment.wav"));
    const float *data = signal.samples.data() + begin;
    if (!writeTone(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, signal.rate, 1, int(end - begin),
                   [data](int i) { return double(data[i]); }))
        return 0;
    QProcess aubio;
    aubio.start(QStringLiteral("aubiopitch"),
                {QStringLiteral("-p"), QStringLiteral("yin"), QStringLiteral("-B"), QStringLiteral("4096"),
                 QStringLiteral("-H"), QStringLiteral("512"), QStringLiteral("-s"), QStringLiteral("-60"),
                 QStringLiteral("-i"), path});
    if (!aubio.waitForFinished(60000) || aubio.exitCode() != 0)
        return 0;
    std::vector<double> pitches;
    const QList<QByteArray> lines = aubio.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // The pitch is the second field; the empty piece after the last newline has one field and
        // is skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const double pitch = fields.at(1).toDouble();
        if (pitch > 0)
            pitches.push_back(pitch);
    }
    if (pitches.empty())
        return 0;
    // With four pitches mid is 2: the third smallest is saved in upper before the second
    // nth_element reorders the vector, then averaged with the second smallest.
    const size_t mid = pitches.size() / 2;
    std::nth_element(pitches.begin(), pitches.begin() + long(mid), pitches.end());
    if (pitches.size() % 2)
        return pitches[mid];
    const double upper = pitches[mid];
    std::nth_element(pitches.begin(), pitches.begin() + long(mid) - 1, pitches.end());
    return 0.5 * (upper + pitches[mid - 1]);
}

// 880 against 440 gives 1200, an octave up; lower frequencies give negative values, and a
// frequency of 0 gives minus infinity.
double cents(double frequency, double reference) { return 1200.0 * std::log2(frequency / reference); }

double equalTempered(int semitonesFromA4) { return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0); }

long long firstAbove(const Signal &signal, float threshold, size_t from)
{
    for (size_t i = from; i < signal.samples.size(); ++i)
        if (std::fabs(signal.samples[i]) > threshold)
            return (long long)i;
    return -1;
}

long long lastAbove(const Signal &signal, float threshold, size_t to)
{
    // The test runs before the decrement, so to = 5 checks 4 down to 0 and the unsigned index
    // never wraps inside the body.
    for (size_t i = std::min(to, signal.samples.size()); i-- > 0;)
        if (std::fabs(signal.samples[i]) > threshold)
            return (long long)i;
    return -1;
}

float largestStep(const Signal &signal, size_t begin, size_t end)
{
    end = std::min(end, signal.samples.size());
    float largest = 0;
    // Both samples of a pair lie before end; fewer than two samples give 0.
    for (size_t i = begin; i + 1 < end; ++i)
        largest = std::max(largest, std::fabs(signal.samples[i + 1] - signal.samples[i]));
    return largest;
}

} // namespace audiocheck
