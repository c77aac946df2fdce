// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window placement: a window placed in the screen centre, or beside another window, is placed so
// when it is first shown only; later showings keep the place where it last stood, also after the
// user moved it.
//
// Places are within the screen's available area (without panels), and a window larger than
// that area keeps its top-left corner on it, so its title bar and menus can be reached. On a
// screen too small for a window, fitToScreen() makes the whole window reachable.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace tavrel {

void centreOnFirstShow(QWidget *window);

// Where a frame of this size goes: centred in the area, its top-left corner kept on the area.
QPoint centredTopLeft(const QRect &area, const QSize &frame);

// The space left between a window and the one it is placed beside.
inline constexpr int BesideGap = 8;

// Where a frame of this size goes beside another window's frame without covering it: right of
// it, else left of it (tops aligned), else below it, else above it (left edges aligned), as far
// as the area allows. Where no side has room, it goes right of it as far as the area allows,
// covering it least there. Its top-left corner is always on the area.
QPoint besideTopLeft(const QRect &area, const QRect &other, const QSize &frame);

// Places the window beside `other` when it is first shown (centred when `other` is null or
// hidden).
void placeBesideOnFirstShow(QWidget *window, QWidget *other);

// On a screen whose available area is smaller than the window: a window that can be made smaller
// than its controls (its scroll bars then appear) is made to fit the area; any other window gets
// its controls inside a scroll area of the area's size, so each can be scrolled to. Controls keep
// their places, tab order and focus. Where the window fits, nothing changes.
void fitToScreen(QWidget *window);

} // namespace tavrel
