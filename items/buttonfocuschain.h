#ifndef BUTTONFOCUSCHAIN_H
#define BUTTONFOCUSCHAIN_H

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class OrnButton;
class QGraphicsView;
class QKeyEvent;

// Keyboard focus among a view's drawn buttons. Tab and Shift+Tab move it among the buttons a
// pointer could press (shown, uncovered, active) in the order given. The focus never rests on a
// hidden, covered or inactive button while another can take it. The focus ring shows only once
// the keyboard has moved the focus, as Qt's own styles do, and any press of the pointer on the
// view hides it again.
//
// Space, Return and Enter press the focused button as a pointer's release would, but only for a
// keyboard user (the ring shows) or while assistive technology is active: otherwise the focus
// is nobody's choice, and the keys do nothing. The second press of a double press (a double
// click, or a key pressed again within the double-click interval with no other key between)
// does not start again what the first started: it is dropped where the first pressed a button
// that refuses repeats, and a key's second press goes nowhere but to the button the first one
// pressed.
// The view's child.
class ButtonFocusChain : public QObject
{
    Q_OBJECT

public:
    // `buttons` in reading order; the first takes the focus.
    ButtonFocusChain(QGraphicsView *view, const QList<OrnButton *> &buttons);

    OrnButton *current() const { return focused; }
    bool ringShown() const { return ring; }
    // Whether assistive technology should see the button as focused: it holds the chain's focus
    // while the view holds the keyboard's.
    [[nodiscard]] bool reportsFocus(const OrnButton *button) const;
    // Whether Tab could bring the focus to the button now.
    [[nodiscard]] static bool canTakeFocus(const OrnButton *button);

    // Moves the focus to the next (or previous) button that can take it, wrapping around; false
    // when no other button can.
    bool moveFocus(bool forward);
    // Applies the rules now, instead of after the current event: the focus leaves a button that
    // can no longer hold it. The window calls it after its buttons changed activity.
    void settle();
    // Asks for settle() once the current event is handled, after every change it makes.
    void settleLater();

    // The chain of a view, if it has one.
    static ButtonFocusChain *of(const QGraphicsView *view);

    // Whether a press of the button now starts something a second press of the same double
    // press must not start again. Without a rule every button takes both presses.
    using RepeatRule = std::function<bool(const OrnButton *)>;
    void setRepeatRefused(RepeatRule rule);

signals:
    // Tab or Shift+Tab found no other button to go to: the focus stayed on `button`.
    void stayed(OrnButton *button);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setFocus(OrnButton *button, bool ringShown);
    void tellFocus();
    OrnButton *nextTaking(OrnButton *from, bool forward) const;
    bool handleKey(QEvent *event);
    bool handlePointer(QEvent *event);
    // Keeps the account of key presses that double presses are told by. `aimedAt` is the button
    // an activation key is for, null when it went to another window or to no button. True when
    // the press is the second of a double press that must not act: the first one started
    // something that refuses repeats, or was for another button or window.
    bool noteKeyPress(const QKeyEvent *event, OrnButton *aimedAt);
    bool refusesRepeat(const OrnButton *button) const;
    static bool isActivationKey(const QKeyEvent *event);

    QGraphicsView *view;
    // Compared with every event's receiver, also while the view is being torn down.
    QPointer<QWidget> viewport;
    QList<OrnButton *> buttons;
    OrnButton *focused = nullptr;
    bool ring = false;
    bool settlePending = false;

    RepeatRule repeatRefused;
    // The last activation key, wherever it went: the button it was for (none if it went to
    // another window), whether its press started something that refuses repeats, and whether
    // another key followed.
    QElapsedTimer lastActivation;
    OrnButton *lastActivated = nullptr;
    bool lastRefusedRepeat = false;
    bool keySinceActivation = false;
    // Whether the pointer's last press on the view hit a button that refused repeats.
    bool pointerPressRefusedRepeat = false;
};

#endif // BUTTONFOCUSCHAIN_H
