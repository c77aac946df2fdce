// SPDX-License-Identifier: GPL-3.0-or-later
// bench_tuningplay: in a tuning other than standard at 440 Hz, how long a play takes to sound on
// the sink of a private headless PulseAudio server when it follows the choice of the tuning by
// 0 ms to 2 s (the time the user spends between choosing in the Tuning dialog, where the tones
// start being made, and playing a string), and a play once the tones are made. Each run takes a
// pitch standard of its own, so no tone is made before its run.
//
//   <build-dir>/bin/bench_tuningplay [runs]

#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "pulsetestserver.h"
#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QCoreApplication>
#include <QThread>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;

void pause(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// The first frame at or after `from` louder than -60 dBFS in the recording; -1 if none.
long long firstSound(const QString &path, long long from)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!f)
        return -1;
    std::vector<float> x(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    for (long long i = from; i < info.frames; ++i)
        if (std::abs(x[size_t(i) * size_t(info.channels)]) > 0.001f)
            return i;
    return -1;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    PulseTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    tavrel::PulseConnection connection;
    tavrel::PulseSound sound(connection, {});
    for (int i = 0; i < 500 && !connection.isReady(); ++i)
        pause(10);
    const QString wav = server.runtimeDir() + QStringLiteral("/recording.wav");
    const tavrel::tuning::Tuning &dropD = *tavrel::tuning::Tuning::byId("drop-d");

    std::printf("bench_tuningplay: drop D, the 6th string, %d runs each; ms from play to sound (the recording\n"
                "lags the sink by up to 40 ms: what sounds within that reads as 0)\n",
                runs);
    std::printf("%-8s %-28s %8s %8s %8s\n", "tone", "play after the choice by", "median", "min", "max");
    double a4 = 441.0;
    for (const char *key : {"6thA", "6thP"})
        for (int dwell : {0, 250, 500, 1000, 2000, -1}) {
            const auto family = tavrel::tuning::parseToneKey(key)->family;
            std::vector<double> ms;
            for (int run = 0; run < runs; ++run, a4 += 0.1) {
                sound.stop();
                pause(100);
                if (!server.startRecording(wav))
                    return 1;
                sound.setTuning(dropD, a4, family);
                if (dwell < 0) { // the tones made: the string asked for once (made), then again
                    sound.play(key);
                    pause(3000);
                    sound.stop();
                    pause(300);
                } else {
                    pause(dwell);
                }
                const qint64 at = server.recordedFrames();
                sound.play(key);
                pause(dwell < 0 ? 500 : 2500);
                server.stopRecording();
                const long long on = firstSound(wav, at);
                if (on >= 0)
                    ms.push_back(double(on - at) * 1000.0 / kRate);
            }
            const char *what = dwell < 0 ? "made before (cached)" : nullptr;
            char label[64];
            if (!what)
                std::snprintf(label, sizeof label, "%d ms", dwell);
            std::printf("%-8s %-28s %8.1f %8.1f %8.1f\n", key, what ? what : label, median(ms),
                        ms.empty() ? -1 : *std::min_element(ms.begin(), ms.end()),
                        ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()));
        }
    return 0;
}
