// SPDX-License-Identifier: GPL-3.0-or-later
// bench_tunings: what a tuning other than standard at 440 Hz costs the sound service, which makes
// its tones with the synthesiser at run time: the time to make one tone (each string of each
// family, drop D at 440 Hz and standard at 432 Hz), the time until the first and the last of a
// tuning's six are ready when made as the service makes them (two threads, the string asked for
// first), and the memory the kept tones take.
//
//   <build-dir>/bin/bench_tunings [repeats]

#include "synth/tonesynth.h"
#include "tuning/tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 2;    // as the sound service
constexpr int kKeptTones = 18; // the service keeps this many synthesised tones

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

} // namespace

int main(int argc, char **argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const tuning::Tuning &dropD = *tuning::Tuning::byId("drop-d");

    std::printf("one tone, one thread (ms):\n%-6s %12s %12s\n", "tone", "drop D/440", "standard/432");
    size_t bytes = 0;
    for (tuning::Family family : tuning::kFamilies)
        for (int string : tuning::kStrings) {
            const tuning::ToneId id{string, family};
            double times[2];
            int k = 0;
            for (double f :
                 {dropD.frequency(string, 440.0), tuning::Tuning::standard().frequency(string, 432.0)}) {
                const auto start = Clock::now();
                const synth::RenderedTone tone = synth::makeTone(id, f);
                times[k++] = msSince(start);
                bytes = tone.samples.size() * sizeof(float);
            }
            std::printf("%-6s %12.1f %12.1f\n", tuning::toneKey(id).c_str(), times[0], times[1]);
        }

    std::printf("\na tuning's six on %d threads, the 6th string first (ms, %d runs each):\n", kThreads, repeats);
    std::printf("%-18s %-8s %10s %10s\n", "tuning", "family", "first", "all six");
    for (const char *id : {"drop-d", "open-g", "half-step-down"})
        for (tuning::Family family : tuning::kFamilies)
            for (int run = 0; run < repeats; ++run) {
                const tuning::Tuning &t = *tuning::Tuning::byId(id);
                std::atomic<int> next{0};
                std::atomic<double> firstMs{0};
                const auto start = Clock::now();
                std::vector<std::thread> threads;
                for (int w = 0; w < kThreads; ++w)
                    threads.emplace_back([&] {
                        for (int i = next++; i < 6; i = next++) {
                            synth::makeTone({tuning::kStrings[size_t(i)], family},
                                              t.frequency(tuning::kStrings[size_t(i)]));
                            if (i == 0)
                                firstMs = msSince(start);
                        }
                    });
                for (std::thread &th : threads)
                    th.join();
                std::printf("%-18s %-8s %10.1f %10.1f\n", id, tuning::familyLetter(family), firstMs.load(),
                            msSince(start));
            }

    std::printf("\nmemory: %.2f MB a tone (mono float, %d frames), %.1f MB a tuning's six, at most %.1f MB kept\n",
                bytes / 1e6, synth::kToneFrames, 6 * bytes / 1e6, kKeptTones * bytes / 1e6);
    return 0;
}
