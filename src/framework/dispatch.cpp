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
    QPointer<QWidget> active = QApplication::activeWindow();
    if (!active)
        active = ActivationRule::instance().lastFocused();
    QMessageBox box(QMessageBox::Critical, applicationTitle(), shown, QMessageBox::Ok, active);
    box.exec();
    // With a window manager the window that was active gets the focus back by itself; without
    // one nothing is active after the box. Either way the focus returns to the same window, so
    // the activation rule sees no change of window and runs no handler.
    if (active && active->isVisible() && !QApplication::activeWindow())
        active->activateWindow();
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
