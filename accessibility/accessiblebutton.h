#ifndef ACCESSIBLEBUTTON_H
#define ACCESSIBLEBUTTON_H

#include <QAccessibleObject>

class OrnButton;

// A drawn button as a push button: its caption as name, unavailable while inactive, and a press
// action that follows the same rules as the pointer.
class AccessibleButton : public QAccessibleObject, public QAccessibleActionInterface
{
public:
    explicit AccessibleButton(OrnButton *button);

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

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    OrnButton *button() const;
};

#endif // ACCESSIBLEBUTTON_H
