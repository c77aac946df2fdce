// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A timer switched by an enabled flag. Enabling a disabled timer starts its interval afresh;
// setting the flag it already has changes nothing. Its ticks run through dispatch().

#include <QObject>
#include <QTimer>
#include <functional>

namespace tavrel {

class Timer : public QObject
{
    Q_OBJECT
public:
    explicit Timer(QObject *parent = nullptr);

    void setInterval(int ms) { m_timer.setInterval(ms); }
    int interval() const { return m_timer.interval(); }
    bool enabled() const { return m_timer.isActive(); }
    void setEnabled(bool enabled);

    // The tick handler; the sender passed to it is this timer.
    void onTimer(std::function<void(QObject *sender)> handler) { m_handler = std::move(handler); }

private:
    QTimer m_timer;
    std::function<void(QObject *)> m_handler;
};

} // namespace tavrel
