// SPDX-License-Identifier: GPL-3.0-or-later
// What a reference loop costs the analyser, by the loop's length: our tones (3.7 s), a user's
// 30 s recording of a round number of frames, and one of a prime number of frames; the input at
// 48 kHz and at 44.1 kHz (where the loop is resampled to the input's rate), with the reference
// heard in the input and not heard (the canceller keeps looking for it), and heard while the
// analyser is told where the loop stands (the room's canceller, on speexdsp). Each case runs in a
// process of its own, so that its peak memory is its own. Prints, per case: the time to set the
// reference, the CPU of the analysis as a share of one core in real time, and the memory the
// reference added at its peak. Asserts nothing.
//
//   bench_reference [input-seconds]

#include "pitchanalyser.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double kLoopRate = 48000;
constexpr double kReferenceHz = 82.4069; // E2
constexpr std::size_t kBlock = 960;      // 20 ms at 48 kHz, as the capture brings it

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double peakMegabytes()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// A loop of plucks of E2 (harmonics decaying, an attack of noise) every 3.7 s, `frames` long.
std::vector<float> makeLoop(std::size_t frames)
{
    std::vector<float> loop(frames);
    std::mt19937 random(7);
    std::normal_distribution<double> noise;
    const auto pluckFrames = static_cast<std::size_t>(3.7 * kLoopRate);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i % pluckFrames) / kLoopRate;
        double v = 0;
        for (int k = 1; k <= 8; ++k)
            v += std::sin(2 * std::numbers::pi * kReferenceHz * k * t) * std::exp(-t * (0.6 + 0.4 * k)) / k;
        if (t < 0.01)
            v += 0.3 * noise(random) * (1 - t / 0.01);
        loop[i] = float(0.3 * v);
    }
    return loop;
}

// The input: the loop from some place on (heard), or quiet noise alone (not heard).
std::vector<float> makeInput(const std::vector<float> &loop, double rate, double seconds, bool heard)
{
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 1e-3);
    const double step = kLoopRate / rate;
    const std::size_t offset = loop.size() / 3;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double v = noise(random);
        if (heard) {
            // Linear interpolation is plenty for a cost measurement.
            const double at = std::fmod(double(offset) + double(i) * step, double(loop.size()));
            const auto j = static_cast<std::size_t>(at);
            const double f = at - double(j);
            v += 0.5 * ((1 - f) * loop[j] + f * loop[(j + 1) % loop.size()]);
        }
        x[i] = float(v);
    }
    return x;
}

void runCase(std::size_t frames, double rate, bool heard, bool told, double seconds)
{
    std::vector<float> loop = makeLoop(frames);
    const std::vector<float> input = makeInput(loop, rate, seconds, heard);
    tavrel::pitch::PitchAnalyser analyser(rate);
    analyser.push(input.data(), kBlock); // the analyser's own buffers, before the baseline
    const double baseline = peakMegabytes();
    const auto t0 = std::chrono::steady_clock::now();
    analyser.setTarget(kReferenceHz);
    analyser.setReference(kReferenceHz, std::move(loop), kLoopRate);
    const double setMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double c0 = threadCpuSeconds();
    const double step = kLoopRate / rate;
    for (std::size_t i = kBlock; i + kBlock <= input.size(); i += kBlock) {
        if (told)
            analyser.setLoopTiming(static_cast<std::int64_t>(i), double(frames / 3) + double(i) * step);
        analyser.push(input.data() + i, kBlock);
    }
    const double cpu = threadCpuSeconds() - c0;
    std::printf("%10zu %-7s %7.1f kHz %-9s %9.0f ms %10.2f %% %9.0f MB\n", frames,
                frames % 2 && frames > 1000000 ? "(prime)" : "", rate / 1000,
                told ? "told" : heard ? "heard" : "not heard", setMs,
                100.0 * cpu / seconds, peakMegabytes() - baseline);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 30.0;
    std::printf("reference loops: %.0f s of input each, fed in blocks of 20 ms\n\n", seconds);
    std::printf("%10s %-7s %11s %-9s %12s %12s %12s\n", "loop", "", "input", "reference", "set in", "CPU (1 core)",
                "peak added");
    const std::size_t lengths[] = {177600, 1440000, 1439989};
    for (std::size_t frames : lengths) {
        for (double rate : {48000.0, 44100.0}) {
            for (int kind : {0, 1, 2}) {
                std::fflush(stdout);
                const pid_t child = fork();
                if (child == 0) {
                    runCase(frames, rate, kind != 1, kind == 2, seconds);
                    std::_Exit(0);
                }
                int status = 0;
                if (child > 0)
                    waitpid(child, &status, 0);
            }
        }
    }
    return 0;
}
