/*
 * Declares the preview's accessible interface as a leaf: it reports no children, and its parent,
 * rectangle, texts and state are worked out on each call.
 */
#ifndef ACCESSIBLEPREVIEW_H
#define ACCESSIBLEPREVIEW_H

#include <QAccessibleObject>

class OrnPreview;

// The captured screen image shown over the status panel, as a graphic with a description.
class AccessiblePreview : public QAccessibleObject
{
public:
    explicit AccessiblePreview(OrnPreview *preview);

    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override;

private:
    // The item behind the interface, not owned; it may be used only while isValid() holds, as
    // object() is null once the item is deleted.
    OrnPreview *preview() const;
};

#endif // ACCESSIBLEPREVIEW_H
