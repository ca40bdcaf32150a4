#include "ornbutton.h"

#include "enigmaticfont.h"
#include "presencenotice.h"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QLinearGradient>
#include <QPainter>
#include <QTransform>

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

void OrnButton::setActive(bool active)
{
    if (this->active == active)
        return;
    this->active = active;
    update();
    // A button out of reach is no child of the window's for assistive technology.
    if (!presenceIsTold(this) || !isReachable())
        return;
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

bool OrnButton::click()
{
    if (!active)
        return false;
    emit clicked();
    return true;
}

bool OrnButton::pressFromOutside()
{
    const QGraphicsScene *scene = this->scene();
    QGraphicsView *view =
        scene && !scene->views().isEmpty() ? scene->views().constFirst() : nullptr;
    if (!view || !view->isVisible() || !view->isEnabled() || !isReachable())
        return false;
    // An open modal box keeps the pointer from the window; it keeps this press out too.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal != view->window())
        return false;
    return click();
}

bool OrnButton::isReachable() const
{
    const QGraphicsScene *scene = this->scene();
    return scene && isVisible() &&
           scene->itemAt(sceneBoundingRect().center(), QTransform()) == this;
}

void OrnButton::setKeyboardFocus(bool focused, bool ringShown)
{
    if (this->focused == focused && ring == ringShown)
        return;
    const bool ringBefore = focusRingShown();
    this->focused = focused;
    ring = ringShown;
    if (ringBefore != focusRingShown())
        update(rect());
}

OrnButton *OrnButton::reachableAtPlace() const
{
    const QGraphicsScene *scene = this->scene();
    if (!scene)
        return nullptr;
    QGraphicsItem *top = scene->itemAt(sceneBoundingRect().center(), QTransform());
    auto *button = dynamic_cast<OrnButton *>(top);
    return button && button->isReachable() ? button : nullptr;
}

void OrnButton::tellReachability(bool reachable)
{
    if (presenceIsTold(this))
        tellPresence(this, reachable);
    emit reachabilityChanged(reachable);
}

QVariant OrnButton::itemChange(GraphicsItemChange change, const QVariant &value)
{
    if (change == ItemVisibleChange)
        reachableBefore = reachableAtPlace();
    QVariant result = QGraphicsRectItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged) {
        emit visibilityChanged();
        // Buttons may share a place: showing one covers the one below, hiding it uncovers it.
        OrnButton *before = reachableBefore;
        reachableBefore = nullptr;
        OrnButton *now = reachableAtPlace();
        if (before != now) {
            if (before)
                before->tellReachability(false);
            if (now)
                now->tellReachability(true);
        }
    }
    return result;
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

    if (focusRingShown()) {
        // A second white frame inside the first, in the outline's own pen, clear of the caption.
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(QBrush(Qt::white), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter->drawRect(r.adjusted(4, 4, -4, -4));
    }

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
