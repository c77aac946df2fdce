// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one clock the sound's timing is told in: std::chrono::steady_clock (CLOCK_MONOTONIC on
// Linux), as nanoseconds since its epoch. Playback and capture timings in these units compare
// directly.

#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrel {

// A time not known (yet): the server has not told it.
inline constexpr std::int64_t kTimeUnknown = std::numeric_limits<std::int64_t>::min();

inline std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace tavrel
