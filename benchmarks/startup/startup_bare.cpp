// SPDX-License-Identifier: GPL-3.0-or-later
// The yardstick for the tuner's start-up: a bare Qt Widgets program that shows an empty main
// window of the tuner's size, prints the start-up mark when the show has returned, and quits.

#include "startupmark.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    startupmark::step("main");
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    startupmark::step("application");
    QMainWindow window;
    window.resize(353, 311);
    startupmark::step("windows");
    window.show();
    startupmark::print();

    // (With TAVREL_STARTUP_STAY set, it stays until bench_startup ends it.)
    if (qEnvironmentVariableIsEmpty("TAVREL_STARTUP_STAY"))
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
