// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The pieces of a listening test: a private server with "guitar" sinks whose monitors serve as
// microphones, the connection, and per microphone a capture and an engine whose readings and
// states are kept with the time they arrived.

#include "listeningengine.h"
#include "pulsecapture.h"
#include "pulseconnection.h"
#include "pulsesound.h"
#include "pulsetestserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <memory>
#include <vector>

struct Mic
{
    QString sink;
    int module = -1;
    std::unique_ptr<tavrel::PulseCapture> capture;
    std::unique_ptr<tavrel::ListeningEngine> engine;
    QList<tavrel::Reading> readings;
    QList<qint64> arrivals; // ms on the rig's clock, one per reading
    QList<tavrel::CaptureStatus> statuses;

    QString source() const { return sink + QStringLiteral(".monitor"); }
    tavrel::CaptureStatus status() const { return capture->status(); }
    bool waitFor(tavrel::CaptureStatus::State state, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return capture->status().state == state; }, ms);
    }
    int heardCount() const
    {
        int n = 0;
        for (const auto &r : readings)
            n += r.heard;
        return n;
    }
};

struct ListenRig
{
    PulseTestServer server;
    std::unique_ptr<tavrel::PulseConnection> connection;
    std::vector<std::unique_ptr<Mic>> mics;
    QElapsedTimer clock;

    ListenRig() { clock.start(); }
    ~ListenRig()
    {
        mics.clear();
        connection.reset();
    }

    void connect() { connection = std::make_unique<tavrel::PulseConnection>(); }
    bool waitReady(int ms = 5000)
    {
        return QTest::qWaitFor([&] { return connection->isReady(); }, ms);
    }

    // A microphone: a capture and an engine (a null sink of this name, loaded unless told not to),
    // the engine knowing the tones of these folders.
    Mic &addMic(const QString &sink, int rate = 48000, bool loadSink = true,
                const QStringList &toneDirs = tavrel::PulseSound::defaultToneDirs())
    {
        auto mic = std::make_unique<Mic>();
        mic->sink = sink;
        if (loadSink)
            mic->module = server.loadNullSink(sink, rate);
        mic->capture = std::make_unique<tavrel::PulseCapture>(*connection);
        mic->engine = std::make_unique<tavrel::ListeningEngine>(*mic->capture, toneDirs);
        Mic *m = mic.get();
        QObject::connect(m->engine.get(), &tavrel::ListeningEngine::reading, [this, m](const tavrel::Reading &r) {
            m->readings.append(r);
            m->arrivals.append(clock.elapsed());
        });
        QObject::connect(m->engine.get(), &tavrel::ListeningEngine::statusChanged,
                         [m](const tavrel::CaptureStatus &s) { m->statuses.append(s); });
        mics.push_back(std::move(mic));
        return *m;
    }

    // Plays a sound file into a sink (paplay); the process ends when it has been played.
    std::unique_ptr<QProcess> play(const QString &sink, const QString &path)
    {
        auto p = std::make_unique<QProcess>();
        p->setStandardInputFile(QProcess::nullDevice());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, path});
        p->waitForStarted(5000);
        return p;
    }
    static bool waitPlayed(const std::vector<std::unique_ptr<QProcess>> &players, int ms)
    {
        return QTest::qWaitFor(
            [&] {
                for (const auto &p : players)
                    if (p->state() != QProcess::NotRunning)
                        return false;
                return true;
            },
            ms);
    }
};

// Runs f and returns how long it took, in milliseconds.
template <typename F>
double timedMs(F &&f)
{
    QElapsedTimer timer;
    timer.start();
    f();
    return double(timer.nsecsElapsed()) / 1e6;
}
