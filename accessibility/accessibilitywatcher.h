#ifndef ACCESSIBILITYWATCHER_H
#define ACCESSIBILITYWATCHER_H

#include <QAccessible>
#include <QHash>
#include <QList>
#include <QObject>

class MainWindow;
class QGraphicsTextItem;

// Tells assistive technology what changed on the window. Text changes are told as they happen.
// Buttons that appear, vanish or change their activity say nothing themselves and show at the
// next repaint, so that is when they are compared with what was told before.
class AccessibilityWatcher : public QObject
{
    Q_OBJECT

public:
    explicit AccessibilityWatcher(MainWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Shown
    {
        QAccessible::Id id;
        bool disabled;
        bool operator==(const Shown &other) const
        {
            return id == other.id && disabled == other.disabled;
        }
    };

    QList<Shown> currentChildren() const;
    void compareChildren();
    void watchText(QGraphicsTextItem *item);

    MainWindow *window;
    QList<Shown> told;
    QHash<QGraphicsTextItem *, QString> toldNames;
};

#endif // ACCESSIBILITYWATCHER_H
