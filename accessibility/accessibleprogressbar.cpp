/*
 * Describes the drawn progress bar to assistive technology, both as text and through Qt's value
 * interface. The number is read from the bar on each call, and the name is borrowed from a caption
 * item that shares the bar's parent.
 */
#include "accessibleprogressbar.h"

#include "accessibility/accessibletext.h"
#include "accessibility/accessibleview.h"
#include "items/ornprogressbar.h"

#include <QGraphicsTextItem>

AccessibleProgressBar::AccessibleProgressBar(OrnProgressBar *bar) : QAccessibleObject(bar) {}

OrnProgressBar *AccessibleProgressBar::bar() const
{
    return static_cast<OrnProgressBar *>(object());
}

void *AccessibleProgressBar::interface_cast(QAccessible::InterfaceType type)
{
    // The cast matters: the value interface is the second base and lies at another address than
    // the object's start, which a void pointer could not correct later.
    if (type == QAccessible::ValueInterface)
        return static_cast<QAccessibleValueInterface *>(this);
    return QAccessibleObject::interface_cast(type);
}

QAccessibleInterface *AccessibleProgressBar::parent() const
{
    return AccessibleView::parentOf(bar());
}

QString AccessibleProgressBar::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        // The caption drawn above the bar is its label.
        if (QGraphicsItem *panel = bar()->parentItem()) {
            for (QGraphicsItem *sibling : panel->childItems()) {
                QGraphicsObject *object = sibling->toGraphicsObject();
                // Plain graphics items give a null object and are passed over. The static cast
                // relies on this object name being given to a text item only.
                if (object && object->objectName() == QLatin1String("progressCaption"))
                    return AccessibleText::spokenText(static_cast<QGraphicsTextItem *>(object));
            }
        }
        return QString();
    case QAccessible::Value:
        // The last percent sign has no digit after it and stays as it is: 42 gives "42%".
        return QStringLiteral("%1%").arg(bar()->currentValue());
    default:
        return QString();
    }
}

QAccessible::Role AccessibleProgressBar::role() const
{
    return QAccessible::ProgressBar;
}

QAccessible::State AccessibleProgressBar::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    state.invisible = !bar()->isVisible();
    return state;
}

QRect AccessibleProgressBar::rect() const
{
    return AccessibleView::screenRect(bar());
}

QVariant AccessibleProgressBar::currentValue() const
{
    return bar()->currentValue();
}
