/*
 * Maps the window and its drawn items to the accessible interfaces that describe them. Once
 * installed, the factory is called by Qt with a class name and an object whenever an object
 * without an interface is queried; the name picks the wrapper and the cast checks the object
 * before it is wrapped.
 */
#include "accessiblefactory.h"

#include "accessibility/accessiblebutton.h"
#include "accessibility/accessiblepreview.h"
#include "accessibility/accessibleprogressbar.h"
#include "accessibility/accessibletext.h"
#include "accessibility/accessibleview.h"
#include "app/mainwindow.h"
#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornprogressbar.h"

#include <QAccessible>
#include <QGraphicsTextItem>

namespace {

// Qt asks once per class of the object's hierarchy, most derived first.
QAccessibleInterface *createInterface(const QString &className, QObject *object)
{
    if (className == QLatin1String("MainWindow")) {
        if (auto *window = qobject_cast<MainWindow *>(object))
            return new AccessibleView(window);
    } else if (className == QLatin1String("OrnButton")) {
        if (auto *button = qobject_cast<OrnButton *>(object))
            return new AccessibleButton(button);
    } else if (className == QLatin1String("OrnProgressBar")) {
        if (auto *bar = qobject_cast<OrnProgressBar *>(object))
            return new AccessibleProgressBar(bar);
    } else if (className == QLatin1String("OrnPreview")) {
        if (auto *preview = qobject_cast<OrnPreview *>(object))
            return new AccessiblePreview(preview);
    } else if (className == QLatin1String("QGraphicsTextItem")) {
        if (auto *text = qobject_cast<QGraphicsTextItem *>(object))
            return new AccessibleText(text);
    }
    // Null makes Qt try the next class up, so a subclass of QGraphicsTextItem still ends as
    // AccessibleText.
    return nullptr;
}

} // namespace

void installAccessibleFactory()
{
    // The static's initialiser runs on the first call only; later calls skip the installation.
    static const bool installed = [] {
        QAccessible::installFactory(&createInterface);
        return true;
    }();
    Q_UNUSED(installed);
}
