// SPDX-License-Identifier: GPL-3.0-or-later
// Tavrel Guitar Tuner: the main routine.

#include "framework/application.h"
#include "framework/commandline.h"
#include "framework/fontwarmup.h"
#include "framework/identity.h"
#include "listening/listeningengine.h"
#include "platform/pulsecapture.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "windows/look.h"
#include "windows/windowset.h"

#include <QApplication>
#include <QIcon>

#include <memory>

int main(int argc, char *argv[])
{
    // --help and --version answer and end here, without a window or a display.
    if (const int status = tavrel::answerInfoOption(argc, argv); status >= 0)
        return status;

    // Otherwise the program reads no command line: only the program name reaches the application object.
    int qtArgc = argc > 0 ? 1 : 0;
    // The fonts take longer to make ready than anything else at start: that is done while the
    // application object, the sound service and the volume are made, and the windows wait for
    // it before their first text.
    tavrel::FontWarmUp fonts;
    // Without a desktop session: a plain message and status 1 instead of Qt's abort.
    tavrel::DesktopSessionCheck sessionCheck;
    QApplication app(qtArgc, argv);
    sessionCheck.release();
    fonts.applicationMade();
    QApplication::setApplicationName(QString::fromLatin1(tavrel::kProgramName)); // WM_CLASS under X11
    QApplication::setDesktopFileName(QString::fromLatin1(tavrel::kApplicationId));
    QApplication::setWindowIcon(tavrel::resourceIcon("icon"));
    tavrel::setApplicationTitle(QStringLiteral("Tavrel Guitar Tuner"));

    tavrel::PulseConnection pulse;
    tavrel::PulseSound sound(pulse);
    tavrel::PulseVolume volume(pulse);
    // The microphone's side: made when the Listen window is first opened; the input itself is
    // open only while that window is shown.
    std::unique_ptr<tavrel::PulseCapture> capture;
    std::unique_ptr<tavrel::ListeningEngine> listening;
    setListeningEngineMaker([&] {
        capture = std::make_unique<tavrel::PulseCapture>(pulse);
        listening = std::make_unique<tavrel::ListeningEngine>(*capture, tavrel::PulseSound::defaultToneDirs());
        listening->follow(sound);
        listening->follow(volume);
        return listening.get();
    });

    // The windows, in the order main window, read-me window, default-tone dialog; the first
    // becomes the main window. All start hidden.
    fonts.wait();
    createWindows(sound, volume);

    // Showing the main window activates it: its activation handler runs once, here, before the
    // message loop takes any input.
    showMainWindow();
    const int result = app.exec();

    destroyWindows();
    setListeningEngine(nullptr);
    return result;
}
