// SPDX-License-Identifier: GPL-3.0-or-later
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

// Qt cannot run without a window system: when no display can be opened it aborts the process
// (a core dump) and advises reinstalling. Made just before the application object, this object
// turns that into a plain message on stderr, that the program needs an X11 or Wayland desktop
// session, and exit status 1. Other messages Qt gives meanwhile are passed on once the
// application object stands (release(), or the end of this object's life).
class DesktopSessionCheck
{
public:
    DesktopSessionCheck();
    ~DesktopSessionCheck();
    DesktopSessionCheck(const DesktopSessionCheck &) = delete;
    DesktopSessionCheck &operator=(const DesktopSessionCheck &) = delete;

    void release();

private:
    bool m_active = true;
};

} // namespace tavrel
