/*
 * Declares a leaf interface that offers the bar's value twice, as a percentage text and as a
 * number with its limits, so a reader can use either.
 */
#ifndef ACCESSIBLEPROGRESSBAR_H
#define ACCESSIBLEPROGRESSBAR_H

#include <QAccessibleObject>

class OrnProgressBar;

// The drawn progress bar: a read-only value from 0 to 100, named by the caption above it.
class AccessibleProgressBar : public QAccessibleObject, public QAccessibleValueInterface
{
public:
    explicit AccessibleProgressBar(OrnProgressBar *bar);

    // Hands out the value interface; without this override Qt would not find the second base.
    void *interface_cast(QAccessible::InterfaceType type) override;

    QAccessibleInterface *parent() const override;
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override;

    QVariant currentValue() const override;
    // Writes from assistive technology are dropped, in keeping with the read-only state.
    void setCurrentValue(const QVariant &) override {}
    // These limits must fit what the bar's currentValue() returns, as it is passed on unscaled and
    // also spoken as a percentage.
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    OrnProgressBar *bar() const;
};

#endif // ACCESSIBLEPROGRESSBAR_H
