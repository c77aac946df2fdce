// Tavrel Guitar Tuner: the main routine.

#include "windows/mainwindow.h"
#include "windows/readmewindow.h"
#include "windows/defaulttonedialog.h"

#include "framework/activation.h"
#include "framework/application.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    // The program reads no command line: only the program name reaches the application object.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrel-guitar-tuner"));
    QApplication::setDesktopFileName(QStringLiteral("tavrel-guitar-tuner"));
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
