#include "accessibilitywatcher.h"

#include "accessibility/accessibletext.h"
#include "accessibility/accessibleview.h"
#include "app/mainwindow.h"

#include <QEvent>
#include <QGraphicsTextItem>
#include <QTextDocument>

AccessibilityWatcher::AccessibilityWatcher(MainWindow *window) : QObject(window), window(window)
{
    window->viewport()->installEventFilter(this);
    told = currentChildren();
    for (const Shown &shown : std::as_const(told)) {
        QAccessibleInterface *iface = QAccessible::accessibleInterface(shown.id);
        if (iface && iface->role() == QAccessible::StaticText)
            watchText(qobject_cast<QGraphicsTextItem *>(iface->object()));
    }
}

void AccessibilityWatcher::watchText(QGraphicsTextItem *item)
{
    if (!item)
        return;
    toldNames.insert(item, AccessibleText::spokenText(item));
    // setHtml may change the document more than once; only a new name is news.
    connect(item->document(), &QTextDocument::contentsChanged, item, [this, item] {
        const QString name = AccessibleText::spokenText(item);
        if (name == toldNames.value(item))
            return;
        toldNames.insert(item, name);
        QAccessibleEvent event(item, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    });
}

QList<AccessibilityWatcher::Shown> AccessibilityWatcher::currentChildren() const
{
    QList<Shown> shown;
    auto *view = dynamic_cast<AccessibleView *>(QAccessible::queryAccessibleInterface(window));
    if (!view)
        return shown;
    for (QAccessibleInterface *child : view->visibleChildren())
        shown.append({QAccessible::uniqueId(child), bool(child->state().disabled)});
    return shown;
}

bool AccessibilityWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint)
        compareChildren();
    return QObject::eventFilter(watched, event);
}

void AccessibilityWatcher::compareChildren()
{
    const QList<Shown> now = currentChildren();
    if (now == told)
        return;

    auto find = [](const QList<Shown> &list, QAccessible::Id id) -> const Shown * {
        for (const Shown &shown : list)
            if (shown.id == id)
                return &shown;
        return nullptr;
    };
    for (const Shown &before : std::as_const(told)) {
        if (find(now, before.id))
            continue;
        if (QAccessibleInterface *gone = QAccessible::accessibleInterface(before.id)) {
            QAccessibleEvent hidden(gone, QAccessible::ObjectHide);
            QAccessible::updateAccessibility(&hidden);
            // Tells the reader's copy of the tree that the child left it.
            QAccessibleEvent left(gone, QAccessible::ObjectDestroyed);
            QAccessible::updateAccessibility(&left);
        }
    }
    for (const Shown &after : now) {
        QAccessibleInterface *iface = QAccessible::accessibleInterface(after.id);
        if (!iface)
            continue;
        const Shown *before = find(told, after.id);
        if (!before) {
            QAccessibleEvent joined(iface, QAccessible::ObjectCreated);
            QAccessible::updateAccessibility(&joined);
            QAccessibleEvent shown(iface, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
        } else if (before->disabled != after.disabled) {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(iface, changed);
            QAccessible::updateAccessibility(&event);
        }
    }
    told = now;
}
