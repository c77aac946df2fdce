// bench_synth: time of the tone synthesiser, per tone on one thread and for
// all 18 tones on all cores (as tavrel-tonesynth runs at build time).
#include "synth/tonesynth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace tavrel::synth;
using Clock = std::chrono::steady_clock;

int main()
{
    const std::vector<ToneId> tones = allTones();
    double serial = 0.0;
    std::printf("%-6s %10s %8s\n", "tone", "time (s)", "passes");
    for (const ToneId id : tones) {
        const auto start = Clock::now();
        const RenderedTone tone = renderTone(id);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        serial += seconds;
        std::printf("%-6s %10.3f %8d\n", toneKey(id).c_str(), seconds, tone.passes);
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
