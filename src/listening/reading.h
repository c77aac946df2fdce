// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the listening engine hears, as the windows get it: one reading at a time, at most 30 a
// second.

#include <QMetaType>
#include <QString>

namespace tavrel {

struct Reading
{
    // False: nothing is heard that has a clear pitch (silence, noise, hum...). Then only
    // levelDb and inputSeconds mean something, and nothing else is to be shown.
    bool heard = false;

    double frequency = 0; // Hz, the string's fundamental
    QString note;         // the nearest equal-tempered note (A4 = 440 Hz): "E", "F#", ...
    int octave = 0;       // scientific octave: E2 is the 6th string
    double cents = 0;     // from that note, -50..+50
    int string = 0;       // 6..1 when that note is an open string of the standard tuning, else 0

    double levelDb = -120; // input level, dBFS
    double confidence = 0; // 0..1

    // Target mode: a string's reference tone is sounding.
    int targetString = 0;   // 6..1, or 0 with no target
    double targetCents = 0; // the sound against the target string's frequency
    // The note heard is the target string's: its nearest note is the reference's, in the same
    // octave (within kTargetZoneCents). Otherwise another string (or another octave) sounds,
    // and only the note heard, with its own cents, means something.
    bool onTarget = false;
    bool hasBeat = false; // the string is heard against the reference (only when onTarget)
    double beatHz = 0;    // string minus reference, Hz: positive when the string is sharp

    // How far from the target a note still counts as the target string's: half a semitone,
    // where the nearest note becomes another.
    static constexpr double kTargetZoneCents = 50.0;

    double inputSeconds = 0; // input time of the reading, since listening started

    // Why nothing is shown although a note may sound against the reference (what is left of
    // the reference could pull the reading, or the reference is still being looked for in the
    // input): one short sentence for the window; empty otherwise.
    QString withheld;
    // The string's phase against the note it is measured against (the target string's while
    // onTarget, else the nearest note), rad, -pi..pi, as a strobe shows it: it stands still in
    // tune and turns at the frequency difference, forwards when sharp.
    double phase = 0;
};

} // namespace tavrel

Q_DECLARE_METATYPE(tavrel::Reading)
