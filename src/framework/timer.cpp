// SPDX-License-Identifier: GPL-3.0-or-later
#include "timer.h"

#include "dispatch.h"

namespace tavrel {

// Forwards a QTimer's timeouts to one replaceable handler; the QTimer's own active state serves as
// the enabled flag.
Timer::Timer(QObject *parent)
    : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_handler)
            dispatch([this] { m_handler(this); });
    });
}

void Timer::setEnabled(bool enabled)
{
    // QTimer::start() on a running timer restarts its interval, so repeated enabling would keep
    // postponing the tick.
    if (enabled == m_timer.isActive())
        return;
    if (enabled)
        m_timer.start();
    else
        m_timer.stop();
}

} // namespace tavrel
