/*
 * Decides whether an item's coming and going is told, and sends the events. Callers ask
 * presenceIsTold() first, since tellPresence() sends without checking.
 */
#include "presencenotice.h"

#include <QAccessible>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>

bool presenceIsTold(const QGraphicsItem *item)
{
    if (!QAccessible::isActive())
        return false;
    const QGraphicsScene *scene = item->scene();
    // Only the first view counts; without a scene or a view nothing is told.
    return scene && !scene->views().isEmpty() && scene->views().constFirst()->isVisible();
}

void tellPresence(QObject *control, bool present)
{
    if (present) {
        QAccessibleEvent joined(control, QAccessible::ObjectCreated);
        QAccessible::updateAccessibility(&joined);
        QAccessibleEvent shown(control, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
    } else {
        // Leaving reverses the order of joining; ObjectDestroyed is only a notice, and nothing is
        // deleted here.
        QAccessibleEvent hidden(control, QAccessible::ObjectHide);
        QAccessible::updateAccessibility(&hidden);
        QAccessibleEvent left(control, QAccessible::ObjectDestroyed);
        QAccessible::updateAccessibility(&left);
    }
}
