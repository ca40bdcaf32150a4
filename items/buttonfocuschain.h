#ifndef BUTTONFOCUSCHAIN_H
#define BUTTONFOCUSCHAIN_H

#include <QList>
#include <QObject>

class OrnButton;
class QGraphicsView;

// Keyboard focus among a view's drawn buttons. Tab and Shift+Tab move it among the buttons a
// pointer could press (shown, uncovered, active) in the order given; Space and Return press the
// focused one as a pointer's release would. The focus never rests on a hidden, covered or
// inactive button while another can take it. The focus ring shows only once the keyboard has
// moved the focus, as Qt's own styles do, and a press of the pointer on a button hides it again.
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

    QGraphicsView *view;
    QList<OrnButton *> buttons;
    OrnButton *focused = nullptr;
    bool ring = false;
    bool settlePending = false;
};

#endif // BUTTONFOCUSCHAIN_H
