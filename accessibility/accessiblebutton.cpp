#include "accessiblebutton.h"

#include "accessibility/accessibleview.h"
#include "items/buttonfocuschain.h"
#include "items/ornbutton.h"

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
    state.disabled = !button()->isActive();
    state.invisible = !button()->isReachable();
    const ButtonFocusChain *chain = ButtonFocusChain::of(AccessibleView::viewOf(button()));
    state.focused = chain && chain->reportsFocus(button());
    // The focus may rest on a grey button while no other can take it.
    state.focusable = ButtonFocusChain::canTakeFocus(button()) || state.focused;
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

void AccessibleButton::doAction(const QString &actionName)
{
    if (actionName != pressAction())
        return;
    // Run the click from the event loop, as the pointer's would: the assistive technology's
    // call returns at once even when the click opens a dialog. The rules are checked then.
    OrnButton *target = button();
    QMetaObject::invokeMethod(
        target, [target] { target->pressFromOutside(); }, Qt::QueuedConnection);
}
