// SPDX-License-Identifier: GPL-3.0-or-later
#include "centsgauge.h"

#include "tuningdisplay.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel {

namespace {

// Draws the gauge in two layers: a cached pixmap with the scale, and over it the arrows, the
// needle and the hub. placeScale works out the pivot, radius and label size from which the rest is
// measured, and marks the pixmap stale. setCents stores the needle and state and asks for as small
// a repaint as the change allows; paintEvent records the angle it drew in m_drawnAngle, which the
// next setCents compares with.
constexpr double kDegrees = std::numbers::pi / 180.0;

QString labelText(int cents) { return cents > 0 ? QStringLiteral("+%1").arg(cents) : QString::number(cents); }

} // namespace

CentsGauge::CentsGauge(QWidget *parent)
    : QWidget(parent)
{
    // Qt then does not clear the background first, so paintEvent must cover the whole widget; the
    // scale pixmap, filled edge to edge, does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Linear up to the ends: 25 cents gives 27.5 degrees, and 80 cents gives the same 55 as 50 does.
double CentsGauge::angleFor(double cents) { return std::clamp(cents, -50.0, 50.0) / 50.0 * kHalfSweepDegrees; }

void CentsGauge::setCents(std::optional<double> needle, std::optional<double> reading)
{
    State state = State::Silent;
    if (reading)
        state = isInTune(*reading) ? State::InTune : *reading < 0 ? State::Flat : State::Sharp;
    if (!needle)
        state = State::Silent;
    // The needle's presence is compared as well, because a needle without a reading is Silent too
    // and the state alone would not show it coming or going.
    const bool stateChanged = state != m_state || needle.has_value() != m_needle.has_value();
    m_needle = needle;
    m_state = state;
    // Repainted when the needle's tip moves by a quarter of a pixel (only where the needle was
    // and goes) or the state changes (all of it: the arrows and the hub too).
    const double angle = needle ? angleFor(*needle) : 0.0;
    // The angle is compared with the one last painted, not last set, so moves too small to paint
    // add up until they show. At a radius of 100 pixels the threshold is about 0.14 degrees, or
    // 0.13 cents.
    if (stateChanged)
        update();
    else if (std::abs(angle - m_drawnAngle) * kDegrees * m_radius >= 0.25)
        update(needleBounds(m_drawnAngle).united(needleBounds(angle)).toAlignedRect());
}

// What the needle at this angle covers, its hub included.
QRectF CentsGauge::needleBounds(double degrees) const
{
    // The 0.97 is the needle's length in paintEvent; the two must agree, or a moving needle leaves
    // traces.
    const double a = degrees * kDegrees, r = m_radius * 0.97;
    const QPointF tip(m_pivot.x() + r * std::sin(a), m_pivot.y() - r * std::cos(a));
    // The needle's full pen width, by the same formula as in paintEvent, and 2 pixels more for the
    // round cap and the smoothed edges.
    const double margin = std::max(2.0, m_radius * 0.022) + 2;
    return QRectF(m_pivot, tip).normalized().united(hubRect()).adjusted(-margin, -margin, margin, margin);
}

QPointF CentsGauge::onArc(double cents, double r) const
{
    // The angle counts from upright, so the sine goes sideways and the cosine up, subtracted
    // because y grows downwards. With r = 100, +50 cents lies about 82 right of the pivot and 57
    // above it.
    const double a = angleFor(cents) * kDegrees;
    return {m_pivot.x() + r * std::sin(a), m_pivot.y() - r * std::cos(a)};
}

// The arc as large as the widget allows with its labels inside it: the end labels ("+50") sit
// beyond the arc's ends, the middle one above its top.
void CentsGauge::placeScale()
{
    const double w = width(), h = height();
    // A 400 x 220 widget gives min(18, 16.5), so labels of 16.5 pixels, rounded when the font is
    // set.
    m_labelPixels = std::clamp(std::min(w * 0.045, h * 0.075), 12.0, 44.0);
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(int(std::lround(m_labelPixels)));
    const QFontMetricsF fm(f);
    const double label = fm.horizontalAdvance(labelText(-50));
    const double margin = std::max(4.0, m_labelPixels * 0.4);
    const double beyond = m_labelPixels * 0.5 + fm.height() * 0.5; // label centre past the arc
    const double s = std::sin(kHalfSweepDegrees * kDegrees);
    // An end label's centre lies (radius + beyond) * s to the side of the pivot. Half a label and
    // the margin must still fit outside it, and solving for the radius gives this.
    const double byWidth = (w / 2 - margin - label / 2) / s - beyond;
    const double below = 0.16; // the hub and the arrows, as a share of the radius
    // From top to bottom the height holds a margin, half a label, the gap to the arc, the radius,
    // its 0.16 share below the pivot and another margin.
    const double byHeight = (h - 2 * margin - beyond - fm.height() / 2) / (1 + below);
    // In a tiny widget both limits can fall below zero; the floor keeps the radius positive.
    m_radius = std::max(10.0, std::min(byWidth, byHeight));
    const double used = m_radius * (1 + below) + beyond + fm.height() / 2;
    // The height left over is split evenly above and below, and the pivot sits one radius under
    // the arc's top.
    m_pivot = QPointF(w / 2, (h - used) / 2 + beyond + fm.height() / 2 + m_radius);
    // Needed besides the size test in paintEvent, since a new font or palette leaves the size as
    // it was.
    m_scaleStale = true;
}

QRectF CentsGauge::labelRect(int cents) const
{
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(int(std::lround(m_labelPixels)));
    const QFontMetricsF fm(f);
    const QString text = labelText(cents);
    // The same distance past the arc as "beyond" in placeScale, which reserved the room; change
    // both together.
    const QPointF c = onArc(cents, m_radius + m_labelPixels * 0.5 + fm.height() * 0.5);
    const QSizeF size(fm.horizontalAdvance(text), fm.height());
    return QRectF(c - QPointF(size.width() / 2, size.height() / 2), size);
}

QRectF CentsGauge::hubRect() const
{
    const double r = m_radius * 0.1;
    return QRectF(m_pivot - QPointF(r, r), QSizeF(2 * r, 2 * r));
}

QRectF CentsGauge::arrowRect(State side) const
{
    const double size = m_radius * 0.16;
    const double x = m_pivot.x() + (side == State::Flat ? -1 : 1) * m_radius * 0.62;
    return QRectF(x - size / 2, m_pivot.y() - size / 2 - m_radius * 0.04, size, size);
}

void CentsGauge::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeScale();
}

void CentsGauge::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The colours are baked into the pixmap, so a palette change has to make it stale too,
    // although nothing moves.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        placeScale();
        update();
    }
}

void CentsGauge::drawScale(QPainter &p) const
{
    const FaceColours c = FaceColours::of(palette());
    p.fillRect(rect(), c.background);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = m_radius;

    // The in-tune zone, at least a few pixels wide however small the widget.
    const double zoneDegrees = std::max(angleFor(kInTuneCents), 2.5 / std::max(r, 1.0) / kDegrees);
    QPainterPath zone;
    const QRectF outer(m_pivot - QPointF(r * 1.02, r * 1.02), QSizeF(r * 2.04, r * 2.04));
    const QRectF inner(m_pivot - QPointF(r * 0.78, r * 0.78), QSizeF(r * 1.56, r * 1.56));
    // Qt counts these angles anticlockwise from three o'clock, so 90 is upright. The path follows
    // the outer edge from right to left and the inner one back, which closes a band rather than a
    // wedge.
    zone.arcMoveTo(outer, 90 - zoneDegrees);
    zone.arcTo(outer, 90 - zoneDegrees, 2 * zoneDegrees);
    zone.arcTo(inner, 90 + zoneDegrees, -2 * zoneDegrees);
    zone.closeSubpath();
    p.fillPath(zone, c.inTune);

    // The track and the ticks: every 5 cents, longer every 25, longest at 0.
    QPen track(c.faint, std::max(1.5, r * 0.012), Qt::SolidLine, Qt::FlatCap);
    p.setPen(track);
    const QRectF arc(m_pivot - QPointF(r, r), QSizeF(2 * r, 2 * r));
    // drawArc takes sixteenths of a degree: it starts at 35 * 16 = 560 and spans 110 * 16 = 1760.
    p.drawArc(arc, int((90 - kHalfSweepDegrees) * 16), int(2 * kHalfSweepDegrees * 16));
    for (int cents = -50; cents <= 50; cents += 5) {
        const bool major = cents % 25 == 0;
        QPen tick(major ? c.text : c.faint, std::max(1.0, r * (major ? 0.012 : 0.008)), Qt::SolidLine,
                  Qt::FlatCap);
        p.setPen(tick);
        const double length = cents == 0 ? 0.14 : major ? 0.1 : 0.05;
        // Ticks run inwards from the arc, clear of the labels outside it: with r = 100 they are 14
        // long at 0, 10 at 25 and 5 at 5 cents.
        p.drawLine(onArc(cents, r), onArc(cents, r * (1 - length)));
    }

    QFont f = font();
    f.setBold(true);
    f.setPixelSize(int(std::lround(m_labelPixels)));
    p.setFont(f);
    p.setPen(c.text);
    for (int cents : kLabelledCents)
        p.drawText(labelRect(cents), Qt::AlignCenter, labelText(cents));
}

void CentsGauge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const qreal ratio = devicePixelRatioF();
    // The pixmap is kept in device pixels, so a change of the screen's scale factor also calls for
    // a new one, or the scale would look blurred.
    if (m_scaleStale || m_scale.size() != size() * ratio || m_scale.devicePixelRatio() != ratio) {
        m_scale = QPixmap(size() * ratio);
        m_scale.setDevicePixelRatio(ratio);
        QPainter s(&m_scale);
        drawScale(s);
        m_scaleStale = false;
    }
    p.drawPixmap(0, 0, m_scale);
    p.setRenderHint(QPainter::Antialiasing);
    const FaceColours c = FaceColours::of(palette());
    const double r = m_radius;

    // The arrows: the side to turn towards is lit (filled), the other drawn in outline.
    for (State side : {State::Flat, State::Sharp}) {
        const QRectF box = arrowRect(side);
        QPainterPath arrow;
        if (side == State::Flat) { // points up the scale: tune up
            arrow.moveTo(box.left(), box.top());
            arrow.lineTo(box.right(), box.center().y());
            arrow.lineTo(box.left(), box.bottom());
        } else {
            arrow.moveTo(box.right(), box.top());
            arrow.lineTo(box.left(), box.center().y());
            arrow.lineTo(box.right(), box.bottom());
        }
        arrow.closeSubpath();
        // Silent and InTune match neither side, so both arrows are then outlines.
        if (m_state == side) {
            p.fillPath(arrow, c.offTune);
        } else {
            p.setPen(QPen(c.faint, std::max(1.0, r * 0.01)));
            p.setBrush(Qt::NoBrush);
            p.drawPath(arrow);
        }
    }

    const QRectF hub = hubRect();
    if (!m_needle) {
        // The same 0 that setCents assumes for a missing needle, so repeated calls with nothing
        // heard ask for no repaint.
        m_drawnAngle = 0;
        p.setPen(QPen(c.faint, std::max(1.0, r * 0.012)));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(hub);
        return;
    }
    const bool inTune = m_state == State::InTune;
    const QColor colour = inTune ? c.inTune : c.offTune;
    m_drawnAngle = angleFor(*m_needle);
    QPen needle(colour, std::max(2.0, r * 0.022), Qt::SolidLine, Qt::RoundCap);
    p.setPen(needle);
    // Starts at the hub's edge, which keeps the line out of the ring.
    p.drawLine(onArc(*m_needle, hub.width() / 2), onArc(*m_needle, r * 0.97));

    // The hub: a ring out of tune, a filled disc with a check mark in tune.
    if (inTune) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(hub);
        QPainterPath check;
        const double u = hub.width() / 2;
        // The mark's points are shares of the hub's radius, so it grows with the hub; positive y
        // is down.
        check.moveTo(m_pivot + QPointF(-0.5 * u, 0.0));
        check.lineTo(m_pivot + QPointF(-0.12 * u, 0.38 * u));
        check.lineTo(m_pivot + QPointF(0.55 * u, -0.4 * u));
        // Drawn in the background colour, the mark looks cut out of the disc.
        p.setPen(QPen(c.background, std::max(2.0, u * 0.26), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
    } else {
        p.setBrush(c.background);
        p.setPen(QPen(colour, std::max(2.0, r * 0.022)));
        // Inset by half the pen's width of 0.022 r, so that the ring's outer edge stays within the
        // hub's box.
        p.drawEllipse(hub.adjusted(r * 0.011, r * 0.011, -r * 0.011, -r * 0.011));
    }
}

} // namespace tavrel
