// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An output volume for tests of the windows' own logic: counts the reads the windows make (each
// run of the start-up activation reads the volume once) and records the writes.

#include "platform/outputvolume.h"

#include <QList>

class CountingVolume : public tavrel::OutputVolume
{
public:
    int reads = 0;
    std::optional<quint32> value;
    QList<quint32> writes;

    std::optional<quint32> read() override
    {
        ++reads;
        return value;
    }
    void write(quint32 v) override { writes << v; }
};
