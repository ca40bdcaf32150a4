#include "accessiblepreview.h"

#include "accessibility/accessibleview.h"

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>

AccessiblePreview::AccessiblePreview(QGraphicsView *view, QGraphicsPixmapItem *item)
    : view(view), item(item)
{
}

bool AccessiblePreview::isValid() const
{
    // The window deletes the item before its scene: look it up instead of trusting the pointer.
    const QGraphicsScene *scene = view ? view->scene() : nullptr;
    return scene && scene->items().contains(item);
}

QWindow *AccessiblePreview::window() const
{
    return view ? view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *AccessiblePreview::parent() const
{
    return view ? QAccessible::queryAccessibleInterface(view.data()) : nullptr;
}

bool AccessiblePreview::isShown(const QGraphicsPixmapItem *item)
{
    return item && item->isVisible() && !item->pixmap().isNull();
}

QString AccessiblePreview::text(QAccessible::Text t) const
{
    if (!isValid())
        return QString();
    switch (t) {
    case QAccessible::Name:
        return QCoreApplication::translate("AccessiblePreview", "Captured device screen");
    case QAccessible::Description: {
        const QSize size = item->pixmap().size();
        return QCoreApplication::translate("AccessiblePreview",
                                           "Picture of the Zelkor's screen as fetched from the "
                                           "device, %1 by %2 pixels")
            .arg(size.width())
            .arg(size.height());
    }
    default:
        return QString();
    }
}

QAccessible::Role AccessiblePreview::role() const
{
    return QAccessible::Graphic;
}

QAccessible::State AccessiblePreview::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    state.invisible = !isValid() || !isShown(item);
    return state;
}

QRect AccessiblePreview::rect() const
{
    return isValid() ? AccessibleView::screenRect(item) : QRect();
}
