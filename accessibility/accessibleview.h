#ifndef ACCESSIBLEVIEW_H
#define ACCESSIBLEVIEW_H

#include <QAccessibleWidget>

class MainWindow;
class QGraphicsItem;
class QGraphicsView;

// The window as assistive technology sees it: its children are the drawn controls a sighted
// user can see right now, in reading order (button column, status panel, progress bar, version).
class AccessibleView : public QAccessibleWidget
{
public:
    explicit AccessibleView(MainWindow *window);
    ~AccessibleView() override;

    QAccessible::Role role() const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

    // The children as they stand; empty once the window has started tearing its scene down.
    QList<QAccessibleInterface *> visibleChildren() const;

    // Helpers shared by the items' interfaces.
    static QGraphicsView *viewOf(const QGraphicsItem *item);
    static QAccessibleInterface *parentOf(const QGraphicsItem *item);
    static QRect screenRect(const QGraphicsItem *item);

private:
    MainWindow *mainWindow() const;
    QAccessibleInterface *previewInterface() const;

    // The preview is no QObject, so its interface is registered here and goes with the view's.
    mutable QAccessible::Id previewId = 0;
};

#endif // ACCESSIBLEVIEW_H
