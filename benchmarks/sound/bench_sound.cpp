// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the sound service on a private headless PulseAudio server with a null sink.
//
// The sink's monitor is read in this process in 1 ms fragments; each fragment is stamped when it
// arrives, which is when the sink rendered it (a null sink renders, and hands to its monitor,
// ahead of its clock). So "request -> first sample on the sink" is the time from the call until
// the sink has rendered the first frame of the tone. Figures over 20 runs: median, min, max.
//
// The null sink rewinds by default, as a sound card's sink does (module-null-sink without
// norewinds): it renders ahead of its clock and rewinds to mix in what a client rewrites; its
// monitor hands each frame on as it is rendered, rewritten ones included. --norewinds loads the
// sink with norewinds=1 (as the tests do): nothing rendered is ever undone.
//
//   <build-dir>/bin/bench_sound [--norewinds]

#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "pulsetestserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <pulse/pulseaudio.h>
#include <sndfile.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kRuns = 20;

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Lets the event loop run (queued signals) for ms milliseconds.
void pause(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// The null sink's monitor, read into memory with each fragment's arrival time.
class MonitorReader
{
public:
    bool start()
    {
        m_loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "bench_sound monitor");
        pa_context_set_state_callback(
            m_context,
            [](pa_context *, void *l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(l), 0); },
            m_loop);
        pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (true) {
            const pa_context_state_t st = pa_context_get_state(m_context);
            if (st == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                pa_threaded_mainloop_unlock(m_loop);
                return false;
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        m_stream = pa_stream_new(m_context, "monitor", &spec, nullptr);
        pa_stream_set_read_callback(m_stream, &MonitorReader::onRead, this);
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                            uint32_t(pa_usec_to_bytes(PA_USEC_PER_MSEC, &spec))};
        pa_stream_connect_record(m_stream, "nullsink.monitor", &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(m_loop);
        pause(200);
        return true;
    }

    ~MonitorReader()
    {
        if (!m_loop)
            return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    long long frames()
    {
        std::lock_guard lock(m_mutex);
        return (long long)m_left.size();
    }

    // The first frame at or after `from` whose level is above (or, with below = true, the first
    // frame that starts a silence of 10 ms), and the time its fragment arrived. -1 if none yet.
    std::pair<long long, Clock::time_point> find(long long from, float above, bool below = false)
    {
        std::lock_guard lock(m_mutex);
        const auto threshold = int(above * 32768);
        long long quietSince = -1;
        for (long long i = std::max(0LL, from); i < (long long)m_left.size(); ++i) {
            const bool loud = std::abs(m_left[size_t(i)]) > threshold;
            if (!below && loud)
                return {i, arrivalOf(i)};
            if (below) {
                if (loud)
                    quietSince = -1;
                else if (quietSince < 0)
                    quietSince = i;
                if (quietSince >= 0 && i - quietSince >= kRate / 100)
                    return {quietSince, arrivalOf(quietSince)};
            }
        }
        return {-1, {}};
    }

private:
    Clock::time_point arrivalOf(long long frame) const
    {
        auto it = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), frame,
                                   [](long long f, const auto &a) { return f < a.first; });
        return it == m_arrivals.end() ? Clock::time_point{} : it->second;
    }

    static void onRead(pa_stream *s, size_t, void *userdata)
    {
        auto *self = static_cast<MonitorReader *>(userdata);
        const auto now = Clock::now();
        const void *data;
        size_t bytes;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard lock(self->m_mutex);
            const size_t frames = bytes / 4;
            const auto *samples = static_cast<const int16_t *>(data);
            for (size_t i = 0; i < frames; ++i)
                self->m_left.push_back(samples ? samples[2 * i] : 0);
            self->m_arrivals.emplace_back((long long)self->m_left.size(), now); // frames before this end
            pa_stream_drop(s);
        }
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    std::mutex m_mutex;
    std::vector<int16_t> m_left;
    std::vector<std::pair<long long, Clock::time_point>> m_arrivals;
};

struct Stats
{
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const
    {
        if (values.empty())
            return -1;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    }
    double worst() const { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
    void print(const char *what, const char *unit) const
    {
        if (values.empty()) {
            std::printf("  %-46s no data\n", what);
            return;
        }
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const double median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
        std::printf("  %-46s median %8.3f  min %8.3f  max %8.3f %s  (%zu runs)\n", what, median, v.front(),
                    v.back(), unit, v.size());
    }
};

bool writeSine(const QString &path, double frequency, double amplitude)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> data(2 * kRate);
    for (int i = 0; i < kRate; ++i)
        data[2 * size_t(i)] = data[2 * size_t(i) + 1] = float(
            amplitude * std::sin(2 * std::numbers::pi * frequency * i / kRate));
    sf_writef_float(f, data.data(), kRate);
    return sf_close(f) == 0;
}

double cpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool noRewinds = app.arguments().contains(QStringLiteral("--norewinds"));
    QTemporaryDir tones;
    // "soft" and "loud": two 1 s sines told apart by their level, for the replace figure.
    if (!writeSine(tones.filePath(QStringLiteral("soft.wav")), 220, 0.2)
        || !writeSine(tones.filePath(QStringLiteral("loud.wav")), 330, 0.6)) {
        std::fprintf(stderr, "cannot write test tones\n");
        return 1;
    }
    PulseTestServer server(noRewinds ? PulseTestServer::Sink::NoRewinds : PulseTestServer::Sink::Rewinding);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    QStringList dirs = tavrel::PulseSound::defaultToneDirs();
    dirs.prepend(tones.path());
    auto connection = std::make_unique<tavrel::PulseConnection>();
    auto sound = std::make_unique<tavrel::PulseSound>(*connection, dirs);
    for (int i = 0; i < 500 && !connection->isReady(); ++i)
        pause(10);
    auto monitorOwner = std::make_unique<MonitorReader>();
    MonitorReader &monitor = *monitorOwner;
    if (!connection->isReady() || !monitor.start()) {
        std::fprintf(stderr, "no connection to the test server\n");
        return 1;
    }

    std::printf("bench_sound: PulseSound on a private null sink, %d runs each\n", kRuns);
    std::printf("  sink: %s (%s)\n", qPrintable(server.sinkModule()),
                noRewinds ? "no rewinds" : "rewinds like a sound card's sink");
    Stats playWall, playFrames, stopWall, stopFrames, replaceWall, playCall, stopCall, replaceCall;

    sound->play("soft"); // decoded once, kept
    sound->play("loud");
    pause(300);
    sound->stop();
    pause(200);
    for (int run = 0; run < kRuns; ++run) {
        // play from silence
        long long at = monitor.frames();
        auto t0 = Clock::now();
        sound->play("soft");
        auto t1 = Clock::now();
        playCall.add(msSince(t0, t1) * 1000);
        pause(250);
        auto [onFrame, onTime] = monitor.find(at, 0.001f);
        if (onFrame >= 0) {
            playWall.add(msSince(t0, onTime));
            playFrames.add(double(onFrame - at) * 1000 / kRate);
        }
        // replace by the louder tone
        at = monitor.frames();
        t0 = Clock::now();
        sound->play("loud");
        t1 = Clock::now();
        replaceCall.add(msSince(t0, t1) * 1000);
        pause(250);
        auto [loudFrame, loudTime] = monitor.find(at, 0.3f);
        if (loudFrame >= 0)
            replaceWall.add(msSince(t0, loudTime));
        // stop
        at = monitor.frames();
        t0 = Clock::now();
        sound->stop();
        t1 = Clock::now();
        stopCall.add(msSince(t0, t1) * 1000);
        pause(250);
        auto [offFrame, offTime] = monitor.find(at, 0.0001f, true);
        if (offFrame >= 0) {
            stopWall.add(std::max(0.0, msSince(t0, offTime)));
            stopFrames.add(double(offFrame - at) * 1000 / kRate);
        }
    }
    std::printf("Latency (wall clock, until the sink has rendered it):\n");
    playWall.print("play request -> first sample on the sink", "ms");
    replaceWall.print("play (replace) -> the new tone on the sink", "ms");
    std::printf("  %-46s median %8.3f  worst %8.3f ms\n", "replace latency", replaceWall.median(),
                replaceWall.worst());
    std::printf("  %-46s median %+8.3f ms\n", "replace, slower than play from silence by",
                replaceWall.median() - playWall.median());
    stopWall.print("stop request -> silence on the sink", "ms");
    std::printf("Latency (sink frames rendered after the request):\n");
    playFrames.print("play request -> first sample", "ms");
    stopFrames.print("stop request -> silence", "ms");
    std::printf("Time on the calling (GUI) thread:\n");
    playCall.print("play() from silence", "us");
    replaceCall.print("play() replacing a tone", "us");
    stopCall.print("stop()", "us");

    // First use of a tone: decoding its file (one of the tuner's tones if they are built).
    const QString real = dirs.value(1) + QStringLiteral("/5thA.wav");
    const QByteArray firstName = QFileInfo::exists(real) ? QByteArray("5thA") : QByteArray();
    if (!firstName.isEmpty()) {
        const long long at = monitor.frames();
        const auto t0 = Clock::now();
        sound->play(firstName);
        const auto t1 = Clock::now();
        pause(400);
        auto [onFrame, onTime] = monitor.find(at, 0.00005f);
        std::printf("First play of a tone not yet decoded (5thA.wav, %.1f s):\n",
                    double(QFileInfo(real).size() - 44) / 4 / kRate);
        std::printf("  play() call %.3f us; request -> first sample on the sink %.3f ms\n", msSince(t0, t1) * 1000,
                    onFrame >= 0 ? msSince(t0, onTime) : -1.0);
        sound->stop();
        pause(200);
    }

    // CPU while a tone loops, with nothing else of ours running: the monitor reader is closed and
    // this thread sleeps.
    monitorOwner.reset();
    sound->play(firstName.isEmpty() ? QByteArray("soft") : firstName);
    pause(500);
    const double cpu0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = msSince(w0, Clock::now()) / 1000;
    sound->stop();
    std::printf("CPU of the process while a tone loops for %.1f s: %.3f s, %.2f %% of one core\n", wall, cpu,
                100 * cpu / wall);

    sound.reset();
    connection.reset();
    return 0;
}
