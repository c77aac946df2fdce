// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private server, the connection and the sound service over it, and a recording of the sink:
// the pieces every sound test puts together.

#include "audiocheck.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "pulsetestserver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

struct SoundRig
{
    explicit SoundRig(PulseTestServer::Sink sink = PulseTestServer::Sink::NoRewinds)
        : server(sink)
    {
    }

    PulseTestServer server;
    std::unique_ptr<tavrel::PulseConnection> connection;
    std::unique_ptr<tavrel::PulseSound> sound;

    // Builds the connection and the sound service (after the server object, so they use it).
    void create(const QStringList &toneDirs)
    {
        connection = std::make_unique<tavrel::PulseConnection>();
        sound = std::make_unique<tavrel::PulseSound>(*connection, toneDirs);
    }
    void destroy()
    {
        sound.reset();
        connection.reset();
    }
    bool waitReady(int ms = 5000)
    {
        return QTest::qWaitFor([&] { return connection->isReady(); }, ms);
    }

    QString recordingPath() const { return server.runtimeDir() + QStringLiteral("/recording.wav"); }
    bool record() { return server.startRecording(recordingPath()); }
    // Frames recorded so far: read just before a request, the frame where the request can
    // first show in the recording.
    qint64 now() const { return server.recordedFrames(); }
    // Waits until the recording holds this many frames (the sink plays in real time).
    bool recordUntil(qint64 frames, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return server.recordedFrames() >= frames; }, timeoutMs);
    }
    audiocheck::Signal finish()
    {
        server.stopRecording();
        return audiocheck::readChannel(recordingPath());
    }
};

// Runs f and returns how long it took, in milliseconds.
template <typename F>
double timed(F &&f)
{
    QElapsedTimer timer;
    timer.start();
    f();
    return double(timer.nsecsElapsed()) / 1e6;
}
