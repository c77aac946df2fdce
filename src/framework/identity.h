// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's names as the system sees them.

namespace tavrel {

// The application ID: the menu entry (<id>.desktop), the icon in the icon theme, the AppStream
// metainfo and the Wayland app_id all use it.
inline constexpr char kApplicationId[] = "org.tavrel.GuitarTuner";

// The program file's name. Under X11 it is also the window's WM_CLASS (instance and class), which
// the menu entry names in StartupWMClass.
inline constexpr char kProgramName[] = "tavrel-guitar-tuner";

} // namespace tavrel
