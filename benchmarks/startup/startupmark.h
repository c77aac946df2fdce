// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The mark the start-up programs print when their window is up: the CLOCK_MONOTONIC time in
// nanoseconds, then the resident memory at that moment, as one line on standard output:
//
//   mark <ns> rss <kB> hwm <kB>
//
// The time is taken first, so reading /proc adds nothing to the figure. Before it, the times
// of the steps on the way, noted with step() (a clock read each) and printed only after the
// mark's time is taken:
//
//   step <name> <ns>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace startupmark {

inline long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// VmRSS and VmHWM of this process in kB (-1 when unknown).
inline void residentKb(long &rss, long &hwm)
{
    rss = hwm = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                rss = std::atol(line + 6);
            else if (std::strncmp(line, "VmHWM:", 6) == 0)
                hwm = std::atol(line + 6);
        }
        std::fclose(f);
    }
}

struct Step
{
    const char *name;
    long long ns;
};
inline Step steps[8];
inline int stepCount = 0;

inline void step(const char *name)
{
    if (stepCount < 8)
        steps[stepCount++] = {name, monotonicNs()};
}

inline void print()
{
    const long long now = monotonicNs();
    long rss, hwm;
    residentKb(rss, hwm);
    for (int i = 0; i < stepCount; ++i)
        std::printf("step %s %lld\n", steps[i].name, steps[i].ns);
    std::printf("mark %lld rss %ld hwm %ld\n", now, rss, hwm);
    std::fflush(stdout);
}

} // namespace startupmark
