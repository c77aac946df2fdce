// SPDX-License-Identifier: GPL-3.0-or-later
// bench_synth: time of the tone synthesiser, per tone on one thread and for
// all 18 tones on all cores (as tavrel-tonesynth runs at build time). Beside
// each tone: the renderings it took, its lowest partial and the lowest and
// highest YIN reading of its 1 s pitch windows, in cents from the nominal pitch.
#include "synth/tonesynth.h"
#include "tuning/tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace tavrel::synth;
using namespace tavrel::tuning;
using Clock = std::chrono::steady_clock;

int main()
{
    const std::vector<ToneId> tones = allTones();
    double serial = 0.0;
    std::printf("%-6s %10s %8s %15s %22s\n", "tone", "time (s)", "passes", "lowest partial",
                "pitch windows (cent)");
    for (const ToneId id : tones) {
        const auto start = Clock::now();
        const RenderedTone tone = renderTone(id);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        serial += seconds;
        const double nominal = Tuning::standard().frequency(id.string);
        double low = 0.0;
        double high = 0.0;
        for (std::size_t w = 0; w < tone.windowPitch.size(); ++w) {
            const double cents = 1200.0 * std::log2(tone.windowPitch[w] / nominal);
            low = w == 0 ? cents : std::min(low, cents);
            high = w == 0 ? cents : std::max(high, cents);
        }
        std::printf("%-6s %10.3f %8d %+15.4f %+10.4f .. %+8.4f\n", toneKey(id).c_str(), seconds, tone.passes,
                    1200.0 * std::log2(tone.partialFrequency / nominal), low, high);
    }
    std::printf("all 18 on one thread: %.3f s\n", serial);

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    const auto start = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < tones.size(); i = next++)
                renderTone(tones[i]);
        });
    for (std::thread &t : threads)
        t.join();
    std::printf("all 18 on %u threads: %.3f s\n", workers,
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}
