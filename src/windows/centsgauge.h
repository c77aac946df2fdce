// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Listen window's needle gauge: an arc over -50 .. +50 cents with the in-tune zone marked, a
// needle, and what tells at a glance which way to turn: the arrow on the flat side (pointing up
// the scale) or on the sharp side (pointing down) is lit, and in tune the needle's hub turns
// into a filled disc with a check mark, so that colour is never the only cue. Everything scales
// with the widget; the scale is drawn once per size and palette, each frame adds the needle.

#include <QPixmap>
#include <QWidget>

#include <optional>

namespace tavrel {

class CentsGauge : public QWidget
{
    Q_OBJECT
public:
    // The arc spans this many degrees either side of upright; a deviation past +-50 cents pins
    // the needle at the end.
    static constexpr double kHalfSweepDegrees = 55.0;
    static constexpr int kLabelledCents[] = {-50, -25, 0, 25, 50};

    enum class State { Silent, Flat, InTune, Sharp };

    explicit CentsGauge(QWidget *parent = nullptr);

    // `needle`: where the needle stands (the window eases it towards the reading); `reading`:
    // the deviation read, which says flat, sharp or in tune. None: nothing heard, no needle.
    void setCents(std::optional<double> needle, std::optional<double> reading);
    void setCents(std::optional<double> cents) { setCents(cents, cents); }
    std::optional<double> cents() const { return m_needle; }
    State state() const { return m_state; }

    // The needle's angle from upright for a deviation, degrees (positive: right).
    static double angleFor(double cents);
    // Where the scale stands now: the needle's pivot, the arc's radius, a label's box.
    QPointF pivot() const { return m_pivot; }
    double radius() const { return m_radius; }
    QRectF labelRect(int cents) const;
    QRectF hubRect() const;
    QRectF arrowRect(State side) const; // Flat or Sharp

    QSize sizeHint() const override { return {400, 220}; }
    QSize minimumSizeHint() const override { return {220, 110}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void placeScale();
    void drawScale(QPainter &p) const;
    QPointF onArc(double cents, double r) const;
    QRectF needleBounds(double degrees) const;

    std::optional<double> m_needle;
    State m_state = State::Silent;
    double m_drawnAngle = 0; // the needle's angle as last painted

    QPointF m_pivot;
    double m_radius = 0;
    double m_labelPixels = 11;
    QPixmap m_scale; // the scale as drawn for this size and palette
    bool m_scaleStale = true;
};

} // namespace tavrel
