/*
 * Presents a text item as read-only static text whose name is the item's current words.
 */
#include "accessibletext.h"

#include "accessibility/accessibleview.h"

#include <QGraphicsTextItem>

AccessibleText::AccessibleText(QGraphicsTextItem *item) : QAccessibleObject(item) {}

QGraphicsTextItem *AccessibleText::item() const
{
    return static_cast<QGraphicsTextItem *>(object());
}

QString AccessibleText::spokenText(const QGraphicsTextItem *item)
{
    // Drops the markup, then trims the ends and folds white space: "Ready" and "to go" on two
    // lines become "Ready to go". The item must not be null.
    return item->toPlainText().simplified();
}

QAccessibleInterface *AccessibleText::parent() const
{
    return AccessibleView::parentOf(item());
}

QString AccessibleText::text(QAccessible::Text t) const
{
    return t == QAccessible::Name ? spokenText(item()) : QString();
}

QAccessible::Role AccessibleText::role() const
{
    return QAccessible::StaticText;
}

QAccessible::State AccessibleText::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    // Follows the item's own visibility; a preview lying over the text does not make it invisible
    // here.
    state.invisible = !item()->isVisible();
    return state;
}

QRect AccessibleText::rect() const
{
    return AccessibleView::screenRect(item());
}
