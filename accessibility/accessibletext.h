#ifndef ACCESSIBLETEXT_H
#define ACCESSIBLETEXT_H

#include <QAccessibleObject>

class QGraphicsTextItem;

// A text item as static text named by what it shows, as plain words.
class AccessibleText : public QAccessibleObject
{
public:
    explicit AccessibleText(QGraphicsTextItem *item);

    QAccessibleInterface *parent() const override;
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override;

    // The text a reader speaks: the item's plain text with its line breaks and runs of spaces
    // laid out as single spaces, as the status texts show them.
    static QString spokenText(const QGraphicsTextItem *item);

private:
    QGraphicsTextItem *item() const;
};

#endif // ACCESSIBLETEXT_H
