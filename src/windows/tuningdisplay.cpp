// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuningdisplay.h"

#include "look.h"

#include <QPalette>

#include <cmath>

namespace tavrel {

namespace {

// The first of the candidates with at least `least` contrast on the background; else black or
// white, whichever has more.
QColor firstReadable(std::initializer_list<QColor> candidates, const QColor &background, double least)
{
    for (const QColor &c : candidates)
        if (contrastRatio(c, background) >= least)
            return c;
    return contrastRatio(Qt::black, background) >= contrastRatio(Qt::white, background) ? QColor(Qt::black)
                                                                                        : QColor(Qt::white);
}

// A colour between a and b (0: a, 1: b).
QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

bool isInTune(double cents) { return std::abs(std::round(cents * 10.0) / 10.0) <= kInTuneCents; }

FaceColours FaceColours::of(const QPalette &palette)
{
    constexpr double kMarkContrast = 3.0; // for shapes that are no text
    FaceColours c;
    c.background = palette.color(QPalette::Active, QPalette::Window);
    const bool dark = c.background.lightnessF() < 0.5;
    c.text = firstReadable({palette.color(QPalette::Active, QPalette::WindowText)}, c.background,
                           ReadableContrast);
    c.faint = mix(c.background, c.text, 0.45);
    c.inTune = firstReadable({dark ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1a, 0x7f, 0x37)}, c.background,
                             kMarkContrast);
    c.offTune = firstReadable({dark ? QColor(0xff, 0x8a, 0x65) : QColor(0xb3, 0x26, 0x1e)}, c.background,
                              kMarkContrast);
    c.panel = mix(c.background, c.text, 0.06);
    return c;
}

} // namespace tavrel
