// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound input over PulseAudio: one record stream on the program's shared connection, mono, at
// 44.1 or 48 kHz (the source's own rate when it is one of them; otherwise the server resamples
// to 48 kHz), in fragments of about 20 ms, open only between start() and stop().
//
// The list of input sources (and which one is the default) is kept current by a subscription to
// the server's source and server events. Listening to the default source follows the default
// when it changes; a source chosen by name is listened to only. While the input cannot be had
// (no server, no source, the source removed, a server that stopped or does not answer) the status
// says so, and listening resumes by itself as soon as it can.
//
// No call waits for the server: each takes the connection's lock for a moment and returns.

#include "audiocapture.h"

#include <memory>

namespace tavrel {

class PulseConnection;

class PulseCapture : public AudioCapture
{
    Q_OBJECT

public:
    explicit PulseCapture(PulseConnection &connection, QObject *parent = nullptr);
    // Closes the input; must go before the connection does.
    ~PulseCapture() override;

    void setReceiver(CaptureReceiver *receiver) override;
    void start(const QString &sourceName = QString()) override;
    void stop() override;
    CaptureStatus status() const override;
    QList<InputSource> sources() const override;

    // How long the input may deliver nothing before the server counts as not answering, once
    // data has flowed; how long the first data may take once the input is open (a source woken
    // from idle takes up to a second and a half, a slow device more); and how long opening it
    // may take.
    static constexpr int kStallMs = 500;
    static constexpr int kFirstDataMs = 4000;
    static constexpr int kOpenMs = 1500;

private:
    void closeInput();
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel
