// SPDX-License-Identifier: GPL-3.0-or-later
#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tavrel {

namespace {

QScreen *screenOf(const QWidget *window)
{
    return window->screen() ? window->screen() : QGuiApplication::primaryScreen();
}

// Places a window once, when it is first shown. The frame is not known before the first show:
// the frame is placed as far as known.
class FirstShowPlace : public QObject
{
public:
    FirstShowPlace(QWidget *window, QWidget *other)
        : QObject(window)
        , m_other(other)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *window = static_cast<QWidget *>(watched);
            if (QScreen *screen = screenOf(window)) {
                const QRect area = screen->availableGeometry();
                const QSize frame = window->frameGeometry().size();
                window->move(m_other && m_other->isVisible() ? besideTopLeft(area, m_other->frameGeometry(), frame)
                                                             : centredTopLeft(area, frame));
            }
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> m_other;
};

// The first coordinate from `from` on at which a length fits between low and high (inclusive),
// or low when it does not fit at all.
int keptWithin(int from, int length, int low, int high)
{
    return std::max(low, std::min(from, high + 1 - length));
}

} // namespace

QPoint centredTopLeft(const QRect &area, const QSize &frame)
{
    const QPoint centred = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
    // A window larger than the area keeps its title bar and menus on it: top-left first.
    return QPoint(std::max(centred.x(), area.left()), std::max(centred.y(), area.top()));
}

QPoint besideTopLeft(const QRect &area, const QRect &other, const QSize &frame)
{
    const int top = keptWithin(other.top(), frame.height(), area.top(), area.bottom());
    const int left = keptWithin(other.left(), frame.width(), area.left(), area.right());
    const int right = other.right() + 1 + BesideGap;
    if (right + frame.width() - 1 <= area.right())
        return {right, top};
    const int leftOf = other.left() - BesideGap - frame.width();
    if (leftOf >= area.left())
        return {leftOf, top};
    const int below = other.bottom() + 1 + BesideGap;
    if (below + frame.height() - 1 <= area.bottom())
        return {left, below};
    const int above = other.top() - BesideGap - frame.height();
    if (above >= area.top())
        return {left, above};
    return {keptWithin(right, frame.width(), area.left(), area.right()), top};
}

void centreOnFirstShow(QWidget *window) { new FirstShowPlace(window, nullptr); }

void placeBesideOnFirstShow(QWidget *window, QWidget *other) { new FirstShowPlace(window, other); }

void fitToScreen(QWidget *window)
{
    QScreen *screen = screenOf(window);
    if (!screen)
        return;
    // The frame is known only once the window was shown; before that the window's own size counts.
    const QMargins frame = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    const QSize room = screen->availableGeometry().size().shrunkBy(frame);
    const QSize size = window->size().expandedTo(window->minimumSizeHint());
    if (size.width() <= room.width() && size.height() <= room.height())
        return;

    const bool fixed = window->minimumSize() == window->maximumSize();
    const QSize least = window->minimumSize().expandedTo(window->layout() ? window->minimumSizeHint() : QSize());
    if (!fixed && least.width() <= room.width() && least.height() <= room.height()) {
        // The main window: its client area scrolls by itself once the window is smaller.
        window->resize(window->size().boundedTo(room));
        return;
    }

    // The controls move into a scroll area inside the same window: focus, tab order and the
    // window's activation stay as they were.
    const QSize designed = window->size();
    QWidget *focus = window->focusWidget();
    auto *scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("ScreenScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ScreenScrollContent"));
    if (QLayout *layout = window->layout()) {
        content->setLayout(layout); // takes the layout and its widgets over from the window
        scroll->setWidgetResizable(true);
        scroll->setWidget(content);
    } else {
        content->setFixedSize(designed);
        scroll->setWidget(content);
        const QList<QWidget *> children = window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        for (QWidget *child : children) {
            if (child == scroll || child->isWindow())
                continue;
            const QRect place = child->geometry();
            const bool hidden = child->isHidden();
            child->setParent(content);
            child->setGeometry(place);
            child->setHidden(hidden);
        }
    }
    window->setMinimumSize(0, 0);
    window->setMaximumSize(fixed ? designed.boundedTo(room) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    auto *outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    window->resize(designed.boundedTo(room));
    if (fixed)
        window->setFixedSize(window->size());
    if (focus)
        focus->setFocus();
}

} // namespace tavrel
