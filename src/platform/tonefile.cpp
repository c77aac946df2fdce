#include "tonefile.h"

#include <QFile>
#include <QFileInfo>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace tavrel {

namespace {

// Files longer than this are cut: a tone is seconds long, not a whole album.
constexpr sf_count_t kLongestToneSeconds = 60;
const char *const kExtensions[] = {"wav", "flac", "ogg", "oga", "aiff", "aif", "au"};

} // namespace

bool isToneName(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('/') && !name.startsWith('.') && !name.contains('\0');
}

std::vector<float> resampleLoop(const std::vector<float> &in, size_t frames, int channels, int rate)
{
    const size_t outFrames = std::max<size_t>(1, size_t(std::llround(double(frames) * kToneRate / rate)));
    const double step = double(frames) / double(outFrames); // input frames per output frame
    const double cutoff = std::min(1.0, 1.0 / step);          // of the input's Nyquist
    const int halfWidth = int(std::ceil(16.0 / cutoff));
    std::vector<float> out(outFrames * size_t(channels));
    const auto n = static_cast<long long>(frames);
    for (size_t j = 0; j < outFrames; ++j) {
        const double x = double(j) * step;
        const long long base = static_cast<long long>(std::floor(x));
        double acc[2] = {0, 0};
        double weightSum = 0;
        for (long long k = base - halfWidth + 1; k <= base + halfWidth; ++k) {
            const double t = x - double(k);
            const double u = t * cutoff;
            const double sinc = u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
            const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * t / halfWidth)
                             + 0.08 * std::cos(2 * std::numbers::pi * t / halfWidth); // Blackman
            const double h = sinc * w;
            const size_t idx = size_t(((k % n) + n) % n);
            for (int c = 0; c < channels; ++c)
                acc[c] += h * in[idx * size_t(channels) + size_t(c)];
            weightSum += h;
        }
        for (int c = 0; c < channels; ++c)
            out[j * size_t(channels) + size_t(c)] = float(acc[c] / weightSum);
    }
    return out;
}

TonePtr decodeToneFile(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return nullptr;
    if (info.channels < 1 || info.samplerate <= 0 || info.frames <= 0) {
        sf_close(file);
        return nullptr;
    }
    // Read in blocks, keeping the first two channels of however many there are.
    const auto fileChannels = size_t(info.channels);
    const int kept = std::min(info.channels, 2);
    const sf_count_t wanted = std::min<sf_count_t>(info.frames, kLongestToneSeconds * info.samplerate);
    std::vector<float> samples;
    samples.reserve(size_t(wanted) * size_t(kept));
    constexpr sf_count_t kBlockFrames = 4096;
    std::vector<float> block(size_t(kBlockFrames) * fileChannels);
    sf_count_t total = 0;
    while (total < wanted) {
        const sf_count_t got = sf_readf_float(file, block.data(), std::min(kBlockFrames, wanted - total));
        if (got <= 0)
            break;
        for (size_t i = 0; i < size_t(got); ++i)
            for (int c = 0; c < kept; ++c)
                samples.push_back(block[i * fileChannels + size_t(c)]);
        total += got;
    }
    sf_close(file);
    if (total <= 0)
        return nullptr;
    const auto frames = size_t(total);

    // Two equal channels are kept as one.
    int channels = kept;
    if (channels == 2) {
        bool same = true;
        for (size_t i = 0; i < frames && same; ++i)
            same = samples[2 * i] == samples[2 * i + 1];
        if (same) {
            for (size_t i = 0; i < frames; ++i)
                samples[i] = samples[2 * i];
            samples.resize(frames);
            samples.shrink_to_fit();
            channels = 1;
        }
    }

    auto tone = std::make_shared<Tone>();
    tone->channels = channels;
    if (info.samplerate == kToneRate)
        tone->samples = std::move(samples);
    else
        tone->samples = resampleLoop(samples, frames, channels, info.samplerate);
    tone->frames = tone->samples.size() / size_t(channels);
    return tone;
}

TonePtr loadTone(const QStringList &dirs, const QByteArray &name)
{
    const QString base = QFile::decodeName(name);
    for (const QString &dir : dirs) {
        for (const char *ext : kExtensions) {
            const QString path = dir + QLatin1Char('/') + base + QLatin1Char('.') + QLatin1String(ext);
            if (!QFileInfo(path).isFile())
                continue;
            try {
                if (TonePtr tone = decodeToneFile(path))
                    return tone;
            } catch (const std::bad_alloc &) {
                // too big to hold: try the next candidate
            }
        }
    }
    return nullptr;
}

} // namespace tavrel
