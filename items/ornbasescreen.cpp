/*
 * Paints the fixed background from the item's rectangle alone: fill and frame first, then three
 * divider lines over them, all with one pen.
 */
#include "ornbasescreen.h"

#include <QGraphicsScene>
#include <QPainter>

OrnBaseScreen::OrnBaseScreen(const QRectF &rect, QGraphicsScene *scene)
    : QObject(nullptr), QGraphicsRectItem(rect, nullptr)
{
    // The scene takes ownership of the item; with a null scene it stays with the caller.
    if (scene)
        scene->addItem(this);
}

void OrnBaseScreen::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF r = rect();
    const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();

    painter->setBrush(QBrush(Qt::black, Qt::SolidPattern));
    QColor lineColor;
    lineColor.setNamedColor(QStringLiteral("#494949"));
    painter->setPen(QPen(QBrush(lineColor), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->drawRect(r);

    // Split the field into the button column, the status and progress areas and a strip at the
    // bottom left.
    const qreal divider = x + 9 * w / 24;
    painter->drawLine(QPoint(int(divider), int(y)), QPoint(int(divider), int(y + h)));
    // For a 480 by 320 field at the origin, the divider is at x 180, this line at y 240 and the
    // strip at y 280.
    const int progressTop = int(y + h - 0.25 * h);
    painter->drawLine(QPoint(int(divider + 1), progressTop), QPoint(int(x + w - 1), progressTop));
    const int stripTop = int(y + h - 0.125 * h);
    painter->drawLine(QPoint(int(x), stripTop), QPoint(int(divider), stripTop));
}
