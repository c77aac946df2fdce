// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Listen window's pitch over time: the cents of the last ten seconds of readings, newest at
// the right, the in-tune zone shaded; where nothing was heard the line breaks. It shows a string
// settle or drift after tuning, and the trend of the beats against the reference.

#include <QPixmap>
#include <QWidget>

#include <deque>
#include <optional>

namespace tavrel {

class PitchHistory : public QWidget
{
    Q_OBJECT
public:
    static constexpr double kSpanSeconds = 10.0;
    // The plot's range; a reading beyond it is drawn at the edge.
    static constexpr double kRangeCents = 10.0;
    // Two readings further apart than this are not joined.
    static constexpr double kGapSeconds = 0.25;

    explicit PitchHistory(QWidget *parent = nullptr);

    // A reading at `seconds` (any steady clock; later readings later): its cents, or none when
    // nothing is heard.
    void add(double seconds, std::optional<double> cents);
    // The plot's right edge is `seconds`; repaints when that moves the line by a pixel.
    void setNow(double seconds);
    void clear();
    // Whether anything of the last span is still to be seen (else the plot needs no frames).
    bool showsAnything() const;

    // Where a reading of this age and deviation is drawn.
    QPointF pointFor(double ageSeconds, double cents) const;
    QRectF plotRect() const;
    QRectF labelRect(int cents) const; // +kRangeCents, 0, -kRangeCents

    QSize sizeHint() const override { return {400, 90}; }
    QSize minimumSizeHint() const override { return {160, 60}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Point
    {
        double seconds;
        std::optional<double> cents;
    };
    void drawBackground(QPainter &p) const;

    std::deque<Point> m_points;
    double m_now = 0;
    double m_drawnNow = -1;
    // The plot's rectangle for this size and font: each point of the line is placed in it, and
    // measuring the labels' text for every point would cost more than drawing the line.
    mutable std::optional<QRectF> m_plot;
    QPixmap m_background; // the plot without its line, as drawn for this size and palette
    QRgb m_backgroundKey[2] = {0, 0};
};

} // namespace tavrel
