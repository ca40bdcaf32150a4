#ifndef PRESENCENOTICE_H
#define PRESENCENOTICE_H

class QGraphicsItem;
class QObject;

// How drawn items tell assistive technology their own changes, as Qt's widgets do, at the point of
// change. A reader sees a window's controls that a sighted user can see; an item that appears or
// vanishes joins or leaves that list.

// Whether the item's changes are told now: assistive technology listens and the item's window is
// shown (nothing is told while the window is still being built).
[[nodiscard]] bool presenceIsTold(const QGraphicsItem *item);
// Tells that `control` joined the controls a reader sees (created, then shown), or left them
// (hidden, then gone from the reader's copy of the tree).
void tellPresence(QObject *control, bool present);

#endif // PRESENCENOTICE_H
