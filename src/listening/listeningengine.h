// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listening engine: hears the input (an AudioCapture), finds the pitch on a thread of its
// own, and hands the windows readings, queued, at most 30 a second.
//
// Target mode: while a string's reference tone sounds, the engine measures against that string and
// tells the beat rate between the string and the reference. Following the sound service
// (follow()), the target is the tone key it sounds and the reference is the very loop it plays
// (synthesised tones included), so the engine knows sample for sample what reaches the microphone
// from the speakers; each start of the loop (the same tone played again included) makes the
// engine look for the loop afresh. From the sound service's playback timing and the capture's
// time of each block, the engine tells the analysis which loop sample the output was playing
// when each block's first sample was captured (Analyser::setLoopTiming). Not following one,
// setTarget(a tone name) sets the target and the engine decodes that tone file itself, on a thread
// of its own, once, and keeps it; until it is, the target is the string's frequency alone.
//
// Every call returns at once; none waits for the sound server, the analysis or a tone file.

#include "reading.h"

#include "platform/audiocapture.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "platform/sounding.h"
#include "tuning/tuning.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace tavrel {

class ListeningEngine : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxReadingsPerSecond = 30;

    // The tone folders are those the sound service plays from.
    explicit ListeningEngine(AudioCapture &capture, QStringList toneDirs = PulseSound::defaultToneDirs(),
                             QObject *parent = nullptr);
    // Stops listening and ends the analysis thread; must go before the capture does.
    ~ListeningEngine() override;

    // Opens the input (the default source, or the one of this name) and starts the readings.
    void start(const QString &sourceName = QString());
    // Closes the input; no reading follows.
    void stop();
    bool isListening() const;

    // The reference tone now sounding, by its tone name ("6thA" ... "1stP"); empty: none. Called
    // when the main window's tone starts, changes or stops.
    void setTarget(const QByteArray &toneKey);
    QByteArray target() const;

    // From now on the target and its reference are what `sound` sounds (it must outlive the
    // engine, or be followed no more once gone: the connection ends with it).
    void follow(PulseSound &sound);
    // From now on the output's gain is what `volume` tells (it must outlive the engine, or be
    // followed no more once gone): the value known now, and each change; 0 while the output is
    // muted, and the last volume known's gain again once it is not.
    void follow(PulseVolume &volume);
    // What the sound service sounds now (follow() passes each change on to this).
    void setSounding(const tavrel::Sounding &sounding);
    // When the sound service's frames are heard (follow() passes each change on to this).
    void setPlaybackTiming(const tavrel::PlaybackTiming &timing);
    // The output's volume changed, now a linear gain of `gain` on what is played (1: full level;
    // PulseVolume::linearGain()): the reference reaches the input that much louder or quieter.
    // Told once when known and again on every change; until then it is taken as unchanged.
    void setOutputGain(double gain);
    // The loop the analysis cancels (frames; 0: the frequency alone or no target) and the start
    // of it it was told of last (Sounding::starts): taken up within a reading's time while
    // listening, within a second otherwise.
    size_t referenceFrames() const;
    uint64_t referenceStarts() const;

    // The tuning whose strings the readings name and the target's frequency comes from, and the
    // pitch standard the notes and cents are read from (standard tuning at A4 = 440 Hz until set).
    // In any other than standard at 440 Hz the reference sounds from the synthesiser, not from a
    // tone file: the target is its frequency alone.
    void setTuning(const tuning::Tuning &tuning, double a4);

    CaptureStatus status() const;
    // Why there is no pitch analysis although the input may be open: the analysis module could
    // not be loaded (told by statusChanged); empty while all is well.
    QString analysisError() const;
    // The analysis module, when not the one installed with the program; before the first start.
    void setAnalyserModule(const QString &path);
    QList<InputSource> sources() const;

    // The string (6..1) a tone key ("6thA" ... "1stP") stands for; 0 for any other text.
    static int stringOfToneKey(const QByteArray &toneKey);

signals:
    void reading(const tavrel::Reading &reading);
    void statusChanged(const tavrel::CaptureStatus &status);
    void sourcesChanged();

private:
    void deliver();
    void setOutputVolume(quint32 value);
    void setOutputMuted(bool muted);
    void tellOutput(); // the gain of what is played, by the volume and mute flag known
    void setAnalysisError(const QString &why);

    struct Worker;
    AudioCapture &m_capture;
    std::unique_ptr<Worker> m_worker;
    QByteArray m_target;
    bool m_listening = false;
    QString m_analysisError;
    // The followed output's volume and mute flag, as told last.
    std::optional<quint32> m_outputVolume;
    bool m_outputMuted = false;
};

} // namespace tavrel
