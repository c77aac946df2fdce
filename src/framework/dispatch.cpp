// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch.h"

#include "activation.h"
#include "application.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <exception>

namespace tavrel {

namespace {
ErrorDisplay g_display;
} // namespace

void setErrorDisplay(ErrorDisplay display) { g_display = std::move(display); }

QString errorDisplayText(const QByteArray &text)
{
    QByteArray shown = text;
    if (!shown.isEmpty() && static_cast<unsigned char>(shown.back()) > static_cast<unsigned char>('.'))
        shown.append('.');
    return QString::fromLatin1(shown);
}

void showError(const QByteArray &text)
{
    const QString shown = errorDisplayText(text);
    if (g_display) {
        g_display(applicationTitle(), shown);
        return;
    }
    // The box belongs to the last-focused window, the one the activation rule counts as having
    // the focus. The window system may not have caught up with it yet: a window just shown by
    // the rule is last-focused before it is active, and a box over the previously active window
    // would hand the focus back there, which is an activation of that window.
    QPointer<QWidget> owner = ActivationRule::instance().lastFocused();
    if (!owner)
        owner = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, applicationTitle(), shown, QMessageBox::Ok, owner);
    box.exec();
    // With a window manager the owner gets the focus back by itself; without one nothing is
    // active after the box. Either way the focus returns to the last-focused window, so the
    // activation rule sees no change of window and runs no handler.
    // A box closed before the window system ever focused it or its owner (closed through its
    // accessible action, which needs no focus) leaves the window manager to focus the window it
    // last saw focused: that is no activation of that window either.
    if (owner && owner->isVisible() && QApplication::activeWindow() != owner) {
        ActivationRule::instance().expectFocus(owner);
        owner->activateWindow();
    }
}

void dispatch(const std::function<void()> &handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &e) {
        try {
            showError(QByteArray(e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            showError(QByteArrayLiteral("Unknown error"));
        } catch (...) {
        }
    }
}

} // namespace tavrel
