#include "buttonfocuschain.h"

#include "items/ornbutton.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTransform>

ButtonFocusChain::ButtonFocusChain(QGraphicsView *view, const QList<OrnButton *> &buttons)
    : QObject(view), view(view), viewport(view->viewport()), buttons(buttons)
{
    // The view's keys, its viewport's pointer presses, and the keys that go to the window's
    // dialogs and boxes, which count for telling double presses too.
    QCoreApplication::instance()->installEventFilter(this);
    for (OrnButton *button : buttons)
        connect(button, &OrnButton::visibilityChanged, this, &ButtonFocusChain::settleLater);
    if (!buttons.isEmpty())
        setFocus(buttons.constFirst(), false);
}

ButtonFocusChain *ButtonFocusChain::of(const QGraphicsView *view)
{
    return view ? view->findChild<ButtonFocusChain *>(QString(), Qt::FindDirectChildrenOnly)
                : nullptr;
}

bool ButtonFocusChain::canTakeFocus(const OrnButton *button)
{
    return button && button->isActive() && button->isReachable();
}

bool ButtonFocusChain::reportsFocus(const OrnButton *button) const
{
    return button && button == focused && view->hasFocus();
}

OrnButton *ButtonFocusChain::nextTaking(OrnButton *from, bool forward) const
{
    const qsizetype count = buttons.size();
    qsizetype index = buttons.indexOf(from);
    for (qsizetype step = 0; step < count; ++step) {
        if (index < 0)
            index = forward ? 0 : count - 1;
        else
            index = (index + (forward ? 1 : count - 1)) % count;
        OrnButton *button = buttons.at(index);
        if (button != from && canTakeFocus(button))
            return button;
    }
    return nullptr;
}

bool ButtonFocusChain::moveFocus(bool forward)
{
    OrnButton *next = nextTaking(focused, forward);
    if (!next || next == focused)
        return false;
    setFocus(next, true);
    return true;
}

void ButtonFocusChain::settleLater()
{
    if (settlePending)
        return;
    settlePending = true;
    // A change of state sets several buttons one after another: the focus moves only once they
    // are all set, so it never lands on a button that is about to go grey.
    QMetaObject::invokeMethod(this, &ButtonFocusChain::settle, Qt::QueuedConnection);
}

void ButtonFocusChain::settle()
{
    settlePending = false;
    if (canTakeFocus(focused))
        return;
    if (OrnButton *next = nextTaking(focused, true)) {
        setFocus(next, ring);
        return;
    }
    // No button can take the focus (all grey while connecting): it stays where it is while that
    // button is still there to see, else it goes to the first one shown.
    if (focused && focused->isReachable())
        return;
    for (OrnButton *button : std::as_const(buttons)) {
        if (button->isReachable()) {
            setFocus(button, ring);
            return;
        }
    }
}

void ButtonFocusChain::setFocus(OrnButton *button, bool ringShown)
{
    ring = ringShown;
    if (focused != button) {
        if (focused)
            focused->setKeyboardFocus(false, false);
        focused = button;
        focused->setKeyboardFocus(true, ring);
        tellFocus();
        return;
    }
    focused->setKeyboardFocus(true, ring);
}

void ButtonFocusChain::tellFocus()
{
    if (!focused || !view->hasFocus() || !QAccessible::isActive())
        return;
    QAccessibleEvent event(focused, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void ButtonFocusChain::setRepeatRefused(RepeatRule rule)
{
    repeatRefused = std::move(rule);
}

bool ButtonFocusChain::refusesRepeat(const OrnButton *button) const
{
    return button && repeatRefused && repeatRefused(button);
}

bool ButtonFocusChain::isActivationKey(const QKeyEvent *event)
{
    const int key = event->key();
    return (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool ButtonFocusChain::noteKeyPress(const QKeyEvent *event, OrnButton *aimedAt)
{
    if (event->isAutoRepeat())
        return false;
    const int key = event->key();
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
        key == Qt::Key_Meta || key == Qt::Key_AltGr)
        return false;
    if (!isActivationKey(event)) {
        keySinceActivation = true;
        return false;
    }
    const bool tail =
        lastActivation.isValid() && !keySinceActivation &&
        lastActivation.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const bool dropped = tail && (lastRefusedRepeat || !aimedAt || aimedAt != lastActivated);
    lastActivation.start();
    lastActivated = aimedAt;
    lastRefusedRepeat = false;
    keySinceActivation = false;
    return dropped;
}

bool ButtonFocusChain::handleKey(QEvent *event)
{
    auto *key = static_cast<QKeyEvent *>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        noteKeyPress(key, nullptr);
        if (modifiers != Qt::NoModifier && modifiers != Qt::ShiftModifier)
            return false;
        settle();
        if (!moveFocus(key->key() == Qt::Key_Tab && modifiers == Qt::NoModifier) && focused) {
            // The keyboard user still learns where the focus is.
            setFocus(focused, true);
            emit stayed(focused);
        }
        // Even where the focus cannot move it stays on the buttons: the view is the window's
        // only widget.
        return true;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        if (modifiers != Qt::NoModifier) {
            noteKeyPress(key, nullptr);
            return false;
        }
        // A focus nobody chose is no button to press: a pointer user's keys do nothing here.
        const bool keyboardUser = ring || QAccessible::isActive();
        if (key->isAutoRepeat())
            return keyboardUser;
        // The press comes with the key going down, never with its release: a key that closed a
        // box comes up over the window and must not press a button there. A held key presses
        // once.
        OrnButton *aimedAt = keyboardUser ? focused : nullptr;
        if (noteKeyPress(key, aimedAt) || !aimedAt)
            return keyboardUser;
        // Asked before the press, which may change what the button does.
        const bool refused = refusesRepeat(aimedAt);
        // The button the user last heard of is the one pressed, even if it just went grey.
        lastRefusedRepeat = aimedAt->pressFromOutside() && refused;
        return true;
    }
    default:
        noteKeyPress(key, nullptr);
        return false;
    }
}

bool ButtonFocusChain::handlePointer(QEvent *event)
{
    const bool doubleClick = event->type() == QEvent::MouseButtonDblClick;
    // Any press of the pointer puts the window back in the pointer's hands.
    if (ring && focused)
        setFocus(focused, false);
    if (doubleClick && pointerPressRefusedRepeat) {
        pointerPressRefusedRepeat = false;
        // The second press of a double click would start again what the first started, or
        // press what the first one's outcome put under the pointer.
        return true;
    }
    // A pointer's press on a button brings the focus there.
    const QPointF at = view->mapToScene(static_cast<QMouseEvent *>(event)->position().toPoint());
    auto *item = view->scene() ? view->scene()->itemAt(at, QTransform()) : nullptr;
    OrnButton *hit = nullptr;
    for (OrnButton *button : std::as_const(buttons)) {
        if (static_cast<QGraphicsItem *>(button) == item) {
            hit = button;
            break;
        }
    }
    pointerPressRefusedRepeat = hit && hit->isActive() && refusesRepeat(hit);
    if (hit && canTakeFocus(hit))
        setFocus(hit, false);
    return false;
}

bool ButtonFocusChain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view) {
        switch (event->type()) {
        case QEvent::KeyPress:
            return handleKey(event);
        case QEvent::FocusIn:
            // Qt tells the view's own focus after this event; the button's goes after it.
            QMetaObject::invokeMethod(this, &ButtonFocusChain::tellFocus, Qt::QueuedConnection);
            break;
        default:
            break;
        }
    } else if (watched == viewport.data()) {
        if (event->type() == QEvent::MouseButtonPress ||
            event->type() == QEvent::MouseButtonDblClick)
            return handlePointer(event);
    } else if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
               watched == QApplication::focusWidget()) {
        // A key for another window of the program, a box above all: it presses none of ours.
        // The second press of a double press begun on one of our buttons goes to no box the
        // first one opened either: the user would never see it.
        const bool begunHere = lastActivated != nullptr;
        if (noteKeyPress(static_cast<QKeyEvent *>(event), nullptr) && begunHere)
            return true;
    }
    return QObject::eventFilter(watched, event);
}
