// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Listen window's strobe band: stripes that stand where the string's phase against the note
// puts them, as on a strobe tuner's disc. In tune they stand still; flat they run left, sharp
// right, at a pace set by the frequency difference, and the string's own wobble moves them as it
// does a real strobe. Between two readings the band runs on at the last difference (advance(),
// once per screen refresh); each reading's measured phase then pulls it back where the string is.
//
// The band shows a harmonic of the string, the k-th, chosen by the note so that one cent moves
// the stripes by about kPeriodsPerSecondPerCent periods a second on every string (0.1 cent is
// then a drift of a sixth of a stripe period a second, plain to see). k is a whole number, so
// a whole turn of the string's phase moves the stripes by whole periods: nothing jumps.

#include <QPixmap>
#include <QWidget>

#include <optional>

namespace tavrel {

class StrobeBand : public QWidget
{
    Q_OBJECT
public:
    static constexpr double kPeriodsPerSecondPerCent = 40.0 / 24.0;
    // The fastest the stripes follow the phase; faster, they would seem to stand or run
    // backwards at 60 frames a second, and the band moves at this pace in the right direction.
    static constexpr double kMaxPeriodsPerSecond = 15.0;
    // Up to this pace (about 2 cents) the band is painted at every refresh in which a stripe
    // moved; faster, where the needle shows the way and the stripes run by, at most every
    // kFastFrameSeconds: each frame still moves them by well under half a period. Back below
    // kSmoothPeriodsPerSecond * kSlowerAgain it is painted at every refresh again, so that a
    // reading that wavers about the edge does not switch the pace back and forth.
    static constexpr double kSmoothPeriodsPerSecond = 3.5;
    static constexpr double kSlowerAgain = 0.85;
    static constexpr double kFastFrameSeconds = 1.0 / 32;
    // How long a reading's phase takes to pull the stripes back where the string is.
    static constexpr double kPullSeconds = 0.05;

    explicit StrobeBand(QWidget *parent = nullptr);

    // The harmonic shown for a note of this frequency.
    static int harmonicFor(double noteHz);

    // A reading: the string's phase against the note (rad), the string's and the note's
    // frequency, and whether it is in tune (the stripes' colour).
    void setReading(double phase, double frequencyHz, double noteHz, bool inTune);
    // Nothing heard: the band stands, greyed.
    void clearReading();
    bool hasReading() const { return m_heard; }

    // Runs the stripes on by `seconds`; repaints when they moved by a pixel.
    void advance(double seconds);

    // Where the stripes stand, in stripe periods (0 .. 1; growing: moving right), and their
    // period in pixels.
    double offset() const { return m_offset; }
    int period() const;
    // The pace the stripes run at now, periods a second (positive: right).
    double periodsPerSecond() const;
    // Whether the stripes run so fast that a frame every kFastFrameSeconds is all they are
    // painted at (the window's frame clock need not tick faster then).
    bool runsFast() const { return m_heard && m_fast; }

    QSize sizeHint() const override { return {400, 40}; }
    QSize minimumSizeHint() const override { return {120, 24}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool m_heard = false;
    bool m_inTune = false;
    bool m_fast = false; // painted at most every kFastFrameSeconds
    int m_harmonic = 1;
    double m_differenceHz = 0; // string minus note
    double m_offset = 0;       // periods, 0 .. 1
    double m_pull = 0;         // what is left to pull towards the measured phase, periods
    long m_drawnPixel = -1;    // the offset in pixels as last painted
    bool m_stale = true;       // the colour or the state changed since the last paint
    double m_sinceDrawn = 0;   // seconds advanced since the last paint
    QPixmap m_stripes;         // the stripes at offset 0, a period wider than the band
    QRgb m_stripesKey[2] = {0, 0};
};

} // namespace tavrel
