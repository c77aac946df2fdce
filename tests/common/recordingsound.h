// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A sound service that plays nothing and records the requests it receives, in order.

#include "platform/soundservice.h"

#include <QByteArrayList>

class RecordingSound : public tavrel::SoundService
{
public:
    // "play:<name>" or "stop", one entry per request.
    QByteArrayList requests;

    void play(const QByteArray &name) override { requests << "play:" + name; }
    void stop() override { requests << "stop"; }

    QByteArrayList take()
    {
        QByteArrayList r = requests;
        requests.clear();
        return r;
    }
};
