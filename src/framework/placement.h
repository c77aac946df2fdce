// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window placement: a window placed in the screen centre is centred when it is first shown only;
// later showings keep the place where it last stood, also after the user moved it.
//
// Centring is within the screen's available area (without panels), and a window larger than
// that area keeps its top-left corner on it, so its title bar and menus can be reached.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace tavrel {

void centreOnFirstShow(QWidget *window);

// Where a frame of this size goes: centred in the area, its top-left corner kept on the area.
QPoint centredTopLeft(const QRect &area, const QSize &frame);

} // namespace tavrel
