// SPDX-License-Identifier: GPL-3.0-or-later
#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDialog>
#include <QWidget>

namespace tavrel {

namespace {

// Gives marked widgets and plain dialog-framed windows their accessible role. Qt calls the factory
// with an object; a null answer leaves that object to Qt's other factories and defaults. The tests
// run in order, so the decoration mark wins over the status mark, and both over the dialog frame.
QAccessibleInterface *presentation(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (widget->property("accessibleDecoration").toBool())
        return new QAccessibleWidget(widget, QAccessible::Whitespace);
    if (widget->property("accessibleStatus").toBool())
        return new QAccessibleWidget(widget, QAccessible::StatusBar);
    // Real QDialogs are left to Qt's own handling.
    if (widget->isWindow() && widget->windowType() == Qt::Dialog && !qobject_cast<QDialog *>(widget))
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(presentation);
}

} // namespace tavrel
