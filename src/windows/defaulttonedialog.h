// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The default-tone dialog (TForm3): choose a tone family and save it as the default in the
// settings file.
//
// Controls (names from the layout defaulttonedialog.ui):
//   Acoustic, Electric, Piano  the family buttons under "Set Default Tone" (Label1); none is
//                              checked when the dialog comes up
//   OKDefault                  "OK": saves the chosen family and closes the dialog
//   CancelDefault              "Cancel": closes the dialog

#include "windows/ui_defaulttonedialog.h"

#include "platform/textfile.h"

#include <QWidget>

class TForm3 : public QWidget, public Ui::TForm3
{
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);

    void StartWindow(QObject *Sender);   // activation: unchecks the three family buttons
    void SetDefault(QObject *Sender);    // OKDefault: writes DefaultTone to the settings file, closes
    void SelectDefault(QObject *Sender); // a family button checked: DefaultTone becomes its letter
    void CloseWindow(QObject *Sender);   // CancelDefault: closes the dialog

private:
    tavrel::TextFile m_defaultFile; // the save's file object
};
