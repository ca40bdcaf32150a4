/*
 * Makes the window's drawn controls its accessible children. The watcher decides which ones count
 * at the moment, and child count, lookup by index and hit test all go through that one list. The
 * static helpers serve the item interfaces, leading from an item to its view, its accessible
 * parent and its screen rectangle.
 */
#include "accessibleview.h"

#include "accessibility/accessibilitywatcher.h"
#include "app/mainwindow.h"
#include "items/buttonfocuschain.h"
#include "items/ornbutton.h"

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>

// Asking for the watcher creates it if the window has none yet, which also starts its
// announcements.
AccessibleView::AccessibleView(MainWindow *window)
    : QAccessibleWidget(window), watcher(AccessibilityWatcher::of(window))
{
}

QAccessible::Role AccessibleView::role() const
{
    return widget()->isWindow() ? QAccessible::Window : QAccessible::Client;
}

QList<QAccessibleInterface *> AccessibleView::visibleChildren() const
{
    return isValid() && watcher ? watcher->visibleChildren() : QList<QAccessibleInterface *>();
}

int AccessibleView::childCount() const
{
    return int(visibleChildren().size());
}

QAccessibleInterface *AccessibleView::child(int index) const
{
    // The list is rebuilt on every call, so an index holds only until a control appears or goes;
    // one copy serves both the range check and the access.
    const QList<QAccessibleInterface *> children = visibleChildren();
    return index >= 0 && index < children.size() ? children.at(index) : nullptr;
}

int AccessibleView::indexOfChild(const QAccessibleInterface *child) const
{
    // The const is cast away only to match the list's type for comparing pointers; an interface
    // not in the list gives -1.
    return int(visibleChildren().indexOf(const_cast<QAccessibleInterface *>(child)));
}

QAccessibleInterface *AccessibleView::childAt(int x, int y) const
{
    // The preview lies over the status texts, so look from the last child back.
    const QList<QAccessibleInterface *> children = visibleChildren();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if ((*it)->rect().contains(x, y))
            return *it;
    return nullptr;
}

QAccessibleInterface *AccessibleView::focusChild() const
{
    const ButtonFocusChain *chain =
        isValid() ? ButtonFocusChain::of(static_cast<QGraphicsView *>(widget())) : nullptr;
    // The focused button is a drawn item, not a widget, so the chain is asked before the widget's
    // own focus handling.
    if (chain && chain->reportsFocus(chain->current()))
        return QAccessible::queryAccessibleInterface(chain->current());
    return QAccessibleWidget::focusChild();
}

QGraphicsView *AccessibleView::viewOf(const QGraphicsItem *item)
{
    const QGraphicsScene *scene = item ? item->scene() : nullptr;
    // The first view stands for the scene; an item without a scene, or a scene without views,
    // gives null.
    return scene && !scene->views().isEmpty() ? scene->views().constFirst() : nullptr;
}

QAccessibleInterface *AccessibleView::parentOf(const QGraphicsItem *item)
{
    QGraphicsView *view = viewOf(item);
    return view ? QAccessible::queryAccessibleInterface(view) : nullptr;
}

QRect AccessibleView::screenRect(const QGraphicsItem *item)
{
    QGraphicsView *view = viewOf(item);
    if (!view)
        return QRect();
    // Scene to viewport, then to screen: a viewport rectangle at (10, 20) with the viewport's
    // corner at (200, 300) on the screen lands at (210, 320), its size unchanged.
    const QRect inViewport = view->mapFromScene(item->sceneBoundingRect()).boundingRect();
    return QRect(view->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
}
