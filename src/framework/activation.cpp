// SPDX-License-Identifier: GPL-3.0-or-later
#include "activation.h"

#include "dispatch.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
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

// How long the window system may take to give the focus where the program asked for it (see
// expectFocus()); one that gives none at all (a compositor without a keyboard) is not waited for
// longer.
constexpr qint64 FocusCatchUpMs = 1000;

void ActivationRule::bringForward(QWidget *window)
{
    m_reshowing = window;
    window->hide();
    window->show();
    m_reshowing = nullptr;
    expectFocus(window);
}

void ActivationRule::expectFocus(QWidget *window)
{
    m_awaitingFocus = window;
    m_awaitingSince.start();
}

void ActivationRule::show(QWidget *window)
{
    // Wayland compositors map a window anew in front and give it the focus, but raise or focus an
    // already mapped one only for a request carrying an activation token from a user's input.
    if (window->isVisible() && !window->isActiveWindow()
        && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        bringForward(window);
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
        if (!find(window))
            break;
        if (m_awaitingFocus) {
            if (window != m_awaitingFocus && !m_awaitingSince.hasExpired(FocusCatchUpMs)) {
                // The window system catching up with an older focus (the window it last saw
                // focused before a message box closed or a window was mapped again): no
                // activation, and the focus goes where the program asked for it.
                if (m_awaitingFocus->isVisible())
                    m_awaitingFocus->activateWindow();
                break;
            }
            m_awaitingFocus = nullptr;
        }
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
        if (widget && widget->isWindow() && !event->spontaneous() && widget != m_reshowing
            && widget == m_lastFocused && find(widget))
            handOver(widget);
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace tavrel
