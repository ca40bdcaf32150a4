#ifndef ACCESSIBLEPREVIEW_H
#define ACCESSIBLEPREVIEW_H

#include <QAccessibleInterface>
#include <QPointer>

class QGraphicsPixmapItem;
class QGraphicsView;

// The captured screen image shown over the status panel, as a graphic with a description.
// The pixmap item is no QObject; the interface stays valid while the item is on the view's
// scene.
class AccessiblePreview : public QAccessibleInterface
{
public:
    AccessiblePreview(QGraphicsView *view, QGraphicsPixmapItem *item);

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
    QRect rect() const override;

    // Shown: visible and holding a picture (at start the item is visible but empty).
    static bool isShown(const QGraphicsPixmapItem *item);

private:
    QPointer<QGraphicsView> view;
    QGraphicsPixmapItem *item = nullptr;
};

#endif // ACCESSIBLEPREVIEW_H
