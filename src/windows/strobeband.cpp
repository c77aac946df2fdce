// SPDX-License-Identifier: GPL-3.0-or-later
#include "strobeband.h"

#include "tuningdisplay.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel {

namespace {

// A fraction of a period brought to -0.5 .. 0.5.
double nearestTurn(double periods) { return periods - std::round(periods); }

double wrapped(double periods) { return periods - std::floor(periods); }

} // namespace

StrobeBand::StrobeBand(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int StrobeBand::harmonicFor(double noteHz)
{
    if (!(noteHz > 0) || !std::isfinite(noteHz))
        return 1;
    const double hzPerCent = noteHz * std::numbers::ln2 / 1200.0;
    return std::max(1, int(std::lround(kPeriodsPerSecondPerCent / hzPerCent)));
}

int StrobeBand::period() const
{
    // Stripes as wide as the band is high, a few pixels at least, an even count.
    return std::max(8, (height() / 2) * 2);
}

double StrobeBand::periodsPerSecond() const
{
    if (!m_heard)
        return 0;
    return std::clamp(m_harmonic * m_differenceHz, -kMaxPeriodsPerSecond, kMaxPeriodsPerSecond);
}

void StrobeBand::setReading(double phase, double frequencyHz, double noteHz, bool inTune)
{
    const int harmonic = harmonicFor(noteHz);
    const double difference = frequencyHz - noteHz;
    const double measured = wrapped(harmonic * phase / (2 * std::numbers::pi));
    const bool followsPhase = std::abs(harmonic * difference) <= kMaxPeriodsPerSecond;
    if (!m_heard || harmonic != m_harmonic) {
        m_offset = followsPhase ? measured : m_offset; // a new note: the stripes start where it stands
        m_pull = 0;
    } else if (followsPhase) {
        m_pull = nearestTurn(measured - m_offset);
    } else {
        m_pull = 0;
    }
    m_stale = m_stale || !m_heard || inTune != m_inTune;
    m_heard = true;
    m_inTune = inTune;
    m_harmonic = harmonic;
    m_differenceHz = difference;
    const double pace = std::abs(periodsPerSecond());
    m_fast = pace > kSmoothPeriodsPerSecond * (m_fast ? kSlowerAgain : 1.0);
}

void StrobeBand::clearReading()
{
    if (!m_heard)
        return;
    m_heard = false;
    m_fast = false;
    m_pull = 0;
    m_stale = true;
    update();
}

void StrobeBand::advance(double seconds)
{
    if (!m_heard || !(seconds > 0))
        return;
    double step = periodsPerSecond() * seconds;
    if (m_pull != 0) {
        const double pulled = m_pull * std::min(1.0, seconds / kPullSeconds);
        step += pulled;
        m_pull -= pulled;
    }
    m_offset = wrapped(m_offset + step);
    m_sinceDrawn += seconds;
    if (m_stale
        || (std::lround(m_offset * period()) % period() != m_drawnPixel
            && (!m_fast || m_sinceDrawn >= kFastFrameSeconds - 1e-3))) {
        m_sinceDrawn = 0;
        update();
    }
}

void StrobeBand::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const FaceColours c = FaceColours::of(palette());
    const int P = period();
    QColor stripe = m_inTune ? c.inTune : c.text;
    if (!m_heard)
        stripe = c.faint;
    // The stripes are drawn once, a period wider than the band, and each frame copies them at
    // the offset: one copy of opaque pixels costs less than filling every stripe at each refresh.
    const qreal ratio = devicePixelRatioF();
    const QSize size(width() + P, height());
    if (m_stripes.deviceIndependentSize().toSize() != size || m_stripes.devicePixelRatio() != ratio
        || m_stripesKey[0] != stripe.rgb() || m_stripesKey[1] != c.panel.rgb()) {
        m_stripes = QPixmap(size * ratio);
        m_stripes.setDevicePixelRatio(ratio);
        m_stripes.fill(c.panel);
        QPainter s(&m_stripes);
        for (int x = 0; x < size.width(); x += P)
            s.fillRect(QRect(x, 0, P / 2, size.height()), stripe);
        m_stripesKey[0] = stripe.rgb();
        m_stripesKey[1] = c.panel.rgb();
    }
    m_drawnPixel = std::lround(m_offset * P) % P;
    m_stale = false;
    // A stripe starts at the offset and every period after.
    p.drawPixmap(QPoint(int(m_drawnPixel) - P, 0), m_stripes);
    p.setPen(c.faint);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace tavrel
