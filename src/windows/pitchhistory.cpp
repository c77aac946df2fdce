// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitchhistory.h"

#include "tuningdisplay.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace tavrel {

namespace {

QString labelText(int cents) { return cents > 0 ? QStringLiteral("+%1").arg(cents) : QString::number(cents); }

} // namespace

PitchHistory::PitchHistory(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PitchHistory::add(double seconds, std::optional<double> cents)
{
    if (!m_points.empty() && seconds < m_points.back().seconds)
        m_points.clear(); // another clock: start afresh
    if (!cents && (m_points.empty() || !m_points.back().cents))
        return; // a gap is a gap, however long
    m_points.push_back({seconds, cents});
    while (m_points.size() > 2 && m_points[1].seconds < seconds - kSpanSeconds - kGapSeconds)
        m_points.pop_front();
}

void PitchHistory::setNow(double seconds)
{
    m_now = seconds;
    const double pixelSeconds = kSpanSeconds / std::max(1.0, plotRect().width());
    if (std::abs(m_now - m_drawnNow) >= pixelSeconds && (showsAnything() || m_drawnNow >= 0))
        update();
}

void PitchHistory::clear()
{
    m_points.clear();
    update();
}

bool PitchHistory::showsAnything() const
{
    for (const Point &p : m_points)
        if (p.cents && p.seconds >= m_now - kSpanSeconds - kGapSeconds)
            return true;
    return false;
}

QRectF PitchHistory::plotRect() const
{
    if (!m_plot) {
        const QFontMetricsF fm(font());
        const double left = std::max(fm.horizontalAdvance(labelText(-int(kRangeCents))),
                                     fm.horizontalAdvance(labelText(int(kRangeCents))))
                            + 8;
        m_plot = QRectF(left, fm.height() / 2 + 2, std::max(1.0, width() - left - 2),
                        std::max(1.0, height() - fm.height() - 4));
    }
    return *m_plot;
}

void PitchHistory::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_plot.reset();
}

void PitchHistory::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_plot.reset();
        m_background = QPixmap(); // the labels are drawn anew in the new font
    }
}

QPointF PitchHistory::pointFor(double ageSeconds, double cents) const
{
    const QRectF r = plotRect();
    const double c = std::clamp(cents, -kRangeCents, kRangeCents);
    return {r.right() - ageSeconds / kSpanSeconds * r.width(), r.center().y() - c / kRangeCents * r.height() / 2};
}

QRectF PitchHistory::labelRect(int cents) const
{
    const QFontMetricsF fm(font());
    const QString text = labelText(cents);
    const double y = pointFor(0, cents).y();
    const double w = fm.horizontalAdvance(text);
    return QRectF(plotRect().left() - 6 - w, y - fm.height() / 2, w, fm.height());
}

void PitchHistory::drawBackground(QPainter &p) const
{
    const FaceColours c = FaceColours::of(palette());
    p.fillRect(rect(), c.background);
    const QRectF r = plotRect();
    p.fillRect(r, c.panel);
    // The in-tune zone, the middle line and the range's labels.
    const QPointF zoneTop = pointFor(0, kInTuneCents), zoneBottom = pointFor(0, -kInTuneCents);
    QColor zone = c.inTune;
    zone.setAlphaF(0.35f);
    p.fillRect(QRectF(r.left(), zoneTop.y(), r.width(), std::max(1.0, zoneBottom.y() - zoneTop.y())), zone);
    p.setPen(c.faint);
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    p.drawRect(r);
    p.setPen(c.text);
    for (int cents : {int(kRangeCents), 0, -int(kRangeCents)})
        p.drawText(labelRect(cents), Qt::AlignRight | Qt::AlignVCenter, labelText(cents));
}

void PitchHistory::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const FaceColours c = FaceColours::of(palette());
    // What does not move is drawn once per size and palette; each frame copies it.
    const qreal ratio = devicePixelRatioF();
    if (m_background.size() != size() * ratio || m_background.devicePixelRatio() != ratio
        || m_backgroundKey[0] != c.background.rgb() || m_backgroundKey[1] != c.text.rgb()) {
        m_background = QPixmap(size() * ratio);
        m_background.setDevicePixelRatio(ratio);
        QPainter b(&m_background);
        drawBackground(b);
        m_backgroundKey[0] = c.background.rgb();
        m_backgroundKey[1] = c.text.rgb();
    }
    p.drawPixmap(0, 0, m_background);
    const QRectF r = plotRect();

    m_drawnNow = showsAnything() ? m_now : -1;
    // The line, broken where nothing was heard or readings lie far apart.
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(r);
    // A line a device pixel or two wide, drawn by the painter's fast path for thin lines
    // (cosmetic): a wide pen's outline would cost several times as much at every scroll.
    QPen pen(c.text, std::clamp(std::round(height() / 60.0), 1.0, 2.0), Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    pen.setCosmetic(true);
    p.setPen(pen);
    QPolygonF run; // readings joined without a break
    const auto drawRun = [&] {
        if (run.size() == 1)
            p.drawPoint(run.first()); // a lone reading shows as a dot
        else if (run.size() > 1)
            p.drawPolyline(run);
        run.clear();
    };
    double last = 0;
    for (const Point &point : m_points) {
        const double age = m_now - point.seconds;
        if (!point.cents || age > kSpanSeconds + kGapSeconds) {
            drawRun();
            continue;
        }
        if (!run.isEmpty() && point.seconds - last > kGapSeconds)
            drawRun();
        run.append(pointFor(age, *point.cents));
        last = point.seconds;
    }
    drawRun();
}

} // namespace tavrel
