// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading and setting a sink's volume from outside the program, with pactl: another program's
// view of the system volume. Levels are the program's 0..65535; raw values are PulseAudio's
// (65536 = 100 %).

#include "pulsetestserver.h"

#include <QList>
#include <QProcess>
#include <QRegularExpression>

namespace sinkvolume {

// Runs pactl against the test server (its environment is this process's); whether it succeeded.
inline bool pactl(const QStringList &arguments)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The level mapping, written out independently of the program's.
inline quint32 raw(quint32 level) { return quint32(qRound64(double(level) * 65536.0 / 65535.0)); }
inline quint32 level(quint32 raw)
{
    return quint32(qMin<qint64>(65535, qRound64(double(raw) * 65535.0 / 65536.0)));
}

// The raw volume of each channel in the sink's channel order; empty if pactl failed.
inline QList<quint32> rawChannels(const PulseTestServer &server, const QString &sink = PulseTestServer::sinkName())
{
    const QString out = server.pactl({QStringLiteral("get-sink-volume"), sink});
    QList<quint32> values;
    static const QRegularExpression channel(QStringLiteral("[\\w-]+: (\\d+) /"));
    for (auto it = channel.globalMatch(out); it.hasNext();)
        values << it.next().captured(1).toUInt();
    return values;
}

// The levels of the first two channels (left, right), or {} if not two channels.
inline QList<quint32> levels(const PulseTestServer &server, const QString &sink = PulseTestServer::sinkName())
{
    const QList<quint32> r = rawChannels(server, sink);
    QList<quint32> out;
    for (quint32 v : r)
        out << level(v);
    return out;
}

inline bool setRaw(const PulseTestServer &server, const QList<quint32> &rawValues,
                   const QString &sink = PulseTestServer::sinkName())
{
    QStringList args{QStringLiteral("set-sink-volume"), sink};
    for (quint32 v : rawValues)
        args << QString::number(v);
    Q_UNUSED(server);
    return pactl(args);
}

// Sets the left and right levels of a stereo sink.
inline bool setLevels(const PulseTestServer &server, quint32 left, quint32 right,
                      const QString &sink = PulseTestServer::sinkName())
{
    return setRaw(server, {raw(left), raw(right)}, sink);
}

} // namespace sinkvolume
