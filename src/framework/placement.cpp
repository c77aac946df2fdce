#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tavrel {

namespace {

class FirstShowCentre : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *window = static_cast<QWidget *>(watched);
            QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
            if (screen) {
                // The frame is not known before the first show; centre the frame as far as known.
                const QRect area = screen->availableGeometry();
                const QSize frame = window->frameGeometry().size();
                window->move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
            }
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

} // namespace

void centreOnFirstShow(QWidget *window)
{
    window->installEventFilter(new FirstShowCentre(window));
}

} // namespace tavrel
