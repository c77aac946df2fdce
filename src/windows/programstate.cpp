// SPDX-License-Identifier: GPL-3.0-or-later
#include "programstate.h"

#include "tuning/tonekey.h"
#include "tuning/tuning.h"

// Defines the values the windows share, their reset, and the mapping from a family control to its
// letter. The initialisers here and resetProgramState() state the same start values, so a change
// to one belongs in the other.
qint32 PlayFlag = 0;
QByteArray ToneKey;
QByteArray ToneFamily;
QByteArray DefaultTone;
const tavrel::tuning::Tuning *ChosenTuning = &tavrel::tuning::Tuning::standard();
double ChosenA4 = tavrel::tuning::kConcertA4;

void resetProgramState()
{
    PlayFlag = 0;
    ToneKey.clear();
    ToneFamily.clear();
    DefaultTone.clear();
    // Only the pointer moves; the tuning it pointed to is not freed.
    ChosenTuning = &tavrel::tuning::Tuning::standard();
    ChosenA4 = tavrel::tuning::kConcertA4;
}

const char *familyLetter(const QObject *Sender, const QObject *acoustic, const QObject *electric,
                         const QObject *piano)
{
    using tavrel::tuning::Family;
    if (Sender == acoustic)
        return tavrel::tuning::familyLetter(Family::Acoustic);
    if (Sender == electric)
        return tavrel::tuning::familyLetter(Family::Electric);
    if (Sender == piano)
        return tavrel::tuning::familyLetter(Family::Piano);
    return nullptr;
}
