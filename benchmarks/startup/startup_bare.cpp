// The yardstick for the tuner's start-up: a bare Qt Widgets program that shows an empty main
// window of the tuner's size, prints the start-up mark when the show has returned, and quits.

#include "startupmark.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QMainWindow window;
    window.resize(353, 311);
    window.show();
    startupmark::print();

    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
