// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How the windows bind their handlers to controls. Every binding goes through dispatch(), and each
// gives the control the meaning the windows rely on:
//
//  - a push button's or speed button's handler runs on every click, by mouse, keyboard or an
//    assistive technology's press action;
//  - a radio button's handler runs only when the button turns from unchecked to checked, however
//    that happens (mouse, keyboard, a screen reader's toggle); unchecking runs nothing;
//  - a menu item's handler runs on every click and the menu item never changes its own check mark:
//    only code sets check marks.

#include <functional>

class QAbstractButton;
class QAction;
class QObject;
class QRadioButton;

namespace tavrel {

using SenderHandler = std::function<void(QObject *sender)>;

void onClick(QAbstractButton *button, SenderHandler handler);
void onChecked(QRadioButton *button, SenderHandler handler);
void onMenuClick(QAction *item, SenderHandler handler);

// Unchecks a radio button of an exclusive group without running any handler.
void uncheck(QRadioButton *button);

} // namespace tavrel
