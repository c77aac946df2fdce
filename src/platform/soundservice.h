// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sound service the windows send their two requests to. Implementations carry out:
//  1. play returns at once; the sound plays on by itself;
//  2. a played sound repeats without end until the next request;
//  3. a play replaces whatever sound is playing;
//  4. stop ends the playing sound; sent while nothing plays it does nothing.
//  5. a tone key ("6thA" ... "1stP") sounds its string in the tuning and at the pitch standard
//     set last (standard tuning at A4 = 440 Hz until set).

#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QByteArray>

namespace tavrel {

class SoundService
{
public:
    virtual ~SoundService() = default;

    // The play request: the sound of this name, looped, asynchronously. A name that finds no
    // sound (the empty name included) plays nothing and silences what was playing.
    virtual void play(const QByteArray &name) = 0;

    // The stop request (purge).
    virtual void stop() = 0;

    // The tuning and pitch standard the tone keys sound in from the next play on; the six tones
    // of `family` are made ready ahead. Plays nothing by itself.
    virtual void setTuning(const tuning::Tuning &tuning, double a4, tuning::Family family)
    {
        (void)tuning;
        (void)a4;
        (void)family;
    }
};

} // namespace tavrel
