// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An input that never brings a sample: for tests of the Listen window's looks and places, which
// need a listening engine but no sound.

#include "platform/audiocapture.h"

class SilentCapture : public tavrel::AudioCapture
{
public:
    void setReceiver(tavrel::CaptureReceiver *) override {}
    void start(const QString &) override {}
    void stop() override {}
    tavrel::CaptureStatus status() const override { return {}; }
    QList<tavrel::InputSource> sources() const override { return {}; }
};
