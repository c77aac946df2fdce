// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls.h"

#include "dispatch.h"

#include <QAbstractButton>
#include <QAction>
#include <QRadioButton>
#include <QSignalBlocker>

namespace tavrel {

void onClick(QAbstractButton *button, SenderHandler handler)
{
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [button, handler = std::move(handler)] { dispatch([&] { handler(button); }); });
}

void onChecked(QRadioButton *button, SenderHandler handler)
{
    QObject::connect(button, &QAbstractButton::toggled, button,
                     [button, handler = std::move(handler)](bool checked) {
                         if (checked)
                             dispatch([&] { handler(button); });
                     });
}

void onMenuClick(QAction *item, SenderHandler handler)
{
    QObject::connect(item, &QAction::triggered, item, [item, handler = std::move(handler)] {
        // Qt flips a checkable item's mark before it reports the click; put it back.
        if (item->isCheckable()) {
            const QSignalBlocker blocker(item);
            item->setChecked(!item->isChecked());
        }
        dispatch([&] { handler(item); });
    });
}

void uncheck(QRadioButton *button)
{
    if (!button->isChecked())
        return;
    // An exclusive group refuses to uncheck its checked button; take it out of the group for
    // the moment. The toggled(false) this sends runs no handler.
    const bool exclusive = button->autoExclusive();
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(exclusive);
}

} // namespace tavrel
