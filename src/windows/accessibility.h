// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What assistive technologies (screen readers over AT-SPI) see of the program's windows, beyond
// the names and descriptions the layouts give each control.
//
//  - A control whose layout sets the dynamic property "accessibleDecoration" (the bevels) is
//    plain blank space to a screen reader: no name, no text, nothing to stop at.
//  - A control whose layout sets "accessibleStatus" (the Listen window's announcements) is a
//    status bar named by what it says: each new announcement is a name change.
//  - The read-me window and the default-tone dialog are plain widgets with a dialog frame; they
//    are presented as dialogs named by their title, as a window manager shows them.

class QWidget;

namespace tavrel {

// Registers the presentation above with Qt's accessibility (once per run; later calls do
// nothing). Call it before the window is shown.
void installAccessibility();

} // namespace tavrel
