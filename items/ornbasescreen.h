#ifndef ORNBASESCREEN_H
#define ORNBASESCREEN_H

#include <QGraphicsRectItem>
#include <QObject>

// The black background panel with its frame and dividers; every other item hangs below it.
class OrnBaseScreen : public QObject, public QGraphicsRectItem
{
    Q_OBJECT

public:
    OrnBaseScreen(const QRectF &rect, QGraphicsScene *scene);

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
               QWidget *widget = nullptr) override;
};

#endif // ORNBASESCREEN_H
