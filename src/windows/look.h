// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The windows' look shared by all three: the icon and logo resources (the main window sets its
// icon and the logo button's picture from them in code), the fonts that stand in
// for the layouts' "MS Sans Serif" (metrically close sans faces first, so captions fit their
// places), and the frame of the two secondary windows.

class QColor;
class QIcon;
class QWidget;

namespace tavrel {

// Once per run; later calls do nothing. Call before a window is built from its layout. Installs
// the application's style: the platform's, with the menu bar's extension button drawn on demand.
void installLook();

// A picture of the program's resources, ":/tavrel/<name>.png" ("icon", "logo"), read as PNG
// without asking the image format plugins what the file is.
QIcon resourceIcon(const char *name);

// The contrast ratio of two colours as WCAG 2 defines it: 1 (the same) to 21 (black on white).
double contrastRatio(const QColor &a, const QColor &b);

// The least contrast the windows' texts keep against what they are drawn on.
inline constexpr double ReadableContrast = 4.5;

// The layout's text colour for a widget and everything in it (labels, buttons, fields). Each kind
// of text keeps that colour where it reads on its background in the user's palette (window, field,
// or a button's face as the style paints it, shading and default-button highlight included; at
// least ReadableContrast); where it does not, as maroon on a dark palette, it takes the palette's
// own text colour for that background, or black or white, whichever reads better, when even that
// one does not. Follows later changes of the application's palette.
void setTextColour(QWidget *widget, const QColor &colour);

// The same for a widget that keeps the palette's own text colours where they read.
void keepTextsReadable(QWidget *widget);

// A fixed dialog frame: title bar with a close box only, no minimise or maximise box. Closing the
// window hides it and never ends the program.
void setDialogFrame(QWidget *window);

} // namespace tavrel
