// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the Listen window's face shares: when a string counts as in tune, and the colours the
// face's parts (centsgauge, strobeband, pitchhistory) draw with. Each part only paints what it is
// told; the window drives them from its readings and its frame clock, so none has a timer of its
// own.

#include <QColor>

class QPalette;

namespace tavrel {

// Within this many cents a string counts as in tune.
inline constexpr double kInTuneCents = 1.0;

// Whether a deviation lies in the in-tune zone, as the cents field shows it (one decimal).
bool isInTune(double cents);

// The face's colours for a palette. Texts keep at least ReadableContrast on the window's
// background; the marks (zone, needle, arrows, symbol) at least 3:1, so that each reads in light,
// dark and high-contrast palettes alike.
struct FaceColours
{
    QColor background; // the window's
    QColor text;       // scale labels, strobe stripes
    QColor faint;      // scale track, minor ticks, unlit arrows, the plot's grid
    QColor inTune;     // the zone, the needle and the symbol in tune
    QColor offTune;    // the needle and the lit arrow out of tune
    QColor panel;      // behind the strobe's stripes and the plot

    static FaceColours of(const QPalette &palette);
};

} // namespace tavrel
