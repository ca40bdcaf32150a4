#ifndef ACCESSIBLEANNOUNCEMENT_H
#define ACCESSIBLEANNOUNCEMENT_H

#include <QAccessibleInterface>
#include <QPointer>
#include <QString>

class QGraphicsView;

// What the window says aloud without being asked: a notification that screen readers present
// each time it shows, named by its latest message. Screen readers on Qt 6.4's AT-SPI bridge
// drop name changes of texts that do not hold the focus, and Qt has no announcement event
// before 6.8; a notification that shows is presented at once. It has no place on the screen and
// is no child of the window's, so it never stands in the way of reading the window.
class AccessibleAnnouncement : public QAccessibleInterface
{
public:
    explicit AccessibleAnnouncement(QGraphicsView *view);

    // Makes `message` the notification's name and shows it.
    void announce(const QString &message);

    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override { return QRect(); }

private:
    QPointer<QGraphicsView> view;
    QString message;
};

#endif // ACCESSIBLEANNOUNCEMENT_H
