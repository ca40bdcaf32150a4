#include "accessibleview.h"

#include "accessibility/accessibilitywatcher.h"
#include "accessibility/accessiblebutton.h"
#include "accessibility/accessiblepreview.h"
#include "app/mainwindow.h"
#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>

AccessibleView::AccessibleView(MainWindow *window) : QAccessibleWidget(window)
{
    // Changes of what is shown are announced by a watcher that lives as long as the window.
    if (!window->findChild<AccessibilityWatcher *>(QString(), Qt::FindDirectChildrenOnly))
        new AccessibilityWatcher(window);
}

AccessibleView::~AccessibleView()
{
    if (previewId && QAccessible::accessibleInterface(previewId))
        QAccessible::deleteAccessibleInterface(previewId);
}

MainWindow *AccessibleView::mainWindow() const
{
    return static_cast<MainWindow *>(widget());
}

QAccessible::Role AccessibleView::role() const
{
    return widget()->isWindow() ? QAccessible::Window : QAccessible::Client;
}

QAccessibleInterface *AccessibleView::previewInterface() const
{
    if (QAccessibleInterface *known =
            previewId ? QAccessible::accessibleInterface(previewId) : nullptr)
        return known;
    auto *preview = new AccessiblePreview(mainWindow(), mainWindow()->previewItem);
    previewId = QAccessible::registerAccessibleInterface(preview);
    return preview;
}

QList<QAccessibleInterface *> AccessibleView::visibleChildren() const
{
    QList<QAccessibleInterface *> children;
    const MainWindow *w = mainWindow();
    // The window deletes its items before its scene; without a scene nothing is left to show.
    if (!isValid() || !w->QGraphicsView::scene())
        return children;

    for (OrnButton *button :
         {w->connectButton, w->selectFileButton, w->startUpgradeButton, w->cancelUpgradeButton,
          w->captureImageButton, w->saveImageButton, w->captureLogButton, w->saveLogButton}) {
        if (AccessibleButton::isReachable(button))
            children << QAccessible::queryAccessibleInterface(button);
    }
    children << QAccessible::queryAccessibleInterface(w->statusText);
    children << QAccessible::queryAccessibleInterface(w->selectedFileText);
    // The preview lies over both texts.
    if (AccessiblePreview::isShown(w->previewItem))
        children << previewInterface();
    children << QAccessible::queryAccessibleInterface(w->progressBar);
    for (QGraphicsItem *item : w->baseScreen->childItems()) {
        QGraphicsObject *object = item->toGraphicsObject();
        if (object && object->objectName() == QLatin1String("versionLabel"))
            children << QAccessible::queryAccessibleInterface(object);
    }
    children.removeAll(nullptr);
    return children;
}

int AccessibleView::childCount() const
{
    return int(visibleChildren().size());
}

QAccessibleInterface *AccessibleView::child(int index) const
{
    const QList<QAccessibleInterface *> children = visibleChildren();
    return index >= 0 && index < children.size() ? children.at(index) : nullptr;
}

int AccessibleView::indexOfChild(const QAccessibleInterface *child) const
{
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

QGraphicsView *AccessibleView::viewOf(const QGraphicsItem *item)
{
    const QGraphicsScene *scene = item ? item->scene() : nullptr;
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
    const QRect inViewport = view->mapFromScene(item->sceneBoundingRect()).boundingRect();
    return QRect(view->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
}
