// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An analysis module for tests that analyses nothing: it keeps what the listening engine hands the
// analysis (the input since the last reset, the loop, and where the loop was told to lie), for
// the test that loaded the same module to look at, and the output's gains it was told.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct LoopTimingProbe
{
    struct Told
    {
        std::int64_t inputIndex = 0;
        double loopPosition = 0;
        std::size_t pushed = 0; // input samples pushed when it was told
    };
    struct Gain
    {
        std::int64_t inputIndex = 0;
        double gain = 0;
    };
    // What is kept, under `mutex`.
    struct Kept
    {
        double rate = 0;
        std::vector<float> input; // pushed since the last reset (or since the analyser was made)
        std::vector<float> loop;  // the loop set last
        double loopRate = 0;
        int references = 0;     // loops set (or cleared) so far
        std::vector<Told> told; // since the last reset or loop set, whichever came last
        std::vector<Gain> gains; // the output's gains, since the last reset
    };

    std::mutex mutex;
    Kept kept;
};

extern "C" {
using LoopTimingProbeGetter = LoopTimingProbe *();
}
inline constexpr char kLoopTimingProbeName[] = "tavrel_test_loop_timing_probe";
