#pragma once
// Tone files: finding a tone's file by its name and decoding it (libsndfile) into a loop at the
// playback rate. Pure functions with no stream, no server and no threads of their own.

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrel {

// The rate every tone is played at; files at another rate are resampled to it.
constexpr int kToneRate = 48000;

// A decoded tone: kToneRate, 1 or 2 channels interleaved, played from frame 0 to the end and over.
struct Tone
{
    std::vector<float> samples;
    int channels = 1;
    size_t frames = 0;

    void frame(size_t i, float &left, float &right) const
    {
        if (channels == 1) {
            left = right = samples[i];
        } else {
            left = samples[2 * i];
            right = samples[2 * i + 1];
        }
    }
};

using TonePtr = std::shared_ptr<const Tone>;

// A tone name is a file's base name, never a path: not empty, no "/", no NUL, no leading ".".
bool isToneName(const QByteArray &name);

// Band-limited resampling of a looped signal from `rate` to kToneRate: the output loops seamlessly
// too. The loop gets round(frames * kToneRate / rate) frames, so its length in time (and the pitch
// of a tone that repeats within it) is kept to within half a frame.
std::vector<float> resampleLoop(const std::vector<float> &in, size_t frames, int channels, int rate);

// Decodes one file: the first two channels, at most a minute, two equal channels kept as one,
// resampled to kToneRate. Null when libsndfile cannot read it or it holds no frames.
TonePtr decodeToneFile(const QString &path);

// The first of <dir>/<name>.wav, .flac, .ogg, .oga, .aiff, .aif, .au over `dirs` in order that
// decodes; null when none does.
TonePtr loadTone(const QStringList &dirs, const QByteArray &name);

} // namespace tavrel
