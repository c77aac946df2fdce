// SPDX-License-Identifier: GPL-3.0-or-later
// Loads and saves a settings file whose first line is 100 MB and prints the time taken and the
// memory used (peak resident set over the run): the load keeps only the first
// TextFile::MaxLineLength + 1 bytes of such a line. Asserts nothing; run by hand:
//   build/bin/bench_loadline [megabytes]

#include "platform/textfile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

long statusKiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0)
            value = std::atol(line + len + 1);
    std::fclose(f);
    return value;
}

// Starts a new peak: the highest resident set from now on is VmHWM.
void resetPeak()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
        ::close(fd);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    const qint64 size = megabytes * 1024 * 1024;
    QTemporaryDir dir;
    const QByteArray name = dir.filePath(QStringLiteral("KORV.df")).toLocal8Bit();
    {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const QByteArray chunk(1 << 20, 'x');
        for (qint64 left = size; left > 0; left -= chunk.size())
            if (::write(fd, chunk.constData(), size_t(std::min<qint64>(left, chunk.size()))) < 0)
                return 1;
        if (::write(fd, "\r\nE\r\n", 5) != 5)
            return 1;
        ::close(fd);
    }
    const tavrel::TextFile file(name);
    std::printf("first line of %lld MB (file in the page cache), %d runs\n", megabytes, 5);

    std::vector<double> times;
    long peakKiB = 0;
    for (int run = 0; run < 5; ++run) {
        const long before = statusKiB("VmRSS:");
        resetPeak();
        QElapsedTimer t;
        t.start();
        const QByteArray line = file.readFirstLine();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
        peakKiB = std::max(peakKiB, statusKiB("VmHWM:") - before);
        if (line.size() != std::min<qint64>(size, tavrel::TextFile::MaxLineLength + 1))
            return 2;
    }
    std::sort(times.begin(), times.end());
    std::printf("load: median %.3f ms (min %.3f, max %.3f); peak memory above the start %.3f MB "
                "for a %.1f MB line\n",
                times[2], times[0], times[4], double(peakKiB) / 1024, double(size) / (1024 * 1024));

    times.clear();
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        file.rewrite("P");
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("save (temporary file, fsync, rename, folder fsync): median %.2f ms (min %.2f, max %.2f)\n",
                times[2], times[0], times[4]);
    return 0;
}
