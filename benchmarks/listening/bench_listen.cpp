// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the listening engine, in real time on a private headless PulseAudio server: plucks
// of the synthesiser's strings are played into a null sink "guitar" whose monitor the engine
// listens to.
//
//  - pluck -> first settled reading: from the moment the pluck's first samples reach the program
//    (a second capture of the same source finds the onset and stamps its arrival) to the arrival
//    on the GUI thread of the first reading from which on every reading of the pluck's next
//    second is within the tolerance of the truth (0.1 cent, and 1 cent for comparison);
//  - jitter: the standard deviation of the readings over one second once settled;
//  - CPU of listening: the whole process's CPU time while it listens, as a share of one core;
//  - GUI-thread cost per reading: the GUI thread's CPU time over the readings it received, and
//    the longest call a window makes (start, stop, setTarget, status, sources).
//
// Usage: bench_listen [cpu-seconds]

#include "listeningengine.h"
#include "pulsecapture.h"
#include "pulseconnection.h"
#include "pulsesound.h"
#include "pulsetestserver.h"
#include "tonesynth.h"
#include "tuning/tuning.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavrel::tuning::Family;
constexpr int kRate = 48000;
constexpr double kGap = 0.6;   // silence before each pluck, s
constexpr double kPluck = 2.2; // s

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop (queued readings arrive) for this long, idle in between as a GUI is.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads by name (from /proc/self/task/*/stat).
std::map<std::string, double> cpuByThread()
{
    std::map<std::string, double> out;
    const long tick = sysconf(_SC_CLK_TCK);
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = f.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const std::string name = line.mid(open + 1, close - open - 1).toStdString();
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // After the name: state(0) ... utime(11) stime(12)
        if (fields.size() > 12)
            out[name] += double(fields[11].toLongLong() + fields[12].toLongLong()) / double(tick);
    }
    return out;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Finds where sound starts after silence in what a capture delivers, stamped on arrival.
class OnsetProbe : public tavrel::CaptureReceiver
{
public:
    void captured(const float *samples, size_t count, int, bool, std::int64_t) override
    {
        const auto now = Clock::now();
        m_samples += count;
        ++m_blocks;
        for (size_t i = 0; i < count; ++i) {
            const float a = std::abs(samples[i]);
            if (a < 1e-4f) {
                ++m_quiet;
            } else if (a > 2e-3f) {
                if (m_quiet > kRate / 10) {
                    std::lock_guard lock(m_mutex);
                    m_onsets.push_back(now);
                }
                m_quiet = 0;
            }
        }
    }
    size_t samples() const { return m_samples; }
    size_t blocks() const { return m_blocks; }
    std::vector<Clock::time_point> onsets()
    {
        std::lock_guard lock(m_mutex);
        return m_onsets;
    }

private:
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_onsets;
    long m_quiet = 0;
    std::atomic<size_t> m_samples{0};
    std::atomic<size_t> m_blocks{0};
};

struct Pluck
{
    tavrel::tuning::ToneId id;
    double cents;
};

bool writeSequence(const QString &path, const std::vector<Pluck> &plucks)
{
    std::vector<float> all;
    for (const Pluck &p : plucks) {
        all.insert(all.end(), size_t(kGap * kRate), 0.0f);
        const double f = tavrel::tuning::Tuning::standard().frequency(p.id.string) * std::exp2(p.cents / 1200.0);
        const auto tone = tavrel::synth::renderTone(p.id, f);
        const size_t n = std::min(tone.samples.size(), size_t(kPluck * kRate));
        float top = 0;
        for (size_t i = 0; i < n; ++i)
            top = std::max(top, std::abs(tone.samples[i]));
        for (size_t i = 0; i < n; ++i) {
            float v = tone.samples[i] * 0.3f / top;
            if (i + 240 > n)
                v *= float(n - i) / 240.0f; // 5 ms fade
            all.push_back(v);
        }
    }
    all.insert(all.end(), size_t(kGap * kRate), 0.0f);
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    sf_writef_float(f, all.data(), sf_count_t(all.size()));
    return sf_close(f) == 0;
}

struct Stamped
{
    tavrel::Reading reading;
    Clock::time_point arrival;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int cpuSeconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;

    PulseTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    if (server.loadNullSink(QStringLiteral("guitar")) < 0) {
        std::fprintf(stderr, "no guitar sink\n");
        return 1;
    }
    QTemporaryDir dir;
    std::vector<Pluck> plucks;
    const double detunes[] = {3.0, -15.0, 45.0, -2.0, 15.0, -45.0, 0.3};
    int k = 0;
    for (Family f : {Family::Acoustic, Family::Electric, Family::Piano})
        for (int s = 6; s >= 1; --s)
            plucks.push_back({{s, f}, detunes[k++ % 7]});
    const QString path = dir.filePath(QStringLiteral("plucks.wav"));
    std::printf("rendering %zu plucks...\n", plucks.size());
    std::fflush(stdout);
    if (!writeSequence(path, plucks))
        return 1;

    auto connection = std::make_unique<tavrel::PulseConnection>();
    auto capture = std::make_unique<tavrel::PulseCapture>(*connection);
    auto engine = std::make_unique<tavrel::ListeningEngine>(*capture, tavrel::PulseSound::defaultToneDirs());
    std::vector<Stamped> readings;
    double guiCpu = 0;
    QObject::connect(engine.get(), &tavrel::ListeningEngine::reading, [&](const tavrel::Reading &r) {
        readings.push_back({r, Clock::now()});
    });
    // The probe: a second capture of the same source.
    OnsetProbe probe;
    tavrel::PulseCapture probeCapture(*connection);
    probeCapture.setReceiver(&probe);

    const auto waitListening = [](tavrel::AudioCapture &c) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (c.status().state != tavrel::CaptureStatus::State::Listening && Clock::now() < until)
            pause(10);
        return c.status().state == tavrel::CaptureStatus::State::Listening;
    };
    engine->start(QStringLiteral("guitar.monitor"));
    probeCapture.start(QStringLiteral("guitar.monitor"));
    if (!waitListening(*capture) || !waitListening(probeCapture)) {
        std::fprintf(stderr, "not listening: %s\n", qPrintable(capture->status().reasonText()));
        return 1;
    }
    pause(300);

    // --- plucks ---
    readings.clear();
    const double guiBefore = threadCpuSeconds();
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=guitar"), path});
    player.waitForStarted();
    {
        QEventLoop loop;
        QObject::connect(&player, &QProcess::finished, &loop, &QEventLoop::quit);
        if (player.state() != QProcess::NotRunning)
            loop.exec();
    }
    pause(300);
    guiCpu = threadCpuSeconds() - guiBefore;
    const size_t guiReadings = readings.size();
    const auto onsets = probe.onsets();
    probeCapture.stop();

    std::printf("capture: %zu blocks of %.1f ms on average\n", probe.blocks(),
                probe.blocks() ? 1000.0 * double(probe.samples()) / double(probe.blocks()) / kRate : 0.0);
    std::printf("\n%zu plucks (strings 6..1 of each family, detuned +3, -15, +45, -2, +15, -45, +0.3 cents in "
                "turn), %zu onsets found\n",
                plucks.size(), onsets.size());
    std::printf("%-6s %8s %14s %14s %12s %10s\n", "pluck", "cents", "settled 0.1c", "settled 1c", "jitter",
                "readings");
    std::vector<double> settledFine, settledCoarse, jitters;
    for (size_t i = 0; i < plucks.size() && i < onsets.size(); ++i) {
        const Pluck &p = plucks[i];
        const Clock::time_point t0 = onsets[i];
        const Clock::time_point end = t0 + std::chrono::milliseconds(int(kPluck * 1000) - 50);
        std::vector<const Stamped *> rs;
        for (const Stamped &s : readings)
            if (s.arrival > t0 && s.arrival < end)
                rs.push_back(&s);
        const auto ok = [&](const Stamped *s, double tol) {
            return s->reading.heard && s->reading.string == p.id.string
                   && std::abs(s->reading.cents - p.cents) <= tol;
        };
        // The first reading from which on the next second of readings is all within tolerance.
        const auto settled = [&](double tol) -> double {
            for (size_t a = 0; a < rs.size(); ++a) {
                bool all = true;
                size_t b = a;
                for (; b < rs.size() && rs[b]->arrival < rs[a]->arrival + std::chrono::seconds(1); ++b)
                    all = all && ok(rs[b], tol);
                if (all && b > a + 20)
                    return ms(rs[a]->arrival - t0);
            }
            return NAN;
        };
        const double fine = settled(0.1);
        const double coarse = settled(1.0);
        // Jitter: over one second from 0.6 s after the onset.
        std::vector<double> c;
        for (const Stamped *s : rs)
            if (s->arrival > t0 + std::chrono::milliseconds(600)
                && s->arrival < t0 + std::chrono::milliseconds(1600) && s->reading.heard)
                c.push_back(s->reading.cents);
        double jitter = NAN;
        if (c.size() > 5) {
            const double mean = std::accumulate(c.begin(), c.end(), 0.0) / double(c.size());
            double v = 0;
            for (double x : c)
                v += (x - mean) * (x - mean);
            jitter = std::sqrt(v / double(c.size() - 1));
        }
        std::printf("%-6s %+8.1f %11.0f ms %11.0f ms %8.4f c %10zu\n", tavrel::tuning::toneKey(p.id).c_str(),
                    p.cents, fine, coarse, jitter, rs.size());
        settledFine.push_back(std::isnan(fine) ? 1e9 : fine);
        settledCoarse.push_back(std::isnan(coarse) ? 1e9 : coarse);
        if (!std::isnan(jitter))
            jitters.push_back(jitter);
    }
    const auto show = [](double v) {
        return v >= 1e9 ? QStringLiteral("never") : QStringLiteral("%1 ms").arg(v, 0, 'f', 0);
    };
    std::printf("\npluck -> first settled reading (within 0.1 cent): median %s, worst %s   (goal <= 250 ms)\n",
                qPrintable(show(percentile(settledFine, 0.5))), qPrintable(show(percentile(settledFine, 1.0))));
    std::printf("pluck -> first settled reading (within 1 cent):   median %s, worst %s\n",
                qPrintable(show(percentile(settledCoarse, 0.5))),
                qPrintable(show(percentile(settledCoarse, 1.0))));
    std::printf(
        "jitter of the settled reading (std dev over 1 s): median %.4f cent, worst %.4f cent   (goal <= 0.05)\n",
        percentile(jitters, 0.5), percentile(jitters, 1.0));
    std::printf("GUI thread: %.1f us of CPU per reading (%zu readings, event loop included)\n",
                guiReadings ? guiCpu / double(guiReadings) * 1e6 : NAN, guiReadings);

    // --- the calls a window makes: wall time (what the user waits) and the GUI thread's own CPU
    // time (the call's work; the rest is the thread being displaced, e.g. by the libpulse thread,
    // which runs at real-time priority, as it wakes up for the request) ---
    const char *names[] = {"setTarget", "status", "sources", "stop", "start"};
    std::vector<double> wall[5], cpu[5];
    for (int i = 0; i < 100; ++i) {
        const auto timed = [&](int k, auto f) {
            const double c0 = threadCpuSeconds();
            const auto a = Clock::now();
            f();
            wall[k].push_back(ms(Clock::now() - a));
            cpu[k].push_back((threadCpuSeconds() - c0) * 1000);
        };
        timed(0, [&] { engine->setTarget(i % 2 ? "6thA" : "2ndE"); });
        timed(1, [&] { (void)engine->status(); });
        timed(2, [&] { (void)engine->sources(); });
        timed(3, [&] { engine->stop(); });
        timed(4, [&] { engine->start(QStringLiteral("guitar.monitor")); });
        pause(20);
    }
    engine->setTarget(QByteArray());
    std::printf("calls on the GUI thread (100 each; wall median / 99th percentile / max, own CPU max):\n");
    for (int k = 0; k < 5; ++k)
        std::printf("  %-10s %.3f / %.3f / %.3f ms, CPU %.3f ms\n", names[k], percentile(wall[k], 0.5),
                    percentile(wall[k], 0.99), percentile(wall[k], 1.0), percentile(cpu[k], 1.0));

    // --- CPU while listening ---
    waitListening(*capture);
    const auto measureCpu = [&](bool playing) {
        QProcess p;
        if (playing) {
            p.start(QStringLiteral("paplay"), {QStringLiteral("--device=guitar"), path});
            p.waitForStarted();
        }
        pause(500);
        const double cpu0 = processCpuSeconds();
        const auto threads0 = cpuByThread();
        const auto t0 = Clock::now();
        pause(cpuSeconds * 1000);
        const double cpu = processCpuSeconds() - cpu0;
        const double wall = ms(Clock::now() - t0) / 1000.0;
        std::string split;
        for (const auto &[name, seconds] : cpuByThread()) {
            const double used = seconds - (threads0.count(name) ? threads0.at(name) : 0.0);
            if (used > 0)
                split += " " + name + " " + QString::number(100.0 * used / wall, 'f', 2).toStdString() + " %";
        }
        std::printf("  %s:%s (by thread, in clock ticks)\n", playing ? "plucks" : "silence", split.c_str());
        if (playing) {
            p.kill();
            p.waitForFinished();
        }
        return 100.0 * cpu / wall;
    };
    const double busy = measureCpu(true);
    const double quiet = measureCpu(false);
    engine->stop();
    pause(300);
    const double off = measureCpu(false);
    std::printf("CPU of the process over %d s: listening to plucks %.2f %%, listening to silence %.2f %%, "
                "not listening %.2f %% of one core   (goal <= 3 %%)\n",
                cpuSeconds, busy, quiet, off);

    engine.reset();
    capture.reset();
    return 0;
}
