// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An output volume that never has a value and ignores writes: for tests of windows whose subject
// is not the volume (the volume's own tests use the real sound server).

#include "platform/outputvolume.h"

class NoVolume : public tavrel::OutputVolume
{
public:
    std::optional<quint32> read() override { return std::nullopt; }
    void write(quint32) override {}
};
