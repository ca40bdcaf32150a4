/*
 * Reports when the preview appears or vanishes, whichever of its two conditions changes. The
 * picture setter and the visibility hook both compare isShown() before and after, and stay silent
 * if it is equal.
 */
#include "ornpreview.h"

#include "items/presencenotice.h"

OrnPreview::OrnPreview(QGraphicsItem *parent) : QObject(nullptr), QGraphicsPixmapItem(parent) {}

bool OrnPreview::isShown() const
{
    return isVisible() && !pixmap().isNull();
}

void OrnPreview::setPicture(const QPixmap &picture)
{
    const bool before = isShown();
    setPixmap(picture);
    tellIfChanged(before);
}

QVariant OrnPreview::itemChange(GraphicsItemChange change, const QVariant &value)
{
    // Qt sends this before the switch, so isVisible() still gives the old value.
    if (change == ItemVisibleChange)
        shownBefore = isShown();
    QVariant result = QGraphicsPixmapItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged)
        tellIfChanged(shownBefore);
    return result;
}

void OrnPreview::tellIfChanged(bool before)
{
    const bool shown = isShown();
    if (shown == before)
        return;
    if (presenceIsTold(this))
        tellPresence(this, shown);
    emit shownChanged(shown);
}
