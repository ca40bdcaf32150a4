#ifndef ACCESSIBLEVIEW_H
#define ACCESSIBLEVIEW_H

#include <QAccessibleWidget>
#include <QPointer>

class AccessibilityWatcher;
class MainWindow;
class QGraphicsItem;
class QGraphicsView;

// The window as assistive technology sees it: its children are the drawn controls a sighted
// user can see right now.
class AccessibleView : public QAccessibleWidget
{
public:
    explicit AccessibleView(MainWindow *window);

    QAccessible::Role role() const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    // The button holding the keyboard's focus, not the view around it.
    QAccessibleInterface *focusChild() const override;

    // Helpers shared by the items' interfaces.
    static QGraphicsView *viewOf(const QGraphicsItem *item);
    static QAccessibleInterface *parentOf(const QGraphicsItem *item);
    static QRect screenRect(const QGraphicsItem *item);

private:
    QList<QAccessibleInterface *> visibleChildren() const;

    QPointer<AccessibilityWatcher> watcher;
};

#endif // ACCESSIBLEVIEW_H
