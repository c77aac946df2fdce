// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tuning and pitch standard the user chose, kept between runs with QSettings in a small file
// of their own: <config folder>/tavrel-guitar-tuner/tuning.conf ("[tuning]", "name=drop-d",
// "a4=440"). Never in the settings file KORV.df.
//
// Only a regular file of at most MaxFileSize bytes is read; a tuning we do not offer, an A4
// outside 415.0..466.0 Hz (or off its 0.1 Hz steps), a file that cannot be read or is no settings
// file reads as standard tuning at 440 Hz, each value on its own, silently.

#include "tuning/tuning.h"

#include <QString>

namespace tavrel {

struct TuningChoice
{
    const tuning::Tuning *tuning = &tuning::Tuning::standard(); // never null
    double a4 = tuning::kConcertA4;
};

namespace TuningChoiceStore {

inline constexpr qint64 MaxFileSize = 64 * 1024;

QString defaultPath();
TuningChoice read(const QString &path = defaultPath());
// Empty when the choice was written, else why not.
QString write(const TuningChoice &choice, const QString &path = defaultPath());

} // namespace TuningChoiceStore

} // namespace tavrel
