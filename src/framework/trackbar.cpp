// SPDX-License-Identifier: GPL-3.0-or-later
#include "trackbar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace tavrel {

TrackBar::TrackBar(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    connect(this, &QAbstractSlider::valueChanged, this, &TrackBar::changed);
    // A user action reaches valueChanged only when it moves the value; report the others here.
    // The action is reported before the new position is applied: sliderPosition() holds it.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
        if (sliderPosition() == value())
            emit changed();
    });
    connect(this, &QAbstractSlider::sliderReleased, this, &TrackBar::changed);
}

void TrackBar::setSelStart(int v)
{
    if (v == m_selStart)
        return;
    m_selStart = v;
    update();
}

void TrackBar::setSelEnd(int v)
{
    if (v == m_selEnd)
        return;
    m_selEnd = v;
    update();
}

void TrackBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);

    // The channel and the ticks, then the band in the channel, then the handle over the band.
    opt.subControls = QStyle::SC_SliderGroove;
    if (tickPosition() != NoTicks)
        opt.subControls |= QStyle::SC_SliderTickmarks;
    style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);

    if (m_selEnd > m_selStart) {
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
        // The centre of the handle as it would stand at a value: exact for every style.
        auto x = [&](int v) {
            QStyleOptionSlider at = opt;
            at.sliderPosition = qBound(minimum(), v, maximum());
            return style()->subControlRect(QStyle::CC_Slider, &at, QStyle::SC_SliderHandle, this).center().x();
        };
        QColor band = palette().color(QPalette::Highlight);
        band.setAlpha(160);
        const int mid = groove.center().y();
        const int left = std::min(x(m_selStart), x(m_selEnd));
        const int right = std::max(x(m_selStart), x(m_selEnd));
        p.fillRect(QRect(QPoint(left, mid - 2), QPoint(right, mid + 1)), band);
    }

    opt.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
}

} // namespace tavrel
