// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The system output volume of "device 0": the front-left and front-right volume of PulseAudio's
// default sink, on the program's one PulseAudio connection.
//
// read() never asks the server: the default sink's volume is kept current by a subscription to
// the server's sink and server events (another program's change arrives at once; a new default
// sink is followed), so it answers from memory at once. Nothing is known before the first answer
// of a server, or while there is no server or no sink. The constructor does not wait for that
// first answer: awaitFirstValue() tells when it has come (a healthy server answers within a few
// milliseconds), or when 500 ms have passed without one (a frozen server).
//
// write() never waits: the new volume is sent on the connection and read() reports it at once.
// Writes in quick succession are merged (at most one is on its way to the server; the latest
// value follows when it has been answered), so a frozen server receives them when it resumes.
// A write made while there is no connection is sent when one comes up.
//
// A mono sink shows its one channel as both levels; a write sets it to the mean of the two.
// Channels other than front-left and front-right keep their volume.
//
// changed() tells the owner's thread of every new value known: another program's change, a new
// default sink, our own write (at once, from write()), the first value. It tells nothing when the
// value becomes unknown (no server, no sink); when one is known again it is told if it differs
// from the last one told.
//
// The default sink's mute flag is followed the same way, apart from the volume: read() and
// changed() go on telling the volume while it is muted (the slider shows the volume, not
// silence). isMuted() answers from memory; mutedChanged() tells the owner's thread of each change
// of it, on the same terms as changed() (none told yet counts as not muted). When both change at
// once, they are told in the order that never shows a listener the new volume unmuted before it
// is: muting is told before the new volume, unmuting after it.

#include "outputvolume.h"

#include <QObject>

#include <memory>

namespace tavrel {

class PulseConnection;

class PulseVolume : public QObject, public OutputVolume
{
    Q_OBJECT

public:
    // Starts following the default sink on the connection; returns at once.
    explicit PulseVolume(PulseConnection &connection, QObject *parent = nullptr);
    ~PulseVolume() override;

    std::optional<quint32> read() override;
    void write(quint32 value) override;
    bool awaitFirstValue(QObject *context, std::function<void()> arrived) override;
    // The default sink is muted, as last known; false while nothing is known.
    bool isMuted() const;

    // The level mapping to and from PulseAudio's volume (65536 = full level, 100 %). It
    // round-trips exactly: fromServer(toServer(x)) == x for every level x.
    static quint32 toServer(quint16 level);
    static quint16 fromServer(quint32 volume);
    // The linear amplitude gain a value puts on what is played (full level: 1): the mean of the
    // left and right channels' gains, on PulseAudio's cubic volume curve (a level at 50 % gives
    // 0.125).
    static double linearGain(quint32 value);

signals:
    // The first value has come, or none will come soon; emitted once.
    void firstValueSettled();
    // The known value is now `value` (as read() reports it), and was another, or none, before.
    void changed(quint32 value);
    // The default sink is now muted (true) or not (false), as isMuted() reports it.
    void mutedChanged(bool muted);

private:
    void settleFirstValue();
    void tellChanged();

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel
