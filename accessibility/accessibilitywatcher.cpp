#include "accessibilitywatcher.h"

#include "accessibility/accessibleannouncement.h"
#include "accessibility/accessiblebutton.h"
#include "accessibility/accessiblepreview.h"
#include "accessibility/accessibletext.h"
#include "app/mainwindow.h"
#include "items/buttonfocuschain.h"
#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsPixmapItem>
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
    window->viewport()->installEventFilter(this);
    window->installEventFilter(this);
    told = currentChildren();
    watchText(window->statusText);
    watchText(window->selectedFileText);
    // A Tab that goes nowhere moves no focus, so a reader would say nothing.
    if (window->focusChain)
        connect(window->focusChain, &ButtonFocusChain::stayed, this, [this](OrnButton *button) {
            announce(button->active ? tr("Only %1 is available").arg(button->caption())
                                    : tr("No button is available"));
        });
}

AccessibilityWatcher::~AccessibilityWatcher()
{
    if (previewId && QAccessible::accessibleInterface(previewId))
        QAccessible::deleteAccessibleInterface(previewId);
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
    if (pendingAnnouncements.isEmpty())
        QMetaObject::invokeMethod(this, &AccessibilityWatcher::flushAnnouncements,
                                  Qt::QueuedConnection);
    pendingAnnouncements.append(message);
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
    const QString message = pendingAnnouncements.join(QStringLiteral(". "));
    pendingAnnouncements.clear();
    if (!message.isEmpty() && window->QGraphicsView::scene())
        static_cast<AccessibleAnnouncement *>(announcementInterface())->announce(message);
}

QAccessibleInterface *AccessibilityWatcher::previewInterface() const
{
    if (previewId)
        if (QAccessibleInterface *known = QAccessible::accessibleInterface(previewId))
            return known;
    auto *preview = new AccessiblePreview(window, window->previewItem);
    previewId = QAccessible::registerAccessibleInterface(preview);
    return preview;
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
    if (live(window->previewItem) && AccessiblePreview::isShown(window->previewItem))
        children << previewInterface();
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

QList<AccessibilityWatcher::Shown> AccessibilityWatcher::currentChildren() const
{
    QList<Shown> shown;
    for (QAccessibleInterface *child : visibleChildren())
        shown.append({QAccessible::uniqueId(child), bool(child->state().disabled)});
    return shown;
}

bool AccessibilityWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window) {
        // The window comes back to the keyboard: after a dialog, or from another program.
        if (event->type() == QEvent::WindowActivate && !activating)
            reassertActiveSoon();
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Paint)
        compareChildren();
    return QObject::eventFilter(watched, event);
}

void AccessibilityWatcher::compareChildren()
{
    const QList<Shown> now = currentChildren();
    if (now == told)
        return;

    auto find = [](const QList<Shown> &list, QAccessible::Id id) -> const Shown * {
        for (const Shown &shown : list)
            if (shown.id == id)
                return &shown;
        return nullptr;
    };
    for (const Shown &before : std::as_const(told)) {
        if (find(now, before.id))
            continue;
        if (QAccessibleInterface *gone = QAccessible::accessibleInterface(before.id)) {
            QAccessibleEvent hidden(gone, QAccessible::ObjectHide);
            QAccessible::updateAccessibility(&hidden);
            // Tells the reader's copy of the tree that the child left it.
            QAccessibleEvent left(gone, QAccessible::ObjectDestroyed);
            QAccessible::updateAccessibility(&left);
        }
    }
    for (const Shown &after : now) {
        QAccessibleInterface *iface = QAccessible::accessibleInterface(after.id);
        if (!iface)
            continue;
        const Shown *before = find(told, after.id);
        if (!before) {
            QAccessibleEvent joined(iface, QAccessible::ObjectCreated);
            QAccessible::updateAccessibility(&joined);
            QAccessibleEvent shown(iface, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
            // Readers keep quiet about a button that shows; a sighted user sees it appear.
            if (iface->role() == QAccessible::Button)
                announce(
                    after.disabled
                        ? tr("%1 button shown, unavailable").arg(iface->text(QAccessible::Name))
                        : tr("%1 button shown").arg(iface->text(QAccessible::Name)));
            else if (iface->role() == QAccessible::Graphic)
                announce(iface->text(QAccessible::Name));
        } else if (before->disabled != after.disabled) {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(iface, changed);
            QAccessible::updateAccessibility(&event);
        }
    }
    told = now;
}
