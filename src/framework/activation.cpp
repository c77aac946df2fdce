// SPDX-License-Identifier: GPL-3.0-or-later
#include "activation.h"

#include "dispatch.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace tavrel {

ActivationRule &ActivationRule::instance()
{
    static QPointer<ActivationRule> rule;
    if (!rule)
        rule = new ActivationRule(qApp);
    return *rule;
}

ActivationRule::ActivationRule(QObject *parent)
    : QObject(parent)
{
    qApp->installEventFilter(this);
}

ActivationRule::Entry *ActivationRule::find(QWidget *window)
{
    for (Entry &e : m_windows)
        if (e.window == window)
            return &e;
    return nullptr;
}

void ActivationRule::addWindow(QWidget *window, Handler handler)
{
    if (Entry *e = find(window)) {
        e->handler = std::move(handler);
        return;
    }
    m_windows.append({window, std::move(handler)});
    connect(window, &QObject::destroyed, this, [this, window] { removeWindow(window); });
}

void ActivationRule::setHandler(QWidget *window, Handler handler)
{
    if (Entry *e = find(window))
        e->handler = std::move(handler);
    else
        addWindow(window, std::move(handler));
}

void ActivationRule::removeWindow(QWidget *window)
{
    m_windows.removeIf([window](const Entry &e) { return e.window.isNull() || e.window == window; });
    m_stack.removeIf([window](const QPointer<QWidget> &w) { return w.isNull() || w == window; });
    if (m_lastFocused == window)
        m_lastFocused = nullptr;
}

void ActivationRule::reset() { m_lastFocused = nullptr; }

void ActivationRule::raiseInStack(QWidget *window)
{
    m_stack.removeIf([window](const QPointer<QWidget> &w) { return w.isNull() || w == window; });
    m_stack.append(window);
}

void ActivationRule::focusEntered(QWidget *window)
{
    if (m_stopped || window == m_lastFocused)
        return;
    m_lastFocused = window;
    raiseInStack(window);
    // Copy the handler: it may rebind the window's activation while it runs.
    Handler handler = find(window)->handler;
    if (handler)
        dispatch([&] { handler(window); });
}

void ActivationRule::show(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
    raiseInStack(window);
    focusEntered(window);
}

void ActivationRule::handOver(QWidget *hidden)
{
    for (auto it = m_stack.crbegin(); it != m_stack.crend(); ++it) {
        QWidget *w = *it;
        if (w && w != hidden && w->isVisible() && !w->isMinimized()) {
            w->activateWindow();
            focusEntered(w);
            return;
        }
    }
}

bool ActivationRule::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto *widget = qobject_cast<QWidget *>(watched);
        // A dialog being shown sends its focus widget an early focus-in before its window is
        // active; only the widget that really holds the focus counts.
        if (!widget || widget != QApplication::focusWidget())
            break;
        QWidget *window = widget->window();
        if (find(window))
            focusEntered(window);
        break;
    }
    case QEvent::WindowActivate:
    case QEvent::Show: {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->isWindow() && find(widget))
            raiseInStack(widget);
        break;
    }
    case QEvent::Hide: {
        auto *widget = qobject_cast<QWidget *>(watched);
        // A minimised window gets a spontaneous hide: that is leaving the program, not closing.
        if (widget && widget->isWindow() && !event->spontaneous() && widget == m_lastFocused && find(widget))
            handOver(widget);
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace tavrel
