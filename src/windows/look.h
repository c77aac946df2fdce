#pragma once
// The windows' look shared by all three: the icon and logo resources, the fonts that stand in
// for the layouts' "MS Sans Serif" (metrically close sans faces first, so captions fit their
// places), and the frame of the two secondary windows.

class QWidget;

namespace tavrel {

// Once per run; later calls do nothing. Call before a window is built from its layout.
void installLook();

// A fixed dialog frame: title bar with a close box only, no minimise or maximise box. Closing the
// window hides it and never ends the program.
void setDialogFrame(QWidget *window);

} // namespace tavrel
