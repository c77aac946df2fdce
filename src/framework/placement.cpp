// SPDX-License-Identifier: GPL-3.0-or-later
#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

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
                window->move(centredTopLeft(screen->availableGeometry(), window->frameGeometry().size()));
            }
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

} // namespace

QPoint centredTopLeft(const QRect &area, const QSize &frame)
{
    const QPoint centred = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
    // A window larger than the area keeps its title bar and menus on it: top-left first.
    return QPoint(std::max(centred.x(), area.left()), std::max(centred.y(), area.top()));
}

void centreOnFirstShow(QWidget *window) { window->installEventFilter(new FirstShowCentre(window)); }

} // namespace tavrel
