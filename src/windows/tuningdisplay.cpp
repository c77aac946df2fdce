// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuningdisplay.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tavrel {

namespace {

QColor inTuneColour(const QPalette &p)
{
    // Green that reads on light and dark backgrounds alike.
    return p.color(QPalette::Window).lightness() < 128 ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1b, 0x8a, 0x2f);
}

} // namespace

CentsMeter::CentsMeter(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(44);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CentsMeter::setCents(std::optional<double> cents)
{
    // Repainted only when the needle moves by a visible amount (a quarter pixel at this width).
    const double step = 100.0 / std::max(1, width()) / 4;
    if (cents.has_value() == m_cents.has_value() && (!cents || std::abs(*cents - *m_cents) < step))
        return;
    m_cents = cents;
    update();
}

void CentsMeter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    const int margin = 12;
    const double left = margin, right = width() - margin;
    const double baseline = height() - 16;
    auto xOf = [&](double cents) {
        return left + (std::clamp(cents, -50.0, 50.0) + 50.0) / 100.0 * (right - left);
    };

    // The in-tune zone.
    const double zoneLeft = xOf(-kInTuneCents), zoneRight = xOf(kInTuneCents);
    p.fillRect(QRectF(zoneLeft, 4, std::max(2.0, zoneRight - zoneLeft), baseline - 4), inTuneColour(pal));

    // Scale: ticks every 10 cents, labels at -50, 0, +50.
    p.setPen(pal.color(QPalette::WindowText));
    p.drawLine(QPointF(left, baseline), QPointF(right, baseline));
    QFont f = font();
    f.setPointSizeF(std::max(6.0, f.pointSizeF() * 0.85));
    p.setFont(f);
    for (int c = -50; c <= 50; c += 10) {
        const double x = xOf(c);
        p.drawLine(QPointF(x, baseline), QPointF(x, baseline - (c == 0 ? 12 : 6)));
        if (c % 50 == 0) {
            const QString label = c > 0 ? QStringLiteral("+%1").arg(c) : QString::number(c);
            p.drawText(QRectF(x - 20, baseline + 1, 40, 14), Qt::AlignHCenter | Qt::AlignTop, label);
        }
    }

    if (!m_cents)
        return;
    const double x = xOf(*m_cents);
    const bool inTune = std::abs(*m_cents) <= kInTuneCents;
    QPen needle(inTune ? inTuneColour(pal) : pal.color(QPalette::Highlight), 3);
    needle.setCapStyle(Qt::RoundCap);
    p.setPen(needle);
    p.drawLine(QPointF(x, baseline - 2), QPointF(x, 4));
}

StrobeBand::StrobeBand(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(28);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double StrobeBand::speedFor(double cents)
{
    return std::clamp(cents * kPixelsPerSecondPerCent, -kMaxPixelsPerSecond, kMaxPixelsPerSecond);
}

void StrobeBand::setCents(std::optional<double> cents)
{
    if (cents == m_cents)
        return;
    const auto state = [](std::optional<double> c) { return !c ? 0 : std::abs(*c) <= kInTuneCents ? 1 : 2; };
    m_colourStale = m_colourStale || state(cents) != state(m_cents);
    m_cents = cents;
    if (m_colourStale && !m_cents)
        update();
}

void StrobeBand::advance(double seconds)
{
    if (!m_cents)
        return;
    const long drawn = std::lround(m_phase);
    m_phase = std::fmod(m_phase + speedFor(*m_cents) * seconds, double(kStripePeriod));
    if (m_phase < 0)
        m_phase += kStripePeriod;
    if (std::lround(m_phase) != drawn || m_colourStale) // only when a stripe moves by a pixel
        update();
    m_colourStale = false;
}

void StrobeBand::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    const QRect r = rect();
    QColor stripe = pal.color(QPalette::Text);
    if (!m_cents)
        stripe = pal.color(QPalette::Disabled, QPalette::Text);
    else if (std::abs(*m_cents) <= kInTuneCents)
        stripe = inTuneColour(pal);
    // The stripes are drawn once, a period wider than the band, and each frame copies them at
    // the phase: one copy of opaque pixels is cheaper than filling the band and every stripe at
    // every refresh. Half of each period is stripe, its edges at whole pixels; a stripe starts
    // at -phase and every period after.
    const QColor base = pal.color(QPalette::Base);
    const qreal ratio = devicePixelRatioF();
    const QSize size(r.width() + kStripePeriod, r.height());
    if (m_stripes.deviceIndependentSize().toSize() != size || m_stripes.devicePixelRatio() != ratio
        || m_stripesColour != stripe || m_stripesBase != base) {
        m_stripes = QPixmap(size * ratio);
        m_stripes.setDevicePixelRatio(ratio);
        m_stripes.fill(base);
        QPainter s(&m_stripes);
        for (int x = 0; x < size.width(); x += kStripePeriod)
            s.fillRect(QRect(x, 0, kStripePeriod / 2, size.height()), stripe);
        m_stripesColour = stripe;
        m_stripesBase = base;
    }
    const int shift = kStripePeriod - int(std::lround(m_phase)) % kStripePeriod;
    p.drawPixmap(QPoint(r.left() - shift, r.top()), m_stripes);
    // The frame, a pixel wide.
    const QColor frame = pal.color(QPalette::Mid);
    p.fillRect(QRect(r.left(), r.top(), r.width(), 1), frame);
    p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), frame);
    p.fillRect(QRect(r.left(), r.top(), 1, r.height()), frame);
    p.fillRect(QRect(r.right(), r.top(), 1, r.height()), frame);
}

} // namespace tavrel
