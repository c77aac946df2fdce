// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Tuning dialog: the tuning the strings sound and are read in, and the pitch standard A4.
//
// Controls (names from the layout tuningdialog.ui):
//   TuningList   the tunings, each with its notes from the 6th string to the 1st ("Tuning")
//   A4Field      A4 in Hz, 415.0 to 466.0 in steps of 0.1, typed or stepped ("A4")
//   ResetA4      "440": A4 back to 440 Hz
//   Buttons      OK: the choice applies at once (chosen()) and the dialog closes; an A4 that is no
//                number of the range is refused: the field shows its last good value again and
//                the dialog stays. Cancel (or Escape, or the close box): nothing changes.

#include "windows/ui_tuningdialog.h"

#include <QDialog>

namespace tavrel::tuning {
struct Tuning;
} // namespace tavrel::tuning

class TTuningDialog : public QDialog, public Ui::TTuningDialog
{
    Q_OBJECT
public:
    explicit TTuningDialog(QWidget *parent = nullptr);

    // Shows the dialog over its parent with this choice in its fields.
    void choose(const tavrel::tuning::Tuning &tuning, double a4);

    void accept() override;

signals:
    void chosen(const tavrel::tuning::Tuning *tuning, double a4);
    // The tuning and A4 the fields show now, while the dialog is open (not yet chosen): their tones
    // can be made ready before OK.
    void previewed(const tavrel::tuning::Tuning *tuning, double a4);

private:
    const tavrel::tuning::Tuning *shownTuning() const;
    bool m_filling = false; // choose() fills the fields: nothing is previewed
};
