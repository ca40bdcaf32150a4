#include "accessibilitywatcher.h"

#include "accessibility/accessibleannouncement.h"
#include "accessibility/accessiblebutton.h"
#include "accessibility/accessibletext.h"
#include "app/mainwindow.h"
#include "items/buttonfocuschain.h"
#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornprogressbar.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QTextDocument>
#include <QTimer>

namespace {

// Long enough for the reader to have handled a closing dialog's own events.
constexpr int ReassertDelayMsecs = 300;

} // namespace

AccessibilityWatcher *AccessibilityWatcher::of(MainWindow *window)
{
    if (auto *known =
            window->findChild<AccessibilityWatcher *>(QString(), Qt::FindDirectChildrenOnly))
        return known;
    return new AccessibilityWatcher(window);
}

AccessibilityWatcher::AccessibilityWatcher(MainWindow *window) : QObject(window), window(window)
{
    window->installEventFilter(this);
    // Readers keep quiet about a control that shows; a sighted user sees it appear.
    for (OrnButton *button :
         {window->connectButton, window->selectFileButton, window->startUpgradeButton,
          window->cancelUpgradeButton, window->captureImageButton, window->saveImageButton,
          window->captureLogButton, window->saveLogButton}) {
        if (!button)
            continue;
        connect(button, &OrnButton::reachabilityChanged, this, [this, button](bool reachable) {
            if (reachable)
                announceAppearance(button);
        });
    }
    if (OrnPreview *preview = window->previewItem)
        connect(preview, &OrnPreview::shownChanged, this, [this, preview](bool shown) {
            if (shown)
                announceAppearance(preview);
        });
    watchText(window->statusText);
    watchText(window->selectedFileText);
    // A Tab that goes nowhere moves no focus, so a reader would say nothing.
    if (window->focusChain)
        connect(window->focusChain, &ButtonFocusChain::stayed, this, [this](OrnButton *button) {
            announce(button->isActive() ? tr("Only %1 is available").arg(button->caption())
                                        : tr("No button is available"));
        });
}

AccessibilityWatcher::~AccessibilityWatcher()
{
    if (announcementId && QAccessible::accessibleInterface(announcementId))
        QAccessible::deleteAccessibleInterface(announcementId);
}

QAccessibleInterface *AccessibilityWatcher::announcementInterface() const
{
    if (announcementId)
        if (QAccessibleInterface *known = QAccessible::accessibleInterface(announcementId))
            return known;
    auto *announcement = new AccessibleAnnouncement(window);
    announcementId = QAccessible::registerAccessibleInterface(announcement);
    return announcement;
}

void AccessibilityWatcher::announceFor(MainWindow *window, const QString &message)
{
    if (window && QAccessible::isActive())
        of(window)->announce(message);
}

void AccessibilityWatcher::afterDialog(MainWindow *window)
{
    if (!window || !QAccessible::isActive())
        return;
    AccessibilityWatcher *watcher = of(window);
    watcher->holdAnnouncements = true;
    watcher->reassertActiveSoon();
}

void AccessibilityWatcher::reassertActiveSoon()
{
    if (reassertPending)
        return;
    reassertPending = true;
    // The reader handles the dialog's own going first; what is told after it is what stays.
    QTimer::singleShot(ReassertDelayMsecs, this, &AccessibilityWatcher::reassertActive);
}

void AccessibilityWatcher::reassertActive()
{
    reassertPending = false;
    tellActive();
    if (!holdAnnouncements)
        return;
    // Said once the reader has taken the window back, not in the same breath.
    QTimer::singleShot(ReassertDelayMsecs, this, [this] {
        holdAnnouncements = false;
        sendAnnouncements();
    });
}

void AccessibilityWatcher::tellActive()
{
    if (!QAccessible::isActive() || !window->QGraphicsView::scene() || !window->isVisible())
        return;
    if (!window->isActiveWindow()) {
        // When the dialog goes, the window manager gives the window the keyboard back, but
        // Qt may miss it (it then thinks none of the program's windows is active) and tells
        // no reader; asking the window manager changes nothing, as to it the window is active
        // already. With no window of the program active and no box open, the window is put
        // back in Qt's books directly; its WindowActivate comes back here.
        if (QApplication::activeWindow() || QApplication::activeModalWidget())
            return;
        // Told below, not once more when its WindowActivate comes.
        activating = true;
        QApplication::setActiveWindow(window);
        activating = false;
        if (!window->isActiveWindow())
            return;
    }
    QAccessible::State changed;
    changed.active = true;
    QAccessibleStateChangeEvent activated(window, changed);
    QAccessible::updateAccessibility(&activated);
    const ButtonFocusChain *chain = window->focusChain;
    if (chain && chain->reportsFocus(chain->current())) {
        QAccessibleEvent focus(chain->current(), QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void AccessibilityWatcher::announce(const QString &message)
{
    if (message.isEmpty())
        return;
    if (pendingAnnouncements.isEmpty() && pendingAppearances.isEmpty())
        QMetaObject::invokeMethod(this, &AccessibilityWatcher::flushAnnouncements,
                                  Qt::QueuedConnection);
    pendingAnnouncements.append(message);
}

void AccessibilityWatcher::announceAppearance(QObject *control)
{
    if (pendingAppearances.contains(control))
        return;
    if (pendingAnnouncements.isEmpty() && pendingAppearances.isEmpty())
        QMetaObject::invokeMethod(this, &AccessibilityWatcher::flushAnnouncements,
                                  Qt::QueuedConnection);
    pendingAppearances.append(control);
}

QString AccessibilityWatcher::appearances() const
{
    QStringList said;
    // What went again before it was said is no news.
    const QList<QAccessibleInterface *> shown = visibleChildren();
    for (const QPointer<QObject> &control : pendingAppearances) {
        QAccessibleInterface *iface =
            control ? QAccessible::queryAccessibleInterface(control) : nullptr;
        if (!iface || !shown.contains(iface))
            continue;
        const QString name = iface->text(QAccessible::Name);
        if (iface->role() == QAccessible::Button)
            said << (iface->state().disabled ? tr("%1 button shown, unavailable").arg(name)
                                             : tr("%1 button shown").arg(name));
        else
            said << name;
    }
    return said.join(QStringLiteral(". "));
}

void AccessibilityWatcher::flushAnnouncements()
{
    // A reader with no active window drops what the window says: after a dialog, it is said
    // once the window has been told active again.
    if (holdAnnouncements)
        return;
    sendAnnouncements();
}

void AccessibilityWatcher::sendAnnouncements()
{
    // A reader speaking a new announcement cuts the one before short: together they are heard.
    // The appearances come last, as a sighted user reads a new status before a new button.
    const QString appeared = appearances();
    if (!appeared.isEmpty())
        pendingAnnouncements.append(appeared);
    const QString message = pendingAnnouncements.join(QStringLiteral(". "));
    pendingAnnouncements.clear();
    pendingAppearances.clear();
    if (!message.isEmpty() && window->QGraphicsView::scene())
        static_cast<AccessibleAnnouncement *>(announcementInterface())->announce(message);
}

QList<QAccessibleInterface *> AccessibilityWatcher::visibleChildren() const
{
    QList<QAccessibleInterface *> children;
    // While the window tears down, its members point at items already deleted: only items still
    // on the scene are looked at, and without a scene nothing is left to show.
    const QGraphicsScene *scene = window->QGraphicsView::scene();
    if (!scene)
        return children;
    const QList<QGraphicsItem *> onScene = scene->items();
    auto live = [&onScene](QGraphicsItem *item) { return item && onScene.contains(item); };

    for (OrnButton *button :
         {window->connectButton, window->selectFileButton, window->startUpgradeButton,
          window->cancelUpgradeButton, window->captureImageButton, window->saveImageButton,
          window->captureLogButton, window->saveLogButton}) {
        if (live(button) && button->isReachable())
            children << QAccessible::queryAccessibleInterface(button);
    }
    for (QGraphicsTextItem *text : {window->statusText, window->selectedFileText})
        if (live(text))
            children << QAccessible::queryAccessibleInterface(text);
    // The preview lies over both texts.
    if (live(window->previewItem) && window->previewItem->isShown())
        children << QAccessible::queryAccessibleInterface(window->previewItem);
    if (live(window->progressBar))
        children << QAccessible::queryAccessibleInterface(window->progressBar);
    if (live(window->baseScreen)) {
        for (QGraphicsItem *item : window->baseScreen->childItems()) {
            QGraphicsObject *object = item->toGraphicsObject();
            if (object && object->objectName() == QLatin1String("versionLabel"))
                children << QAccessible::queryAccessibleInterface(object);
        }
    }
    children.removeAll(nullptr);
    return children;
}

void AccessibilityWatcher::watchText(QGraphicsTextItem *item)
{
    toldNames.insert(item, AccessibleText::spokenText(item));
    // setHtml may change the document more than once; only a new name is news.
    connect(item->document(), &QTextDocument::contentsChanged, item, [this, item] {
        const QString name = AccessibleText::spokenText(item);
        if (name == toldNames.value(item))
            return;
        toldNames.insert(item, name);
        QAccessibleEvent event(item, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
        announce(name);
    });
}

bool AccessibilityWatcher::eventFilter(QObject *watched, QEvent *event)
{
    // The window comes back to the keyboard: after a dialog, or from another program.
    if (watched == window && event->type() == QEvent::WindowActivate && !activating)
        reassertActiveSoon();
    return QObject::eventFilter(watched, event);
}
