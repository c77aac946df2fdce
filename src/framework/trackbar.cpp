#include "trackbar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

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

void TrackBar::paintEvent(QPaintEvent *event)
{
    QSlider::paintEvent(event);
    if (m_selEnd <= m_selStart)
        return;
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const int span = groove.width() - handle.width();
    auto x = [&](int v) {
        return groove.left() + handle.width() / 2
               + QStyle::sliderPositionFromValue(minimum(), maximum(), v, span);
    };
    QPainter p(this);
    QColor band = palette().color(QPalette::Highlight);
    band.setAlpha(160);
    const int mid = groove.center().y();
    p.fillRect(QRect(QPoint(x(m_selStart), mid - 2), QPoint(x(m_selEnd), mid + 1)), band);
}

} // namespace tavrel
