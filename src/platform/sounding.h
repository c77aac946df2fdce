// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the sound service is sounding, as it tells those who follow it (the listening engine):
// the tone asked for, the very loop it plays, and a count of the loop's starts.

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

} // namespace tavrel

Q_DECLARE_METATYPE(tavrel::Sounding)
