#ifndef ORNBUTTON_H
#define ORNBUTTON_H

#include <QGraphicsRectItem>
#include <QObject>
#include <QString>

// A push button drawn on the scene. It reacts to hover and clicks only while active.
class OrnButton : public QObject, public QGraphicsRectItem
{
    Q_OBJECT

public:
    OrnButton(const char *text, const QRectF &rect);

    void setText(const QString &text);
    // What a release after a press does: emits clicked() if the button is active; whether it did.
    bool click();
    // A press from the keyboard or assistive technology: click() only while the pointer could
    // press the button too (its window shown and enabled, no other modal box open, the button
    // shown and not covered). Whether it clicked.
    bool pressFromOutside();
    // Whether a pointer could reach the button now: shown, and not covered by another button
    // sharing its place (the service buttons lie on one spot).
    [[nodiscard]] bool isReachable() const;
    QString caption() const { return text; }
    // Whether the button reacts to the pointer; an inactive one shows a grey caption.
    bool isActive() const { return active; }
    // Repaints the button in its new look and tells assistive technology, which sees only the
    // buttons a pointer can reach.
    void setActive(bool active);
    int shadeFactor() const { return shade; }

    // Keyboard focus as the window's focus chain gives it. The ring marks it only for users who
    // moved the focus by keyboard, so the pointer's window looks as it always has.
    void setKeyboardFocus(bool focused, bool ringShown);
    bool hasKeyboardFocus() const { return focused; }
    bool focusRingShown() const { return focused && ring; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
               QWidget *widget = nullptr) override;

signals:
    void clicked();
    // Shown or hidden: the keyboard's focus may have to move off the button.
    void visibilityChanged();
    // The button came within a pointer's reach (shown, or no longer covered) or went out of it.
    void reachabilityChanged(bool reachable);

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent *event) override;

private:
    // The button a pointer reaches at this one's place: the top one of those sharing it.
    OrnButton *reachableAtPlace() const;
    // Tells assistive technology that the button joined what a pointer can reach, or left it.
    void tellReachability(bool reachable);

    bool active = true;
    // While the button's visibility changes: the button a pointer reached at its place before.
    OrnButton *reachableBefore = nullptr;
    // Darkness of the gradient's lower colour: 150 at rest, 120 while hovered.
    int shade = 150;
    QString text;
    bool focused = false;
    bool ring = false;
};

#endif // ORNBUTTON_H
