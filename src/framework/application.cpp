// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include "activation.h"

#include <QApplication>
#include <QEvent>
#include <QMutex>
#include <QPointer>
#include <QVector>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace tavrel {

namespace {

QString g_title;
QPointer<QWidget> g_mainWindow;

// Messages given while the application object is being made, kept until it stands.
struct HeldMessage
{
    QtMsgType type;
    const char *file;
    int line;
    const char *function;
    const char *category;
    QString text;
};
QMutex g_heldLock;
QVector<HeldMessage> g_held;
QtMessageHandler g_previousHandler = nullptr;

QByteArray describedVariable(const char *name)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QByteArray(name) + " is not set" : QByteArray(name) + " is \"" + value + '"';
}

// Qt ends the process after a fatal message; while the application object is being made, the
// only one is that no window system could be reached.
void startupMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "Tavrel Guitar Tuner is a desktop program and needs an X11 or Wayland session: "
                     "no display could be opened (%s, %s).\n",
                     describedVariable("DISPLAY").constData(), describedVariable("WAYLAND_DISPLAY").constData());
        std::fflush(stderr);
        ::_exit(1);
    }
    const QMutexLocker lock(&g_heldLock);
    g_held.append({type, context.file, context.line, context.function, context.category, text});
}

class MainWindowCloseWatcher : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == g_mainWindow && event->type() == QEvent::Close) {
            // The main window accepts every close; the run ends with it.
            ActivationRule::instance().stop();
            QCoreApplication::exit(0);
        }
        return false;
    }
};

} // namespace

void setApplicationTitle(const QString &title) { g_title = title; }
QString applicationTitle() { return g_title; }

void setMainWindow(QWidget *window)
{
    g_mainWindow = window;
    QApplication::setQuitOnLastWindowClosed(false);
    window->installEventFilter(new MainWindowCloseWatcher(window));
}

QWidget *mainWindow() { return g_mainWindow; }

DesktopSessionCheck::DesktopSessionCheck() { g_previousHandler = qInstallMessageHandler(startupMessage); }

DesktopSessionCheck::~DesktopSessionCheck() { release(); }

void DesktopSessionCheck::release()
{
    if (!m_active)
        return;
    m_active = false;
    qInstallMessageHandler(g_previousHandler);
    QVector<HeldMessage> held;
    {
        const QMutexLocker lock(&g_heldLock);
        held.swap(g_held);
    }
    for (const HeldMessage &m : held) {
        const QMessageLogContext context(m.file, m.line, m.function, m.category);
        if (g_previousHandler)
            g_previousHandler(m.type, context, m.text);
    }
}

} // namespace tavrel
