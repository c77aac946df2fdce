// SPDX-License-Identifier: GPL-3.0-or-later
// The read-me window's set-up and its one handler; readmewindow.h lists its controls.

#include "readmewindow.h"

#include "accessibility.h"
#include "look.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/placement.h"

// Builds the read-me window and wires its button. setupUi() creates CloseHelp, so it must run
// before the lines that colour, focus and connect it. A click then reaches CloseWindow(), which
// ignores the sender and calls close().
TForm2::TForm2(QWidget *parent)
    : QWidget(parent)
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    tavrel::setDialogFrame(this);
    tavrel::fitToScreen(this);
    tavrel::setTextColour(CloseHelp, QColor(0x80, 0x00, 0x00));
    CloseHelp->setFocus();
    tavrel::centreOnFirstShow(this);
    tavrel::onClick(CloseHelp, [this](QObject *s) { CloseWindow(s); });
    tavrel::ActivationRule::instance().addWindow(this);
}

void TForm2::CloseWindow(QObject *) { close(); }
