// SPDX-License-Identifier: GPL-3.0-or-later
// The default-tone dialog's set-up and handlers; defaulttonedialog.h lists its controls.

#include "defaulttonedialog.h"

#include "accessibility.h"
#include "look.h"
#include "programstate.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/placement.h"

// Sets up the dialog and connects its controls to the handlers below. DefaultTone carries the
// choice between them: SelectDefault puts the checked family's letter there and SetDefault writes
// it to the settings file, while Cancel closes without writing. setupUi has to run before the
// lines that use the buttons, since it creates them.
TForm3::TForm3(QWidget *parent)
    : QWidget(parent)
    , m_defaultFile(SettingsFileName)
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    tavrel::setDialogFrame(this); // not modal
    tavrel::keepTextsReadable(this);
    tavrel::fitToScreen(this);
    OKDefault->setFocus();
    tavrel::centreOnFirstShow(this);
    tavrel::onClick(OKDefault, [this](QObject *s) { SetDefault(s); });
    tavrel::onClick(CancelDefault, [this](QObject *s) { CloseWindow(s); });
    for (QRadioButton *r : {Acoustic, Electric, Piano})
        tavrel::onChecked(r, [this](QObject *s) { SelectDefault(s); });
    tavrel::ActivationRule::instance().addWindow(this, [this](QObject *s) { StartWindow(s); });
}

void TForm3::StartWindow(QObject *)
{
    // Only the buttons are reset here; DefaultTone is not assigned.
    tavrel::uncheck(Acoustic);
    tavrel::uncheck(Electric);
    tavrel::uncheck(Piano);
}

void TForm3::SelectDefault(QObject *Sender)
{
    // With no letter for the sender, DefaultTone keeps its value.
    if (const char *letter = familyLetter(Sender, Acoustic, Electric, Piano))
        DefaultTone = letter;
}

void TForm3::SetDefault(QObject *)
{
    m_defaultFile.rewrite(DefaultTone);
    close();
}

void TForm3::CloseWindow(QObject *) { close(); }
