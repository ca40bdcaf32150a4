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
    // What a release after a press does: emits clicked() if the button is active. For presses
    // that come from elsewhere than the pointer (assistive technology).
    void click();
    QString caption() const { return text; }
    int shadeFactor() const { return shade; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
               QWidget *widget = nullptr) override;

    // The window writes this directly; the new look shows at the next repaint.
    bool active = true;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent *event) override;

private:
    // Darkness of the gradient's lower colour: 150 at rest, 120 while hovered.
    int shade = 150;
    QString text;
};

#endif // ORNBUTTON_H
