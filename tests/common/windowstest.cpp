// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowstest.h"

#include "framework/activation.h"
#include "listening/listeningengine.h"
#include "windows/windowset.h"

#include <QApplication>
#include <QTest>

// Builds a fresh program around each test function and destroys it afterwards. The engine is made
// once per object and set again in each init(), while the sound requests and volume counts are
// cleared before the windows are built.
WindowsTest::WindowsTest(Begin begin, Listen listen)
    : m_begin(begin)
{
    if (listen == Listen::SilentInput)
        engine = std::make_unique<tavrel::ListeningEngine>(capture, QStringList());
}

WindowsTest::~WindowsTest()
{
    program.reset();
    setListeningEngine(nullptr);
}

void WindowsTest::init()
{
    sound.requests.clear();
    volume = CountingVolume();
    setListeningEngine(engine.get());
    program = std::make_unique<ProgramFixture>(sound, volume);
    // The file can be written only once the fixture has made its directory, and it must be there
    // before start().
    if (m_begin != Begin::Built)
        program->writeSettings("A\r\n");
    if (m_begin == Begin::Started)
        program->start();
}

void WindowsTest::cleanup()
{
    program.reset();
    setListeningEngine(nullptr);
}

QWidget *WindowsTest::lastFocused() { return tavrel::ActivationRule::instance().lastFocused(); }

void WindowsTest::clickInto(QWidget *window)
{
    window->activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), window, 2000);
}
