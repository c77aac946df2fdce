// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Tone files: finding a tone's file by its name and decoding it (libsndfile) into a loop at the
// playback rate. Pure functions with no stream, no server and no threads of their own.
//
// What one file may cost is bounded by limits no real reference recording meets: rates from
// 8 kHz to 384 kHz, the first 30 seconds (at most 5.76 million frames: 15 s at 384 kHz), two
// channels; a file shorter than 0.1 s is no tone.
// Decoding can be cancelled from another thread at any moment.

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrel {

// The rate every tone is played at; files at another rate are resampled to it.
constexpr int kToneRate = 48000;

// A decoded tone: kToneRate, 1 or 2 channels interleaved, played from frame 0 to the end and over.
// Kept compactly: as 16-bit samples when every sample is one exactly (a 16-bit file at the
// playback rate; the value read back is the very float libsndfile gives for it), else as floats.
struct Tone
{
    std::vector<int16_t> pcm;   // either this...
    std::vector<float> samples; // ...or this holds the samples
    int channels = 1;
    size_t frames = 0;

    float sample(size_t i) const { return pcm.empty() ? samples[i] : float(pcm[i]) * (1.0f / 32768); }
    void frame(size_t i, float &left, float &right) const
    {
        if (channels == 1) {
            left = right = sample(i);
        } else {
            left = sample(2 * i);
            right = sample(2 * i + 1);
        }
    }
    size_t bytes() const { return pcm.size() * sizeof(int16_t) + samples.size() * sizeof(float); }
};

using TonePtr = std::shared_ptr<const Tone>;

// Set from another thread to make a decode in progress give up (it then returns null).
using CancelFlag = std::atomic<bool>;

// A tone name is a file's base name, never a path: not empty, no "/", no NUL, no leading ".".
bool isToneName(const QByteArray &name);

// Band-limited resampling of a looped signal from `rate` to kToneRate: the output loops seamlessly
// too. The loop gets round(frames * kToneRate / rate) frames, so its length in time (and the pitch
// of a tone that repeats within it) is kept to within half a frame. Empty when cancelled.
std::vector<float> resampleLoop(const std::vector<float> &in, size_t frames, int channels, int rate,
                                const CancelFlag *cancel = nullptr);

// Decodes one file: the first two channels, at most 30 s (see above), two equal channels kept as one,
// resampled to kToneRate. Null when libsndfile cannot read it, its rate lies outside 8-384 kHz,
// it is shorter than 0.1 s, or the decode was cancelled.
TonePtr decodeToneFile(const QString &path, const CancelFlag *cancel = nullptr);

// The first of <dir>/<name>.wav, .flac, .ogg, .oga, .aiff, .aif, .au over `dirs` in order that
// decodes; null when none does or when cancelled.
TonePtr loadTone(const QStringList &dirs, const QByteArray &name, const CancelFlag *cancel = nullptr);

} // namespace tavrel
