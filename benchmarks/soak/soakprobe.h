// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the soak and CPU benchmarks read about their own process: resident memory, the heap in
// use, CPU time and wall time.

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_BENCH_SANITIZED 1
#endif
#endif

#ifdef TAVREL_BENCH_SANITIZED
// The sanitizer runtime's own count of the bytes its allocator has handed out and not got back.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace soakprobe {

struct Memory
{
    long rssKb = -1;
    long hwmKb = -1;
    long long heapBytes = -1; // allocated and not freed (glibc's count, or the sanitizer's)
};

inline Memory memory()
{
    Memory m;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                m.rssKb = std::atol(line + 6);
            else if (std::strncmp(line, "VmHWM:", 6) == 0)
                m.hwmKb = std::atol(line + 6);
        }
        std::fclose(f);
    }
#ifdef TAVREL_BENCH_SANITIZED
    m.heapBytes = (long long)__sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    m.heapBytes = (long long)(info.uordblks + info.hblkhd);
#endif
    return m;
}

inline QString describe(const Memory &m)
{
    // A count of 0 means another allocator (valgrind's) has taken malloc's place.
    QString heap = m.heapBytes <= 0 ? QStringLiteral("     n/a")
                                    : QStringLiteral("%1 kB").arg(m.heapBytes / 1024, 8);
    return QStringLiteral("VmRSS %1 kB  VmHWM %2 kB  heap in use %3").arg(m.rssKb, 7).arg(m.hwmKb, 7).arg(heap);
}

inline double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// CPU seconds (user + system) of the whole process, or of the calling thread.
inline double processCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}
inline double threadCpu()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU seconds of another process (utime + stime from /proc/<pid>/stat), -1 when unknown.
inline double otherProcessCpu(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')'); // the command name may hold spaces
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace soakprobe
