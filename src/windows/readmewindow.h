// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The read-me window (TForm2): the program's notice in a read-only, scrollable box, and "Close".
//
// Controls (names from the layout readmewindow.ui):
//   Memo1      the notice, "Read Me Text"; scrolled with the mouse, takes no keyboard focus
//   CloseHelp  "Close": hides the window

#include "windows/ui_readmewindow.h"

#include <QWidget>

class TForm2 : public QWidget, public Ui::TForm2
{
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr);

    void CloseWindow(QObject *Sender); // CloseHelp: hides the window
};
