// Tavrel Guitar Tuner: the main routine.

#include "Pelmora.h"
#include "Unit2.h"
#include "Unit3.h"

#include "activation.h"
#include "application.h"
#include "commandline.h"
#include "identity.h"
#include "pulseconnection.h"
#include "pulsesound.h"
#include "pulsevolume.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    // --help and --version answer and end here, without a window or a display.
    if (const int status = tavrel::answerInfoOption(argc, argv); status >= 0)
        return status;

    // Otherwise the program reads no command line: only the program name reaches the application object.
    int qtArgc = argc > 0 ? 1 : 0;
    // Without a desktop session: a plain message and status 1 instead of Qt's abort.
    tavrel::DesktopSessionCheck sessionCheck;
    QApplication app(qtArgc, argv);
    sessionCheck.release();
    QApplication::setApplicationName(QString::fromLatin1(tavrel::kProgramName)); // WM_CLASS under X11
    QApplication::setDesktopFileName(QString::fromLatin1(tavrel::kApplicationId));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tavrel/icon.png")));
    tavrel::setApplicationTitle(QStringLiteral("Tavrel Guitar Tuner"));

    tavrel::PulseConnection pulse;
    tavrel::PulseSound sound(pulse);
    tavrel::PulseVolume volume(pulse);

    // The windows, in this order; the first becomes the main window. All start hidden.
    Form1 = new TForm1(sound, volume);
    tavrel::setMainWindow(Form1);
    Form2 = new TForm2;
    Form3 = new TForm3;

    // Showing the main window activates it: its activation handler runs once, here, before the
    // message loop takes any input.
    tavrel::ActivationRule::instance().show(Form1);
    const int result = app.exec();

    delete Form3;
    delete Form2;
    delete Form1;
    return result;
}
