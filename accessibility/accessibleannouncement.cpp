#include "accessibleannouncement.h"

#include <QGraphicsView>

AccessibleAnnouncement::AccessibleAnnouncement(QGraphicsView *view) : view(view) {}

void AccessibleAnnouncement::announce(const QString &text)
{
    message = text;
    // The name first, so that a reader holding the old one reads it again; then the showing,
    // which is what makes the reader speak.
    QAccessibleEvent named(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

bool AccessibleAnnouncement::isValid() const
{
    return view && view->scene();
}

QWindow *AccessibleAnnouncement::window() const
{
    return view ? view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *AccessibleAnnouncement::parent() const
{
    return view ? QAccessible::queryAccessibleInterface(view.data()) : nullptr;
}

QString AccessibleAnnouncement::text(QAccessible::Text t) const
{
    return t == QAccessible::Name ? message : QString();
}

QAccessible::Role AccessibleAnnouncement::role() const
{
    return QAccessible::Notification;
}

QAccessible::State AccessibleAnnouncement::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    state.invisible = true;
    return state;
}
