#include "accessiblebutton.h"

#include "accessibility/accessibleview.h"
#include "items/ornbutton.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPointer>
#include <QTransform>

AccessibleButton::AccessibleButton(OrnButton *button) : QAccessibleObject(button) {}

OrnButton *AccessibleButton::button() const
{
    return static_cast<OrnButton *>(object());
}

void *AccessibleButton::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    return QAccessibleObject::interface_cast(type);
}

QAccessibleInterface *AccessibleButton::parent() const
{
    return AccessibleView::parentOf(button());
}

QString AccessibleButton::text(QAccessible::Text t) const
{
    return t == QAccessible::Name ? button()->caption() : QString();
}

QAccessible::Role AccessibleButton::role() const
{
    return QAccessible::Button;
}

QAccessible::State AccessibleButton::state() const
{
    QAccessible::State state;
    state.disabled = !button()->active;
    state.invisible = !isReachable(button());
    return state;
}

QRect AccessibleButton::rect() const
{
    return AccessibleView::screenRect(button());
}

QStringList AccessibleButton::actionNames() const
{
    return {pressAction()};
}

bool AccessibleButton::isReachable(const OrnButton *button)
{
    const QGraphicsScene *scene = button ? button->scene() : nullptr;
    return scene && button->isVisible() &&
           scene->itemAt(button->sceneBoundingRect().center(), QTransform()) == button;
}

void AccessibleButton::doAction(const QString &actionName)
{
    if (actionName != pressAction())
        return;
    // Run the click from the event loop, as the pointer's would: the assistive technology's
    // call returns at once even when the click opens a dialog. The rules are checked then.
    OrnButton *target = button();
    QMetaObject::invokeMethod(
        target,
        [target] {
            QGraphicsView *view = AccessibleView::viewOf(target);
            if (!view || !view->isVisible() || !view->isEnabled() || !isReachable(target))
                return;
            // An open modal box keeps the pointer from the window; it keeps this press out too.
            QWidget *modal = QApplication::activeModalWidget();
            if (modal && modal != view->window())
                return;
            target->click();
        },
        Qt::QueuedConnection);
}
