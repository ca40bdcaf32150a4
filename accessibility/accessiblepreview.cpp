/*
 * Describes the drawn preview to assistive technology as a read-only graphic. Every answer is read
 * from the item when asked, while its place in the tree and on the screen comes from the view that
 * shows it.
 */
#include "accessiblepreview.h"

#include "accessibility/accessibleview.h"
#include "items/ornpreview.h"

#include <QCoreApplication>
#include <QGraphicsView>

AccessiblePreview::AccessiblePreview(OrnPreview *preview) : QAccessibleObject(preview) {}

OrnPreview *AccessiblePreview::preview() const
{
    // The cast holds because the constructor accepts only an OrnPreview.
    return static_cast<OrnPreview *>(object());
}

QWindow *AccessiblePreview::window() const
{
    // An item has no native window, so the view's top-level one is given; its handle is null until
    // that window is created.
    QGraphicsView *view = AccessibleView::viewOf(preview());
    return view ? view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *AccessiblePreview::parent() const
{
    return AccessibleView::parentOf(preview());
}

QString AccessiblePreview::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        return QCoreApplication::translate("AccessiblePreview", "Captured device screen");
    case QAccessible::Description: {
        // The pixmap's own size: one of 320 by 240 reads "320 by 240 pixels" at whatever scale it
        // is drawn.
        const QSize size = preview()->pixmap().size();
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
    state.invisible = !preview()->isShown();
    return state;
}

QRect AccessiblePreview::rect() const
{
    return AccessibleView::screenRect(preview());
}
