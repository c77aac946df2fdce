// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's one connection to the PulseAudio server, shared by the sound service and the
// output volume. It runs libpulse on a thread of its own, connects without blocking, and keeps
// reconnecting while there is no server, so a server that starts later is used. No libpulse type
// appears here: the users of the connection reach it through pulseconnection_p.h.

#include <QObject>

#include <memory>

namespace tavrel {

class PulseConnection : public QObject
{
    Q_OBJECT

public:
    // Starts the libpulse thread and begins connecting; returns at once.
    explicit PulseConnection(QObject *parent = nullptr);
    // Closes the connection (a sounding tone stops) and ends the libpulse thread. The sound
    // service and the output volume built on this connection must be destroyed first.
    ~PulseConnection() override;

    // Whether the connection to the server is up right now. Any thread.
    bool isReady() const;

signals:
    // The connection came up or went down. Delivered on the thread that owns this object (the
    // GUI thread), queued: by then isReady() may already tell a newer state.
    void readyChanged(bool ready);

private:
    friend class PulseSound;
    friend class PulseVolume;
    friend class PulseCapture;
    friend class PulseLock;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel
