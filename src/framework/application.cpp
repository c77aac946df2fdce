#include "application.h"

#include "activation.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace tavrel {

namespace {

QString g_title;
QPointer<QWidget> g_mainWindow;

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

} // namespace tavrel
