// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the windows share for the whole run: the program-wide values and the settings file's name.
// The windows themselves belong to the window set (windowset.h), above them.

#include <QByteArray>

class QObject;

namespace tavrel::tuning {
struct Tuning;
} // namespace tavrel::tuning

// The program-wide values. The strings start empty and the flag 0; all live for the whole run.
extern qint32 PlayFlag;        // 0 before the first string click, then 1 ("Stop") or -1 ("Repeat")
extern QByteArray ToneKey;     // the name of the tone to play, e.g. "6thA"
extern QByteArray ToneFamily;  // "A", "E" or "P" when valid; any text read from the settings file
extern QByteArray DefaultTone; // the last tone line read, or the letter last chosen in the dialog
// The tuning and pitch standard (A4 in Hz) the strings sound and are read in: standard tuning at
// 440 Hz until the user chooses another (the Tuning dialog), kept in the user's configuration.
extern const tavrel::tuning::Tuning *ChosenTuning; // one of tuning::Tuning::all(), never null
extern double ChosenA4;

// The settings file holding the default tone family, looked up in the working directory at each
// access.
inline constexpr char SettingsFileName[] = "KORV.df";

// Brings the program-wide values back to their start values (a new run, for tests).
void resetProgramState();

// The family letter "A", "E" or "P" of whichever of the three family controls (Acoustic,
// Electric, Piano) Sender is; null when it is none of them.
const char *familyLetter(const QObject *Sender, const QObject *acoustic, const QObject *electric,
                         const QObject *piano);
