// SPDX-License-Identifier: GPL-3.0-or-later
#include "tonefile.h"

#include "dsp/resample.h"

#include <QFile>
#include <QFileInfo>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

namespace tavrel {

namespace {

// What one file may cost. A reference tone is a few seconds of one note, recorded at some usual
// rate; these limits lie far beyond that, and keep a broken or hostile file from taking minutes
// of a processor or hundreds of megabytes: a file longer than this is cut...
constexpr sf_count_t kLongestToneSeconds = 30;
// ...and at most this many frames are read (30 s at 192 kHz: 46 MB while a stereo file at a
// higher rate is resampled)...
constexpr sf_count_t kMostFrames = 30 * 192000;
// ...a rate outside these is refused...
constexpr int kLowestRate = 8000;
constexpr int kHighestRate = 384000;
// ...and so is a file too short to be a tone (it would loop as a buzz).
constexpr int kShortestToneDivisor = 10; // 1/10 s
// Frames read per block: at most this many samples over all of a file's channels.
constexpr sf_count_t kBlockSamples = 65536;

const char *const kExtensions[] = {"wav", "flac", "ogg", "oga", "aiff", "aif", "au"};

bool isCancelled(const CancelFlag *cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

struct SndFileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// Reads up to `wanted` frames, keeping the first `kept` channels of `fileChannels`. Two channels
// are kept as one as long as they are equal (every tone is mono in content), and split from the
// first frame where they differ: only the tone's own size is ever allocated. Returns the
// channels kept, 0 when cancelled.
template <typename T>
int readFrames(SNDFILE *file, int fileChannels, int kept, sf_count_t wanted, std::vector<T> &out,
               const CancelFlag *cancel)
{
    const sf_count_t blockFrames = std::max<sf_count_t>(1, kBlockSamples / fileChannels);
    std::vector<T> block(size_t(blockFrames) * size_t(fileChannels));
    int channels = 1;
    out.reserve(size_t(wanted));
    sf_count_t total = 0;
    while (total < wanted) {
        if (isCancelled(cancel))
            return 0;
        const sf_count_t ask = std::min(blockFrames, wanted - total);
        sf_count_t got;
        if constexpr (std::is_same_v<T, int16_t>)
            got = sf_readf_short(file, block.data(), ask);
        else
            got = sf_readf_float(file, block.data(), ask);
        if (got <= 0)
            break;
        for (size_t i = 0; i < size_t(got); ++i) {
            const T *frame = block.data() + i * size_t(fileChannels);
            if (channels == 1 && kept == 2 && frame[1] != frame[0]) {
                std::vector<T> stereo;
                stereo.reserve(size_t(wanted) * 2);
                for (T v : out) {
                    stereo.push_back(v);
                    stereo.push_back(v);
                }
                out = std::move(stereo);
                channels = 2;
            }
            out.push_back(frame[0]);
            if (channels == 2)
                out.push_back(frame[1]);
        }
        total += got;
    }
    if (out.size() < out.capacity())
        out.shrink_to_fit();
    return channels;
}

// Stores float samples as 16-bit ones when each is exactly a 16-bit value.
void storeCompactly(Tone &tone, std::vector<float> &&samples)
{
    bool exact = true;
    for (float v : samples) {
        const float scaled = v * 32768.0f;
        if (!(scaled >= -32768.0f && scaled <= 32767.0f) || scaled != std::trunc(scaled)) {
            exact = false;
            break;
        }
    }
    if (!exact) {
        tone.samples = std::move(samples);
        return;
    }
    tone.pcm.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        tone.pcm[i] = int16_t(samples[i] * 32768.0f);
    samples.clear();
    samples.shrink_to_fit();
}

} // namespace

bool isToneName(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('/') && !name.startsWith('.') && !name.contains('\0');
}

std::vector<float> resampleLoop(const std::vector<float> &in, size_t frames, int channels, int rate,
                                const CancelFlag *cancel)
{
    return dsp::resampleLoop(in, frames, channels, rate, kToneRate, cancel);
}

TonePtr decodeToneFile(const QString &path, const CancelFlag *cancel)
{
    SF_INFO info{};
    SndFile file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file)
        return nullptr;
    const int rate = info.samplerate;
    if (info.channels < 1 || rate < kLowestRate || rate > kHighestRate
        || info.frames < sf_count_t(rate / kShortestToneDivisor))
        return nullptr;
    const sf_count_t wanted = std::min({info.frames, kLongestToneSeconds * rate, kMostFrames});
    int channels = std::min(info.channels, 2);

    // Files of 16 bits or fewer are read as 16-bit samples, kept as they are when no resampling
    // is needed; all others as floats.
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool shorts = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8;
    std::vector<int16_t> pcm;
    std::vector<float> samples;
    channels = shorts ? readFrames(file.get(), info.channels, channels, wanted, pcm, cancel)
                      : readFrames(file.get(), info.channels, channels, wanted, samples, cancel);
    if (channels == 0)
        return nullptr;
    file.reset();
    const size_t frames = (shorts ? pcm.size() : samples.size()) / size_t(channels);
    if (frames < size_t(rate / kShortestToneDivisor))
        return nullptr;

    auto tone = std::make_shared<Tone>();
    tone->channels = channels;
    if (rate == kToneRate) {
        if (shorts)
            tone->pcm = std::move(pcm);
        else
            storeCompactly(*tone, std::move(samples));
    } else {
        if (shorts) {
            samples.resize(pcm.size());
            for (size_t i = 0; i < pcm.size(); ++i)
                samples[i] = float(pcm[i]) * (1.0f / 32768);
            pcm = {};
        }
        std::vector<float> resampled = resampleLoop(samples, frames, channels, rate, cancel);
        samples = {};
        if (resampled.empty())
            return nullptr; // cancelled
        storeCompactly(*tone, std::move(resampled));
    }
    tone->frames = (tone->pcm.size() + tone->samples.size()) / size_t(channels);
    return tone;
}

TonePtr loadTone(const QStringList &dirs, const QByteArray &name, const CancelFlag *cancel)
{
    const QString base = QFile::decodeName(name);
    for (const QString &dir : dirs) {
        for (const char *ext : kExtensions) {
            if (isCancelled(cancel))
                return nullptr;
            const QString path = dir + QLatin1Char('/') + base + QLatin1Char('.') + QLatin1String(ext);
            if (!QFileInfo(path).isFile())
                continue;
            try {
                if (TonePtr tone = decodeToneFile(path, cancel))
                    return tone;
            } catch (const std::bad_alloc &) {
                // too big to hold: try the next candidate
            }
        }
    }
    return nullptr;
}

} // namespace tavrel
