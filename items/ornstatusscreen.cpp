/*
 * Paints the panel from its rectangle: a diagonal gradient inside the outline and a divider below
 * the upper seven tenths. previewShown is a plain field read at paint time, so a change shows at
 * the next repaint.
 */
#include "ornstatusscreen.h"

#include <QGraphicsScene>
#include <QLinearGradient>
#include <QPainter>

OrnStatusScreen::OrnStatusScreen(const QRectF &rect, QGraphicsScene *scene)
    : QObject(nullptr), QGraphicsRectItem(rect, nullptr)
{
    // Adding the item hands its ownership to the scene.
    if (scene)
        scene->addItem(this);
}

void OrnStatusScreen::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF r = rect();

    QLinearGradient gradient(r.topLeft(), QPointF(r.x() + r.width(), r.y() + r.height()));
    gradient.setColorAt(0.0, QColor(Qt::darkGray));
    gradient.setColorAt(1.0, QColor(Qt::darkGray).darker(210));
    painter->setBrush(gradient);
    QColor lineColor;
    lineColor.setNamedColor(QStringLiteral("#494949"));
    painter->setPen(QPen(QBrush(lineColor), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));

    // The square frame sits under the rounded outline and frames the image preview.
    if (previewShown)
        painter->drawRect(r);
    painter->drawRoundedRect(r, 15.0, 15.0, Qt::AbsoluteSize);

    // A height of 200 at y 10 puts the divider at y 150.
    const int dividerY = int(r.y() + 7 * r.height() / 10);
    painter->drawLine(QPoint(int(r.x()), dividerY), QPoint(int(r.x() + r.width()), dividerY));
}
