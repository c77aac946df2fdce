// SPDX-License-Identifier: GPL-3.0-or-later
// Band-limited resampling of a looped signal (windowed sinc, read around the loop's end): the
// output loops seamlessly too.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace tavrel::dsp {

// Frames a loop of `frames` frames has once resampled from `fromRate` to `toRate`:
// round(frames * toRate / fromRate), at least 1, so that its length in time (and the pitch of a
// tone that repeats within it) is kept to within half a frame.
std::size_t resampledFrames(std::size_t frames, double fromRate, double toRate);

// `in` holds `frames` frames of `channels` (1 or 2) interleaved channels; the result
// resampledFrames() frames of as many. Empty when `cancel` is set meanwhile (from another thread),
// or when the arguments make no loop (no frames, a rate not positive, other channel counts).
std::vector<float> resampleLoop(const std::vector<float> &in, std::size_t frames, int channels, double fromRate,
                                double toRate, const std::atomic<bool> *cancel = nullptr);

} // namespace tavrel::dsp
