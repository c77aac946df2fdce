// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two moving parts of the Listen window: a needle over +-50 cents for the rough approach and
// a strobe band for the last cent. Both only paint what they are told; the window drives them
// from its frame clock, so neither has a timer of its own.

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <optional>

namespace tavrel {

// Within this many cents a string counts as in tune.
inline constexpr double kInTuneCents = 1.0;

// A needle over a scale from -50 to +50 cents; the +-1 cent zone marked. No needle while nothing
// is heard.
class CentsMeter : public QWidget
{
    Q_OBJECT
public:
    explicit CentsMeter(QWidget *parent = nullptr);
    void setCents(std::optional<double> cents);
    std::optional<double> cents() const { return m_cents; }
    QSize sizeHint() const override { return {360, 54}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    std::optional<double> m_cents;
};

// A band of stripes that moves left when the string is flat and right when it is sharp, at a
// speed proportional to the deviation, and stands still in tune: advance() moves it by the time
// since the last frame.
class StrobeBand : public QWidget
{
    Q_OBJECT
public:
    // Stripe speed per cent of deviation, and the fastest the band shows before the stripes
    // would seem to run backwards at 60 frames a second.
    static constexpr double kPixelsPerSecondPerCent = 40.0;
    static constexpr int kStripePeriod = 24;
    static constexpr double kMaxPixelsPerSecond = 600.0;

    explicit StrobeBand(QWidget *parent = nullptr);
    // The deviation shown, in cents; none: the band stands still, greyed.
    void setCents(std::optional<double> cents);
    // Moves the stripes by `seconds` at the present speed and repaints.
    void advance(double seconds);
    double phase() const { return m_phase; } // pixels, 0 .. kStripePeriod
    static double speedFor(double cents);    // pixels a second, signed (positive: right)
    QSize sizeHint() const override { return {360, 36}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    std::optional<double> m_cents;
    double m_phase = 0;
    bool m_colourStale = false; // the stripes' colour changed (nothing heard, in tune, off)
    QPixmap m_stripes;          // the stripes at phase 0, a period wider than the band
    QColor m_stripesColour, m_stripesBase;
};

} // namespace tavrel
