#pragma once
// The windows' look shared by all three: the icon and logo resources, and the fonts that stand in
// for the layouts' "MS Sans Serif" (metrically close sans faces first, so captions fit their
// places).

namespace tavrel {

// Once per run; later calls do nothing. Call before a window is built from its layout.
void installLook();

} // namespace tavrel
