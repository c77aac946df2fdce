// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sound service over PulseAudio: plays a named tone file in an endless loop on one playback
// stream of the shared connection, and stops it.
//
// A name is a tone file's base name, never a path: the first of <dir>/<name>.wav, .flac, .ogg,
// .oga, .aiff, .aif, .au that decodes, over the tone folders in order, is the tone; so a
// recording of one's own in any format libsndfile reads may stand in for a tone. Each tone is
// decoded once, on a thread of its own, and kept (see tonefile.h for what a file may cost). A
// name that is empty, contains "/" or starts with "." finds nothing; a name that finds nothing
// silences the tone that was sounding.
//
// A tone key ("6thA") sounds its string in the tuning set last: in standard tuning at concert
// pitch its tone file, in any other a tone of the tuner's synthesiser at the string's frequency.
//
// No call waits for the server. While there is no server the latest request is kept and carried
// out once the connection comes up (a tone asked for then starts sounding then).
//
// What sounds is told to those who follow it (soundingChanged): every start of a loop, its
// replacement by another, a play of the same name again, and a stop, with the loop itself; and,
// apart, when its frames are heard (timingChanged), from the server's timing of the stream: asked
// for at each refill (about five times a second) and told when it moves by more than a few
// frames from what the last told one foretells.

#include "sounding.h"
#include "soundservice.h"

#include <QObject>
#include <QStringList>

#include <memory>

namespace tavrel {

class PulseConnection;

class PulseSound : public QObject, public SoundService
{
    Q_OBJECT

public:
    explicit PulseSound(PulseConnection &connection, QStringList toneDirs = defaultToneDirs());
    // Silences the tone and cancels decoding without waiting for it; must go before the
    // connection does.
    ~PulseSound() override;

    // <folder of the running program>/../share/tavrel-guitar-tuner: the same place in the build
    // tree and in an installed tree.
    static QStringList defaultToneDirs();

    // Returns at once; the tone replaces the sounding one a few milliseconds later with a short
    // cross-fade, written over what the server has queued. At first use of a name, what sounds
    // fades out at once and the tone fades in once its file is decoded.
    void play(const QByteArray &name) override;
    // Silences the sounding tone within milliseconds; nothing sounding, nothing happens.
    void stop() override;
    // In standard tuning at concert pitch the tone keys play the tone files; in any other tuning or
    // at any other pitch standard they play tones of our synthesiser, made on threads of their own
    // (the string asked for first) and kept. Returns at once.
    void setTuning(const tuning::Tuning &tuning, double a4, tuning::Family family) override;

    // What sounds now, as last told by soundingChanged.
    Sounding sounding() const;
    // When the stream's frames are heard, as last told by timingChanged.
    PlaybackTiming playbackTiming() const;

signals:
    // Emitted on this object's thread, queued: the server's thread never waits for a follower.
    void soundingChanged(const tavrel::Sounding &sounding);
    // Emitted on this object's thread, queued, in order with soundingChanged.
    void timingChanged(const tavrel::PlaybackTiming &timing);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel
