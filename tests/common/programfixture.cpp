// SPDX-License-Identifier: GPL-3.0-or-later
#include "programfixture.h"

#include "framework/activation.h"
#include "framework/application.h"
#include "framework/dispatch.h"

#include <QDir>
#include <QFile>
#include <QTest>

// Sets up the program in a temporary working directory and takes it down again. The directory is
// switched and the shared program state reset before the windows are built, and errors go to a
// list that takeErrors() hands over and empties. start() is a separate step, so a test can call
// writeSettings() first.
ProgramFixture::ProgramFixture(tavrel::SoundService &sound, tavrel::OutputVolume &volume)
{
    m_oldCwd = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    resetProgramState();
    tavrel::ActivationRule::instance().reset();
    tavrel::setApplicationTitle(QStringLiteral("Tavrel Guitar Tuner"));
    tavrel::setErrorDisplay([this](const QString &title, const QString &text) { errors << title + '|' + text; });
    createWindows(sound, volume);
}

ProgramFixture::~ProgramFixture()
{
    // The windows go first, while the error handler, which captures this object, is still
    // installed. The old directory is restored before m_dir's destructor removes the temporary
    // one.
    destroyWindows();
    tavrel::setErrorDisplay(nullptr);
    QDir::setCurrent(m_oldCwd);
}

void ProgramFixture::start()
{
    showMainWindow();
    // As in the program, the window system's own activation arrives before any user input.
    if (!QTest::qWaitForWindowActive(Form1))
        qWarning("the main window did not become active");
}

void ProgramFixture::writeSettings(const QByteArray &bytes)
{
    QFile f(m_dir.filePath(QString::fromLatin1(SettingsFileName)));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QByteArray ProgramFixture::readSettings() const
{
    QFile f(m_dir.filePath(QString::fromLatin1(SettingsFileName)));
    // A missing file and an empty one both give an empty array.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void ProgramFixture::removeSettings() { QFile::remove(m_dir.filePath(QString::fromLatin1(SettingsFileName))); }

QStringList ProgramFixture::takeErrors()
{
    QStringList e = errors;
    errors.clear();
    return e;
}
