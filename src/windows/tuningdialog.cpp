// SPDX-License-Identifier: GPL-3.0-or-later
// The Tuning dialog's set-up and handlers; tuningdialog.h lists its controls.

#include "tuningdialog.h"

#include "accessibility.h"
#include "look.h"

#include "framework/placement.h"
#include "tuning/tuning.h"

#include <QApplication>
#include <QPushButton>

#include <cmath>

// Offers the tunings and an A4 field, and reports edits in two stages: previewed while the fields
// change, chosen after a valid OK. The list is filled in the order of Tuning::all(), so a row
// number doubles as an index into it; choose() and shownTuning() both rely on that. choose()
// raises m_filling while it sets the fields, which keeps its own changes from going out as
// previews.
TTuningDialog::TTuningDialog(QWidget *parent)
    : QDialog(parent)
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::ApplicationModal);
    tavrel::keepTextsReadable(this);
    for (const tavrel::tuning::Tuning &tuning : tavrel::tuning::Tuning::all()) {
        auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(QString::fromStdString(tuning.name),
                                                                       QString::fromStdString(tuning.noteNames())),
                                         TuningList);
        item->setData(Qt::UserRole, QString::fromStdString(tuning.id));
    }
    A4Field->setRange(tavrel::tuning::kLowestA4, tavrel::tuning::kHighestA4);
    A4Field->setSingleStep(tavrel::tuning::kA4Step);
    connect(ResetA4, &QPushButton::clicked, this, [this] { A4Field->setValue(tavrel::tuning::kConcertA4); });
    // Connected only after the list and the range are set, so building the dialog sends no
    // preview.
    connect(TuningList, &QListWidget::currentRowChanged, this, [this] {
        if (!m_filling)
            emit previewed(shownTuning(), A4Field->value());
    });
    connect(A4Field, &QDoubleSpinBox::valueChanged, this, [this](double a4) {
        // Rounded to one decimal: 441.26 becomes 4412.6, then 4413, then 441.3.
        if (!m_filling && tavrel::tuning::isOfferedA4(a4))
            emit previewed(shownTuning(), std::round(a4 * 10.0) / 10.0);
    });
    connect(Buttons, &QDialogButtonBox::accepted, this, &TTuningDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TTuningDialog::reject);
    tavrel::fitToScreen(this);
    tavrel::centreOnFirstShow(this);
}

void TTuningDialog::choose(const tavrel::tuning::Tuning &tuning, double a4)
{
    const auto &all = tavrel::tuning::Tuning::all();
    // The setters below emit their change signals inside the call, so the flag must stay up until
    // the last has returned.
    m_filling = true;
    for (int row = 0; row < int(all.size()); ++row)
        if (all[size_t(row)].id == tuning.id)
            TuningList->setCurrentRow(row);
    A4Field->setValue(a4);
    m_filling = false;
    TuningList->setFocus();
    // open() returns at once; the outcome arrives later through chosen() or rejected().
    open();
    raise();
    activateWindow();
}

void TTuningDialog::accept()
{
    // What the field shows must be the value it holds: a text that is no A4 of the range (empty,
    // 0, a number too high) is refused, and the field shows its last good value again.
    const QString text = A4Field->cleanText();
    bool number = false;
    const double typed = A4Field->locale().toDouble(text, &number);
    if (!number || !tavrel::tuning::isOfferedA4(typed)) {
        A4Field->setValue(A4Field->value());
        A4Field->setFocus();
        A4Field->selectAll();
        QApplication::beep();
        return;
    }
    A4Field->setValue(typed);
    // The base call hides the dialog first, so receivers of chosen() run with it already closed;
    // its fields can still be read.
    QDialog::accept();
    emit chosen(shownTuning(), std::round(A4Field->value() * 10.0) / 10.0);
}

const tavrel::tuning::Tuning *TTuningDialog::shownTuning() const
{
    const int row = TuningList->currentRow();
    const auto &all = tavrel::tuning::Tuning::all();
    // With no row selected (-1) the first tuning stands in, so the list must not be empty.
    return row >= 0 && row < int(all.size()) ? &all[size_t(row)] : &all.front();
}
