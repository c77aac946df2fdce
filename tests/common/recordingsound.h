// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A sound service that plays nothing and records the requests it receives, in order.

#include "platform/soundservice.h"

#include <QByteArrayList>

class RecordingSound : public tavrel::SoundService
{
public:
    // "play:<name>", "stop" or "tuning:<id> <A4> <family letter>", one entry per request.
    QByteArrayList requests;

    void play(const QByteArray &name) override { requests << "play:" + name; }
    void stop() override { requests << "stop"; }
    void setTuning(const tavrel::tuning::Tuning &tuning, double a4, tavrel::tuning::Family family) override
    {
        requests << "tuning:" + QByteArray::fromStdString(tuning.id) + ' ' + QByteArray::number(a4, 'f', 1) + ' '
                        + tavrel::tuning::familyLetter(family);
    }

    QByteArrayList take()
    {
        QByteArrayList r = requests;
        requests.clear();
        return r;
    }
};
