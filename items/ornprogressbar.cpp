/*
 * Keeps a percentage and paints it as a gradient bar over a rounded white trough. The constructor
 * and updateProgress() both clamp the value, so paint() can scale it without checking the range.
 */
#include "ornprogressbar.h"

#include <QAccessible>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

OrnProgressBar::OrnProgressBar(const QRectF &rect, int value)
    : QObject(nullptr), QGraphicsRectItem(rect, nullptr), value(std::clamp(value, 0, 100))
{
    setZValue(5.0);
}

void OrnProgressBar::updateProgress(int value)
{
    const int before = this->value;
    this->value = std::clamp(value, 0, 100);
    update();
    // Only real changes are told, judged after clamping: 100 followed by 130 sends nothing.
    if (this->value != before) {
        QAccessibleValueChangeEvent event(this, this->value);
        QAccessible::updateAccessibility(&event);
    }
}

void OrnProgressBar::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF r = rect();

    QLinearGradient gradient(r.x(), r.y(), r.x(), r.y() + r.height() - r.height() / 3);
    gradient.setColorAt(0.0, QColor(Qt::darkGray));
    gradient.setColorAt(1.0, QColor(Qt::darkGray).lighter(150));

    painter->setBrush(QBrush(Qt::white));
    painter->setPen(QPen(QBrush(Qt::black), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->drawRoundedRect(r, 4.0, 4.0, Qt::AbsoluteSize);

    painter->setPen(Qt::NoPen);
    painter->setBrush(gradient);
    // The 2 leaves one pixel at each side of a full bar: width 200 gives 198 at 100 and 98 at 50;
    // at 0 the -2 is raised to 0.
    const int fillWidth = std::max(0, int(value * r.width() / 100 - 2));
    painter->drawRect(QRect(int(r.x() + 1), int(r.y() + 1), fillWidth, int(r.height() - 2)));
}
