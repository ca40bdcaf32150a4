#include "ornbutton.h"

#include "enigmaticfont.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QGraphicsSceneMouseEvent>
#include <QLinearGradient>
#include <QPainter>

OrnButton::OrnButton(const char *text, const QRectF &rect)
    : QObject(nullptr), QGraphicsRectItem(rect, nullptr), text(QString::fromLatin1(text))
{
    // Without hover events the lighter hovered look never shows.
    setAcceptHoverEvents(true);
}

void OrnButton::setText(const QString &text)
{
    if (this->text == text)
        return;
    this->text = text;
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void OrnButton::click()
{
    if (active)
        emit clicked();
}

void OrnButton::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF r = rect();

    QLinearGradient gradient(r.x(), r.y(), r.x(), r.y() + r.height() - r.height() / 3);
    gradient.setColorAt(0.0, QColor(Qt::darkGray));
    gradient.setColorAt(1.0, QColor(Qt::darkGray).darker(shade));
    painter->setBrush(gradient);
    painter->setPen(QPen(QBrush(Qt::white), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->drawRect(r);

    const QFont font = enigmaticFont(13);
    painter->setFont(font);
    const QRect bounds = QFontMetrics(font).boundingRect(text);
    painter->setPen(active ? QColor(Qt::white) : QColor(Qt::lightGray));
    const QRect textRect(int(r.x() + (r.width() - bounds.width()) * 0.5),
                         int(r.y() + (r.height() - bounds.height()) * 0.5), bounds.width(),
                         bounds.height());
    painter->drawText(textRect, Qt::AlignCenter, text);
}

void OrnButton::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    // A release anywhere after a press on the button counts as a click.
    event->accept();
    click();
}

void OrnButton::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    // Taking the press makes the button the mouse grabber, so it gets the release; an inactive
    // button swallows the press as well, so the panel below never sees it.
    event->accept();
}

void OrnButton::hoverLeaveEvent(QGraphicsSceneHoverEvent *)
{
    shade = 150;
    update(rect());
}

void OrnButton::hoverEnterEvent(QGraphicsSceneHoverEvent *)
{
    if (!active)
        return;
    shade = 120;
    update(rect());
}
