// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program as the main routine builds it (title, the three windows in order, the main window
// shown and activated), over a given sound service and output volume, in a fresh temporary
// working directory. Error boxes are recorded instead of shown.

#include "windows/defaulttonedialog.h"
#include "windows/mainwindow.h"
#include "windows/programstate.h"
#include "windows/readmewindow.h"
#include "windows/windowset.h"

#include <QStringList>
#include <QTemporaryDir>

namespace tavrel {
class SoundService;
class OutputVolume;
} // namespace tavrel

class ProgramFixture
{
public:
    ProgramFixture(tavrel::SoundService &sound, tavrel::OutputVolume &volume);
    ~ProgramFixture();

    // Writes KORV.df in the working directory with these bytes.
    void writeSettings(const QByteArray &bytes);
    QByteArray readSettings() const;
    void removeSettings();

    // Shows the main window as the main routine does (activation runs inside).
    void start();

    // The error boxes shown so far ("title|text" each), and clears them.
    QStringList takeErrors();
    QStringList errors;

    QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_oldCwd;
};
