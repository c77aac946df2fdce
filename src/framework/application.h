#pragma once
// The application object's part of the program: its title and its main window.

#include <QString>

class QWidget;

namespace tavrel {

// The application title: labels the program and captions the error box.
void setApplicationTitle(const QString &title);
QString applicationTitle();

// Makes a window the application's main window: closing it, by any means, ends the message loop
// after the current event; nothing is asked. Other windows of the program only hide when closed
// and never end the program.
void setMainWindow(QWidget *window);
QWidget *mainWindow();

} // namespace tavrel
