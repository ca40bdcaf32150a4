#ifndef ACCESSIBILITYWATCHER_H
#define ACCESSIBILITYWATCHER_H

#include <QAccessible>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class MainWindow;
class QGraphicsTextItem;

// Decides which drawn controls assistive technology sees (those a sighted user can see). The
// drawn items tell their own changes as they happen; the status texts' changes are told here.
// What a sighted user notices without looking for it (a new status, the chosen file, a button
// or picture that appears) is also announced, to be spoken at once. One per window, its child.
class AccessibilityWatcher : public QObject
{
    Q_OBJECT

public:
    // The window's watcher, made on first use.
    static AccessibilityWatcher *of(MainWindow *window);
    ~AccessibilityWatcher() override;

    // The exposed controls in reading order (button column, status panel, progress bar,
    // version); empty once the window has started tearing its scene down.
    QList<QAccessibleInterface *> visibleChildren() const;
    // The notification that speaks the announcements.
    QAccessibleInterface *announcementInterface() const;
    // Has `message` spoken for the window's user, if assistive technology is listening.
    static void announceFor(MainWindow *window, const QString &message);
    // Once the window is active again after one of its dialogs or boxes closed, tells assistive
    // technology again that the window is active and which button has the focus: on Debian 12's
    // stack a reader may have taken the dialog's going for the window's and be left with no
    // active window at all.
    static void afterDialog(MainWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit AccessibilityWatcher(MainWindow *window);

    void watchText(QGraphicsTextItem *item);
    // Queues `message`; what one event changes is spoken as one announcement.
    void announce(const QString &message);
    // Queues the news that `control` appeared: said after the messages, if it is still there.
    void announceAppearance(QObject *control);
    QString appearances() const;
    void flushAnnouncements();
    void sendAnnouncements();
    void reassertActiveSoon();
    void reassertActive();
    void tellActive();

    MainWindow *window;
    mutable QAccessible::Id announcementId = 0;
    QStringList pendingAnnouncements;
    QList<QPointer<QObject>> pendingAppearances;
    bool reassertPending = false;
    // After a dialog, until the reader has been told the window is active again.
    bool holdAnnouncements = false;
    bool activating = false;
    QHash<QGraphicsTextItem *, QString> toldNames;
};

#endif // ACCESSIBILITYWATCHER_H
