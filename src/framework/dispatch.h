// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place where control passes from Qt into the program's handlers.
//
// Every handler the toolkit calls (clicks, menu commands, timer ticks, activations) runs through
// dispatch(). An error raised inside a handler ends that handler and every handler it called,
// and is shown here by the default error display: the error's text (with a full stop added when
// its last character sorts after '.'), the error icon, one OK button and the application title as
// caption. No exception ever crosses the Qt event loop.

#include <QString>
#include <functional>

class QWidget;

namespace tavrel {

// Runs a handler; any error it raises is shown by showError() and goes no further.
void dispatch(const std::function<void()> &handler) noexcept;

// The text the default error display shows for an error text.
QString errorDisplayText(const QByteArray &text);

// The default error display: an application-modal message box over the last-focused window.
// Closing it hands the focus back to that window, without counting as an activation of it.
void showError(const QByteArray &text);

// Tests replace the message box by a recorder; nullptr restores the box.
using ErrorDisplay = std::function<void(const QString &title, const QString &text)>;
void setErrorDisplay(ErrorDisplay display);

} // namespace tavrel
