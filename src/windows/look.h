// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The windows' look shared by all three: the icon and logo resources (the main window sets its
// icon and the logo button's picture from them in code), the fonts that stand in
// for the layouts' "MS Sans Serif" (metrically close sans faces first, so captions fit their
// places), and the frame of the two secondary windows.

class QIcon;
class QWidget;

namespace tavrel {

// Once per run; later calls do nothing. Call before a window is built from its layout. Installs
// the application's style: the platform's, with the menu bar's extension button drawn on demand.
void installLook();

// A picture of the program's resources, ":/tavrel/<name>.png" ("icon", "logo"), read as PNG
// without asking the image format plugins what the file is.
QIcon resourceIcon(const char *name);

// A fixed dialog frame: title bar with a close box only, no minimise or maximise box. Closing the
// window hides it and never ends the program.
void setDialogFrame(QWidget *window);

} // namespace tavrel
