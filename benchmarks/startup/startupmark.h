#pragma once
// The mark the start-up programs print when their window is up: the CLOCK_MONOTONIC time in
// nanoseconds, then the resident memory at that moment, as one line on standard output:
//
//   mark <ns> rss <kB> hwm <kB>
//
// The time is taken first, so reading /proc adds nothing to the figure.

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

inline void print()
{
    const long long now = monotonicNs();
    long rss, hwm;
    residentKb(rss, hwm);
    std::printf("mark %lld rss %ld hwm %ld\n", now, rss, hwm);
    std::fflush(stdout);
}

} // namespace startupmark
