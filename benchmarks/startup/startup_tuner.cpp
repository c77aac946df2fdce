// SPDX-License-Identifier: GPL-3.0-or-later
// The tuner's main routine, step for step (same order, the real PulseAudio connection, sound
// service, volume, input and listening engine, the windows), with one addition: when showing the main window has
// returned (its first activation handler, BeginProgram, has run inside the show) it prints the
// start-up mark and quits; on the way it notes the time of each step (a clock read each).
// bench_startup runs it; it reads no arguments.

#include "framework/application.h"
#include "framework/fontwarmup.h"
#include "framework/identity.h"
#include "listening/listeningengine.h"
#include "platform/pulsecapture.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "windows/look.h"
#include "windows/windowset.h"

#include "startupmark.h"

#include <QApplication>
#include <QIcon>

#include <memory>

int main(int argc, char *argv[])
{
    startupmark::step("main");
    tavrel::FontWarmUp fonts;
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    startupmark::step("application");
    fonts.applicationMade();
    QApplication::setApplicationName(QString::fromLatin1(tavrel::kProgramName));
    QApplication::setDesktopFileName(QString::fromLatin1(tavrel::kApplicationId));
    QApplication::setWindowIcon(tavrel::resourceIcon("icon"));
    tavrel::setApplicationTitle(QStringLiteral("Tavrel Guitar Tuner"));

    tavrel::PulseConnection pulse;
    tavrel::PulseSound sound(pulse);
    tavrel::PulseVolume volume(pulse);
    std::unique_ptr<tavrel::PulseCapture> capture;
    std::unique_ptr<tavrel::ListeningEngine> listening;
    setListeningEngineMaker([&] {
        capture = std::make_unique<tavrel::PulseCapture>(pulse);
        listening = std::make_unique<tavrel::ListeningEngine>(*capture, tavrel::PulseSound::defaultToneDirs());
        listening->follow(sound);
        return listening.get();
    });
    startupmark::step("sound");

    fonts.wait();
    createWindows(sound, volume);
    startupmark::step("windows");

    showMainWindow();
    startupmark::print();

    // Quit from the first turn of the message loop, and end as the program does.
    // (With TAVREL_STARTUP_STAY set, it stays until bench_startup ends it.)
    if (qEnvironmentVariableIsEmpty("TAVREL_STARTUP_STAY"))
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    const int result = app.exec();

    destroyWindows();
    return result;
}
