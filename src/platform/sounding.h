// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the sound service is sounding, as it tells those who follow it (the listening engine):
// the tone asked for, the very loop it plays, and a count of the loop's starts; and, apart, when
// the frames of the playback stream are heard.

#include "monotonic.h"
#include "tonefile.h"

#include <QByteArray>
#include <QMetaType>

#include <cstdint>

namespace tavrel {

struct Sounding
{
    // The name asked for last (a tone key, or a tone file's base name); empty once stopped.
    QByteArray key;
    // The loop that sounds from `startFrame` on, at kToneRate (a synthesised tone included);
    // null while nothing sounds: stopped, the tone still being decoded, or no tone found.
    TonePtr tone;
    // Counts every start of a loop: a play, a play of the same name again (the loop starts over),
    // a replacement, a stop. Two values with the same count tell of the same start.
    std::uint64_t starts = 0;
    // Where the loop starts in the playback stream's timeline, in frames written to it.
    std::uint64_t startFrame = 0;
};

// When the playback stream's frames are heard, as the sound server's timing tells: frame `frame`
// of the timeline `Sounding::startFrame` counts in (frames written to the stream, over every
// stream the service has had: it never starts over) leaves the sink at monotonic time `atNs`
// (monotonic.h), and the timeline advances at kToneRate frames a second (the stream's rate: the
// loop's own, one stream frame per loop sample). "Leaves the sink": what the server queues for
// the stream, the sink's buffer (a sound card's own, as its driver tells it) and the server's
// resampling are included; what the speaker and the air add is not. Known only while the stream plays; told
// again as the server tells more (its clock and ours drift apart), and unknown once the sound
// stops or its stream goes.
struct PlaybackTiming
{
    bool known = false;
    std::int64_t atNs = 0;
    double frame = 0;

    // The frame heard at monotonic time `ns`.
    double frameAt(std::int64_t ns) const { return frame + double(ns - atNs) * (double(kToneRate) / 1e9); }
};

} // namespace tavrel

Q_DECLARE_METATYPE(tavrel::Sounding)
Q_DECLARE_METATYPE(tavrel::PlaybackTiming)
