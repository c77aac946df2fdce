// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The system's output volume as one 32-bit value: the left channel's level in the low 16 bits
// and the right channel's in the high 16 bits, 0 (silence) to 65535 (full level) each.

#include <QtGlobal>

#include <functional>
#include <optional>

class QObject;

namespace tavrel {

class OutputVolume
{
public:
    virtual ~OutputVolume() = default;

    // The current value, or nothing when none can be had (no server, no device). Never blocks
    // the caller for more than a few milliseconds.
    virtual std::optional<quint32> read() = 0;

    // Sets both channels; failures are silent. Never blocks the caller.
    virtual void write(quint32 value) = 0;

    // Just after start the first value may still be on its way from the system. Then this calls
    // `arrived` once, on the thread of `context` (unless `context` is gone by then), when the
    // value has come or it is clear that none will come soon, and returns true. Otherwise it
    // calls nothing and returns false: read() already tells all there is to know.
    virtual bool awaitFirstValue(QObject *context, std::function<void()> arrived)
    {
        Q_UNUSED(context);
        Q_UNUSED(arrived);
        return false;
    }
};

inline quint16 leftLevel(quint32 value) { return quint16(value & 0xFFFFu); }
inline quint16 rightLevel(quint32 value) { return quint16(value >> 16); }
inline quint32 volumeValue(quint16 left, quint16 right) { return quint32(left) | (quint32(right) << 16); }

} // namespace tavrel
