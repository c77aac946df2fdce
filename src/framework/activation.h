// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// When a window's activation handler runs.
//
// The program keeps one last-focused window: the window of the program whose control last
// received the keyboard focus (none at start). Whenever a control of a program window receives
// the focus while the last-focused window is another window or none, that window becomes the
// last-focused window and its activation handler runs, before the control handles the focus
// itself. Focus moves inside one window run nothing. Message boxes, menus, popups and other
// applications never count, so coming back from them runs nothing either.
//
// As on the desktop the program was first written for, the activation is synchronous: showing a
// window through show() below runs its activation handler inside the call, and hiding the
// last-focused window hands the activation to the program's topmost remaining visible window
// inside the hiding (Qt without a window manager would leave no window active at all). When the
// window system later confirms the focus change, the window is already the last-focused one and
// nothing runs twice.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QVector>
#include <functional>

class QWidget;

namespace tavrel {

class ActivationRule : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(QObject *sender)>;

    // The one rule of the running application (created on first use, lives with qApp).
    static ActivationRule &instance();

    // Makes a top-level widget a window of the program. The handler may be empty.
    void addWindow(QWidget *window, Handler handler = {});
    // Replaces the handler bound to a window's activation.
    void setHandler(QWidget *window, Handler handler);
    // Forgets a window (called when it is destroyed).
    void removeWindow(QWidget *window);

    QWidget *lastFocused() const { return m_lastFocused; }

    // Shows a program window without waiting for it (not modal): it becomes visible, comes to
    // the front and becomes the active window; its activation handler runs inside this call.
    // A window already visible is only brought to the front and activated. Where the window
    // system lets no program raise or activate a window it has already mapped (Wayland without
    // an activation token), the window is hidden and shown again, which the window system maps
    // in front with the focus; that hiding hands no activation over and runs no handler.
    void show(QWidget *window);

    // The program has asked the window system to give this window the focus back (after a
    // message box over it closed, or after mapping it again). Until the focus arrives there, or
    // for at most a second, focus that the window system hands to another of the program's windows
    // on its way is no activation of that window, and the focus is asked back for this one.
    void expectFocus(QWidget *window);

    // After this no more handlers run (the application is ending).
    void stop() { m_stopped = true; }

    // Forget the last-focused window (a fresh start, for tests that build new windows).
    void reset();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ActivationRule(QObject *parent);
    struct Entry
    {
        QPointer<QWidget> window;
        Handler handler;
    };
    Entry *find(QWidget *window);
    void focusEntered(QWidget *window);
    void raiseInStack(QWidget *window);
    void handOver(QWidget *hidden);
    void bringForward(QWidget *window);

    QVector<Entry> m_windows;           // registration order
    QVector<QPointer<QWidget>> m_stack; // last entry = topmost (most recently activated or shown)
    QPointer<QWidget> m_lastFocused;
    bool m_stopped = false;
    QWidget *m_reshowing = nullptr;    // the window being hidden and shown again
    QPointer<QWidget> m_awaitingFocus; // see expectFocus()
    QElapsedTimer m_awaitingSince;
};

} // namespace tavrel
