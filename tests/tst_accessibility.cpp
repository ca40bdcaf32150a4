// The window as assistive technology sees it, through Qt's accessibility interfaces: which
// controls are exposed in each state, what they are called, the press action against the device
// simulator, and the events a screen reader relies on to follow changes.

#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornprogressbar.h"
#include "support/windowharness.h"

#include <QAccessible>
#include <QDialog>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#ifdef ZELKOR_HAVE_QT_GUI_PRIVATE
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

// Each test builds its own WindowHarness and reads the window through QAccessible interfaces.
// Tests about events also install recordEvent or walkOnEvent as Qt's update handler and then
// examine the shared list of recorded events. A slot ending in _data supplies the rows for the
// test of the same name, which runs once per row.
class tst_Accessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void tree_showsWhatASightedUserSees_data();
    void tree_showsWhatASightedUserSees();
    void children_placeParentIndexAndIdHold();
    void pressAction_followsThePointersRules_data();
    void pressAction_followsThePointersRules();
    void pressOnConnect_logsInToTheDevice();
    void events_followConnectSelectAndUpload();
    void progressEvents_carryEachNewValue();
    void events_tellRevealedAndHiddenButtons();
    void items_tellTheirOwnChangesAtOnce_data();
    void items_tellTheirOwnChangesAtOnce();
    void announcements_speakWhatASightedUserNotices();
    void focus_isToldOnTabAndWhenTheWindowComesBack();
    void teardown_readerWalkingTheTreeOnEveryEventFindsNothingStale();
};

namespace {

// A copy of what an event said when it arrived. The event itself lives only as long as the handler
// call, and a control's name may have changed again before the test looks at it.
struct Recorded
{
    QAccessible::Event type;
    QObject *object;
    QAccessible::Id id;
    QString name;
    QVariant value;
    QAccessible::Role role = QAccessible::NoRole;
};

// Global because Qt's update handler is a plain function with no room for a context. cleanup()
// empties it after every test and data row; a test that wants to ignore earlier events clears it
// midway.
QList<Recorded> recorded;

// Name and role are read inside the handler, so a list of name changes shows each caption in turn
// and not the last one repeated.
void recordEvent(QAccessibleEvent *event)
{
    Recorded r{event->type(), event->object(), 0, QString(), QVariant()};
    // An event may have no interface behind it; the id then stays 0, the name empty and the role
    // NoRole.
    if (QAccessibleInterface *iface = event->accessibleInterface()) {
        r.id = QAccessible::uniqueId(iface);
        r.name = iface->text(QAccessible::Name);
        r.role = iface->role();
    }
    // The cast holds for this type alone: Qt sends value changes as QAccessibleValueChangeEvent,
    // while other events have no value to read.
    if (event->type() == QAccessible::ValueChanged)
        r.value = static_cast<QAccessibleValueChangeEvent *>(event)->value();
    recorded.append(r);
}

// What a reader may do on any event: read the whole tree from the application down.
int walk(QAccessibleInterface *iface, int depth = 0)
{
    // The depth starts at 0 and is cut off after 4, so at most five levels are read. A null or
    // invalid interface counts as 0, which lets callers pass whatever a query returned.
    if (!iface || !iface->isValid() || depth > 4)
        return 0;
    int seen = 1;
    // The answers are thrown away on purpose: asking is what makes an interface touch the item
    // behind it, and an item already gone would show up here.
    iface->text(QAccessible::Name);
    iface->rect();
    iface->state();
    for (int i = 0; i < iface->childCount(); ++i)
        seen += walk(iface->child(i), depth + 1);
    return seen;
}

// The nodes read over all events since the test last set it to 0.
int walkedOnEvents = 0;

// Records first, then reads the whole tree while the change that sent the event is still under
// way, which is the moment when a half-removed item could be reached.
void walkOnEvent(QAccessibleEvent *event)
{
    recordEvent(event);
    walkedOnEvents += walk(QAccessible::queryAccessibleInterface(qApp));
}

// Qt creates the interface at the first query and hands out the same one afterwards, so tests can
// compare the returned pointers.
QAccessibleInterface *viewInterface(WindowHarness &h)
{
    return QAccessible::queryAccessibleInterface(&h.window());
}

// One line per child: role, name, the states that matter to a listener, and a value.
QStringList describeChildren(WindowHarness &h)
{
    // The parts come in a fixed order and the expected rows are compared literally. An inactive
    // button reads: button "Select File" unavailable. A bar at the start reads: progress "File
    // transfer progress" 0.
    QStringList lines;
    QAccessibleInterface *view = viewInterface(h);
    for (int i = 0; i < view->childCount(); ++i) {
        QAccessibleInterface *child = view->child(i);
        QString line;
        switch (child->role()) {
        case QAccessible::Button:
            line = "button";
            break;
        case QAccessible::StaticText:
            line = "text";
            break;
        case QAccessible::ProgressBar:
            line = "progress";
            break;
        case QAccessible::Graphic:
            line = "graphic";
            break;
        default:
            // A role no test expects is written as its number, so it shows up in the failed
            // comparison and is not dropped.
            line = QString("role %1").arg(child->role());
        }
        line += " \"" + child->text(QAccessible::Name) + "\"";
        if (child->state().disabled)
            line += " unavailable";
        if (child->state().invisible)
            line += " invisible";
        // The value is added for any child that offers a value interface, whatever its role; a
        // button or text that began to offer one would change its line and fail the rows.
        if (QAccessibleValueInterface *value = child->valueInterface())
            line += " " + value->currentValue().toString();
        // Notes that a description exists, not its wording, so the text can change without
        // touching the expected rows.
        if (child->role() == QAccessible::Graphic &&
            !child->text(QAccessible::Description).isEmpty())
            line += " described";
        lines << line;
    }
    return lines;
}

// Gives the first match in child order, or null. A name is looked up as it is now: after login,
// "Connect" no longer finds the button that has become "Disconnect".
QAccessibleInterface *childNamed(WindowHarness &h, const QString &name)
{
    QAccessibleInterface *view = viewInterface(h);
    for (int i = 0; i < view->childCount(); ++i)
        if (view->child(i)->text(QAccessible::Name) == name)
            return view->child(i);
    return nullptr;
}

// A short write counts as failure and gives an empty path, so a test does not go on with a
// truncated file.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Runs the queued press of an accessibility action.
void flushPostedEvents()
{
    // Neither call waits for something still to come. What is already queued gets delivered, and a
    // count read afterwards covers just that.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The four main buttons while there is no connection. Rows for the start and for the time after a
// disconnect share them, since both must offer Connect alone.
const QStringList startButtons = {
    "button \"Connect\"",
    "button \"Select File\" unavailable",
    "button \"Start Upgrade\" unavailable",
    "button \"Cancel Upgrade\" unavailable",
};
// The 0 at the end is the bar's current value as describeChildren() appends it.
const QString progressAtZero = "progress \"File transfer progress\" 0";
const QString version = "text \"Software Version : 33\"";

} // namespace

// Built without Qt's private headers this does nothing, and tests that need events skip themselves
// unless accessibility is already active. The tests that just query interfaces run either way.
void tst_Accessibility::initTestCase()
{
#ifdef ZELKOR_HAVE_QT_GUI_PRIVATE
    // Qt hands events to an update handler only while its platform bridge is active, which on
    // the offscreen platform nobody switches on.
    if (QPlatformAccessibility *bridge =
            QGuiApplicationPrivate::platformIntegration()->accessibility())
        bridge->setActive(true);
#endif
}

// Events reach the test's handler only with the bridge switched on.
#define REQUIRE_EVENTS()                                                                           \
    do {                                                                                           \
        if (!QAccessible::isActive())                                                              \
            QSKIP("Qt's accessibility bridge cannot be switched on here");                         \
    } while (false)

void tst_Accessibility::cleanup()
{
    // Runs after each data row, also after a failed one. By then the test's harness has gone out
    // of scope, so events from closing the window still reached the handler; without this line the
    // next row's setup would be recorded as well.
    QAccessible::installUpdateHandler(nullptr);
    recorded.clear();
}

void tst_Accessibility::tree_showsWhatASightedUserSees_data()
{
    // The state is both the row's subject and the key the test uses to choose its steps, so
    // renaming one here means changing the conditions there.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("children");

    // The order of children is part of what is checked: buttons first, then the status and file
    // texts, the preview when shown, the bar and the version label.
    QTest::newRow("start") << "start"
                           << startButtons +
                                  QStringList{
                                      "text \"Press Connect Button To Connect With Zelkor\"",
                                      "text \"Selected File : - - -\"", progressAtZero, version};
    // Login renames the first button and makes Select File available. Start Upgrade stays
    // unavailable, because no file has been chosen yet.
    QTest::newRow("connected") << "connected"
                               << QStringList{"button \"Disconnect\"",
                                              "button \"Select File\"",
                                              "button \"Start Upgrade\" unavailable",
                                              "button \"Cancel Upgrade\" unavailable",
                                              "text \"Connection is Established With Zelkor\"",
                                              "text \"Selected File : - - -\"",
                                              progressAtZero,
                                              version};
    // A file name is read as the user sees it, markup-like characters included.
    QTest::newRow("file selected") << "file selected"
                                   << QStringList{"button \"Disconnect\"",
                                                  "button \"Select File\"",
                                                  "button \"Start Upgrade\"",
                                                  "button \"Cancel Upgrade\" unavailable",
                                                  "text \"Connection is Established With Zelkor\"",
                                                  "text \"Selected File : fw<2>&b.bin\"",
                                                  progressAtZero,
                                                  version};
    // The revealed button takes its place after the four main ones and before the texts. The rest
    // of the tree is as it was after login.
    QTest::newRow("service key") << "service key"
                                 << QStringList{"button \"Disconnect\"",
                                                "button \"Select File\"",
                                                "button \"Start Upgrade\" unavailable",
                                                "button \"Cancel Upgrade\" unavailable",
                                                "button \"Capture Image\"",
                                                "text \"Connection is Established With Zelkor\"",
                                                "text \"Selected File : - - -\"",
                                                progressAtZero,
                                                version};
    // Save Image lies over Capture Image: only the one on top is there to press.
    QTest::newRow("preview") << "preview"
                             << QStringList{"button \"Disconnect\"",
                                            "button \"Select File\" unavailable",
                                            "button \"Start Upgrade\" unavailable",
                                            "button \"Cancel Upgrade\" unavailable",
                                            "button \"Save Image\"",
                                            "text \"Connection is Established With Zelkor\"",
                                            "text \"Selected File : - - -\"",
                                            "graphic \"Captured device screen\" described",
                                            // The bar follows the frame's download too.
                                            "progress \"File transfer progress\" 100", version};
    // Disconnecting takes the picture and Save Image away, which uncovers Capture Image, now
    // unavailable. The bar is not reset and keeps the 100 of the finished frame.
    QTest::newRow("disconnected after preview")
        << "disconnected after preview"
        << startButtons +
               QStringList{// Revealed by the service key, it stays until the key hides it.
                           "button \"Capture Image\" unavailable",
                           "text \"Press Connect Button To Connect With Zelkor\"",
                           "text \"Selected File : - - -\"",
                           "progress \"File transfer progress\" 100", version};
}

void tst_Accessibility::tree_showsWhatASightedUserSees()
{
    QFETCH(QString, state);
    QFETCH(QStringList, children);

    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    QAccessibleInterface *view = viewInterface(h);
    QVERIFY(view);
    // The view stands for the window itself: there is no extra level between the window and its
    // controls.
    QCOMPARE(view->role(), QAccessible::Window);
    QCOMPARE(view->text(QAccessible::Name), QString("Zelkor Upgrade Utility"));

    // Every state but the first needs a session, so the steps below build on a completed login.
    if (state != "start")
        QVERIFY(h.connectAndLogIn());
    if (state == "file selected") {
        // The answer has to be queued before the click, as the click is what asks for a file.
        h.dialogs().openAnswers << writeFile(h.workDir() + "/fw<2>&b.bin", "firmware");
        h.click(p.selectFileButton());
    }
    if (state == "service key")
        QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
    // Matches two rows, "preview" and "disconnected after preview"; the second goes on from here
    // to the disconnect below.
    if (state.contains("preview")) {
        QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
        h.click(p.captureImageButton());
        // The frame comes from the simulator over a connection, so the state is reached some time
        // after the click. Save Image appearing marks it.
        QTRY_VERIFY(p.saveImageButton()->isVisible());
    }
    if (state == "disconnected after preview") {
        h.click(p.connectButton());
        // Waits for the caption to turn back, so the tree is not read halfway through the
        // disconnect.
        QTRY_COMPARE(p.connectButton()->caption(), QString("Connect"));
    }

    QCOMPARE(describeChildren(h), children);
}

// Checks that the links between window and children agree in both directions, that positions match
// the drawn items, and that interfaces and ids last as long as the window does. The preview state
// is used because it has overlapping items.
void tst_Accessibility::children_placeParentIndexAndIdHold()
{
    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    QVERIFY(h.connectAndLogIn());
    QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
    h.click(p.captureImageButton());
    QTRY_VERIFY(p.saveImageButton()->isVisible());

    QAccessibleInterface *view = viewInterface(h);
    // Listed in the order of the tree, since position i here is compared with child i. Adding or
    // moving a control means changing this list and the index 7 used for the preview below.
    const QList<QGraphicsItem *> items = {
        p.connectButton(),       p.selectFileButton(), p.startUpgradeButton(),
        p.cancelUpgradeButton(), p.saveImageButton(),  p.statusText(),
        p.selectedFileText(),    p.previewItem(),      p.progressBar()};
    // Nine items and the label, so ten children. The version label has no entry in the list and
    // therefore comes last.
    QCOMPARE(view->childCount(), items.size() + 1); // and the version label

    for (int i = 0; i < items.size(); ++i) {
        QAccessibleInterface *child = view->child(i);
        QVERIFY(child);
        // Parent and index must undo child(): a reader moves to a sibling by asking for the parent
        // and then for the next index.
        QCOMPARE(child->parent(), view);
        QCOMPARE(view->indexOfChild(child), i);
        // Where the item is drawn on the screen, through the view's scaling.
        const QRect inViewport =
            h.window().mapFromScene(items[i]->sceneBoundingRect()).boundingRect();
        const QRect expected(h.window().viewport()->mapToGlobal(inViewport.topLeft()),
                             inViewport.size());
        QCOMPARE(child->rect(), expected);
        // A child reaching outside the window's rectangle could not be found by a reader that
        // searches from the window down.
        QVERIFY(view->rect().contains(child->rect()));
        // The status texts lie under the preview; a point on them finds the picture.
        QAccessibleInterface *atCentre =
            view->childAt(expected.center().x(), expected.center().y());
        if (items[i] == p.statusText() || items[i] == p.selectedFileText())
            QCOMPARE(atCentre->role(), QAccessible::Graphic);
        else
            QCOMPARE(atCentre, child);
    }
    // A spot 5 pixels from the left edge and 60 above the bottom holds no control, so the search
    // must give null and not the nearest child or the window.
    QVERIFY(!view->childAt(view->rect().left() + 5, view->rect().bottom() - 60));

    // The same control keeps its interface and id while its caption and the tree change.
    QAccessibleInterface *disconnect = view->child(0);
    // The ids are kept as well as the pointer, because after the window is destroyed an id can
    // still be looked up, while the pointer must not be used any more.
    const QAccessible::Id id = QAccessible::uniqueId(disconnect);
    const QAccessible::Id previewId = QAccessible::uniqueId(view->child(7));
    h.click(p.connectButton());
    QTRY_COMPARE(p.connectButton()->caption(), QString("Connect"));
    // The same pointer, not merely an equal name: a reader holding the button from before the
    // disconnect still holds the right one.
    QCOMPARE(view->child(0), disconnect);
    QCOMPARE(QAccessible::uniqueId(view->child(0)), id);
    QCOMPARE(view->child(0)->text(QAccessible::Name), QString("Connect"));
    // Four main buttons, Capture Image, two texts, the bar and the version label make 9; the
    // picture has left the tree.
    QCOMPARE(view->childCount(), 9); // Capture Image, revealed, stays
    // The preview's interface stays registered for when it is shown again, and leaves with the
    // window; the window's own ids go with it.
    QVERIFY(QAccessible::accessibleInterface(previewId));
    // From here on the view and child pointers are dangling, so the checks that follow go by id.
    h.destroyWindow();
    QVERIFY(!QAccessible::accessibleInterface(previewId));
    QVERIFY(!QAccessible::accessibleInterface(id));
}

// Each row names a button, something that happens around the press, and how many clicks must come
// of it. An empty circumstance means nothing interferes.
void tst_Accessibility::pressAction_followsThePointersRules_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("circumstance");
    QTest::addColumn<int>("clicks");

    QTest::newRow("active") << "connect"
                            << "" << 1;
    // Without a connection Select File is unavailable, so its press must be ignored.
    QTest::newRow("inactive") << "selectFile"
                              << "" << 0;
    QTest::newRow("hidden service button") << "saveLog"
                                           << "" << 0;
    QTest::newRow("modal box open") << "connect"
                                    << "modal" << 0;
    // The press is accepted while the button is active and dropped when it runs, which shows that
    // the state is checked at the later moment.
    QTest::newRow("made inactive before the press runs") << "connect"
                                                         << "deactivate" << 0;
    QTest::newRow("window hidden") << "connect"
                                   << "hidden" << 0;
}

// Requests a press through the accessibility interface, changes the circumstance between the
// request and its delivery where the row says so, and counts the clicks that come out.
void tst_Accessibility::pressAction_followsThePointersRules()
{
    QFETCH(QString, button);
    QFETCH(QString, circumstance);
    QFETCH(int, clicks);

    WindowHarness h;
    QVERIFY(h.startWithoutDevice());
    MainWindowProbe &p = h.probe();
    // Any name other than the two tested for means the Save Log button, so a new row with another
    // button needs a new case here.
    OrnButton *target = button == "connect"      ? p.connectButton()
                        : button == "selectFile" ? p.selectFileButton()
                                                 : p.saveLogButton();
    // A hidden button is not in the tree, but a reader may still hold its interface.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(target);
    QVERIFY(iface);
    QAccessibleActionInterface *action = iface->actionInterface();
    QVERIFY(action);
    QCOMPARE(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});

    // Created in every row but shown in just one. Being declared after the harness, it is
    // destroyed before it; the other way round the window would delete a child that lives on the
    // stack.
    QDialog modal(&h.window());
    if (circumstance == "modal") {
        modal.setModal(true);
        modal.show();
        QVERIFY(QTest::qWaitForWindowExposed(&modal));
    }
    // Connected before the action, so that a click sent directly from doAction() would be seen and
    // fail the check for 0.
    QSignalSpy clicked(target, &OrnButton::clicked);
    action->doAction(QAccessibleActionInterface::pressAction());
    // The press runs from the event loop, as a pointer's would; the rules apply then.
    QCOMPARE(clicked.count(), 0);
    // These two changes come after the press was requested and before the event loop delivers it.
    if (circumstance == "deactivate")
        target->setActive(false);
    if (circumstance == "hidden")
        h.window().hide();
    flushPostedEvents();
    QCOMPARE(clicked.count(), clicks);
    // Counting the signal does not show that the window reacted; Connect becoming inactive does.
    if (clicks)
        QCOMPARE(p.connectButton()->isActive(), false); // connecting: the slot really ran
}

// Goes the whole way from the accessibility action to the simulator: the press is requested, the
// login command arrives and the button's name changes.
void tst_Accessibility::pressOnConnect_logsInToTheDevice()
{
    WindowHarness h;
    QVERIFY(h.start());
    // Looked up by name once and kept. The later checks read the changed names from this same
    // interface; a new lookup for "Connect" would fail while connected.
    QAccessibleInterface *connect = childNamed(h, "Connect");
    QVERIFY(connect);
    QCOMPARE(connect->role(), QAccessible::Button);
    connect->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    // Waiting on the simulator's side shows that the press reached the network and did not stop at
    // a changed caption.
    QVERIFY(h.simulator().waitForCommand("USER anonymous"));
    QTRY_COMPARE(connect->text(QAccessible::Name), QString("Disconnect"));
    QCOMPARE(h.statusText(), QString("Connection is Established With Zelkor"));

    // Pressing it again disconnects, as a second click does.
    connect->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(connect->text(QAccessible::Name), QString("Connect"));
    // The caption alone could change with the session still there; the window must have let go of
    // its FTP object too.
    QVERIFY(!h.probe().ftp());
}

// Follows one session from login to a finished upgrade and then compares, object by object, which
// names, values and states were told and in what order.
void tst_Accessibility::events_followConnectSelectAndUpload()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.start({"--rate", "2000000"}));
    MainWindowProbe &p = h.probe();
    QAccessibleInterface *view = viewInterface(h);
    QVERIFY(view);
    // Installed after the window has started, so events from building it are not in the counts
    // below.
    QAccessible::installUpdateHandler(recordEvent);

    // Counts by object, as the same event type also arrives for other buttons. Reading through
    // as_const keeps the loop from detaching the shared list.
    auto stateChanges = [](QObject *object) {
        int changes = 0;
        for (const Recorded &r : std::as_const(recorded))
            if (r.type == QAccessible::StateChanged && r.object == object)
                ++changes;
        return changes;
    };
    QVERIFY(h.connectAndLogIn());
    // Activity is told as it changes.
    QTRY_COMPARE(stateChanges(p.selectFileButton()), 1);
    // 4 << 20 is 4194304 bytes, enough data for the transfer to report progress along the way.
    h.dialogs().openAnswers << writeFile(h.workDir() + "/fw.bin", QByteArray(4 << 20, 'z'));
    h.click(p.selectFileButton());
    h.click(p.startUpgradeButton());
    // The upload runs at the simulator's given rate, so this wait has a longer limit of 20
    // seconds. The box marks the end of the upgrade.
    QTRY_COMPARE_WITH_TIMEOUT(h.dialogs().boxes.size(), 1, 20000);
    QCOMPARE(h.boxes(), QStringList{"Notification / Firmware Upgrade Successfully Done"});

    auto named = [](QObject *object) {
        QStringList names;
        for (const Recorded &r : std::as_const(recorded))
            if (r.type == QAccessible::NameChanged && r.object == object)
                names << r.name;
        return names;
    };
    // The full list is compared, so a second event with the same caption would fail as surely as a
    // missing one.
    QCOMPARE(named(p.connectButton()), QStringList{"Disconnect"});
    QCOMPARE(
        named(p.statusText()),
        (QStringList{"Trying to Connect With Zelkor ...", "Connection is Established With Zelkor",
                     "Please Do Not Unplug Upgrade is in Progress on Zelkor"}));
    QCOMPARE(named(p.selectedFileText()), QStringList{"Selected File : fw.bin"});

    // Which percentages appear depends on how the transfer is cut up. The test therefore asks for
    // values that do not go back and end at 100, and not for an exact list.
    QList<int> values;
    for (const Recorded &r : std::as_const(recorded))
        if (r.type == QAccessible::ValueChanged && r.object == p.progressBar())
            values << r.value.toInt();
    QVERIFY(!values.isEmpty());
    QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
    QCOMPARE(values.last(), 100);
    QCOMPARE(childNamed(h, "File transfer progress")->valueInterface()->currentValue().toInt(),
             100);

    // Select File turned unavailable once the upgrade began.
    QCOMPARE(stateChanges(p.selectFileButton()), 2);
}

// Feeds the window's progress slot directly, with no device involved, so that the exact list of
// values can be checked.
void tst_Accessibility::progressEvents_carryEachNewValue()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.startWithoutDevice());
    QAccessibleInterface *bar = childNamed(h, "File transfer progress");
    QVERIFY(bar);
    QAccessible::installUpdateHandler(recordEvent);

    // Through the window's transfer slot: a repeated percentage is no news.
    for (const auto &[done, total] : {std::pair{1, 4}, {2, 4}, {2, 4}, {3, 3}})
        h.probe().updateDataTransferProgress(done, total);
    QList<QVariant> values;
    // Matches by accessible id here, which also shows that the events refer to the very interface
    // found by name.
    for (const Recorded &r : std::as_const(recorded))
        if (r.type == QAccessible::ValueChanged && r.id == QAccessible::uniqueId(bar))
            values << r.value;
    // 1 of 4 gives 25 and 2 of 4 gives 50; the second 2 of 4 sends nothing, and 3 of 3 gives 100.
    // Four calls, three events.
    QCOMPARE(values, (QList<QVariant>{25, 50, 100}));
    QCOMPARE(bar->valueInterface()->currentValue(), QVariant(100));
    QCOMPARE(bar->valueInterface()->maximumValue(), QVariant(100));
    QCOMPARE(bar->valueInterface()->minimumValue(), QVariant(0));
}

// The service key Shift+L toggles Capture Log. A reader has to hear the button enter the tree and
// leave it, although the button object exists throughout.
void tst_Accessibility::events_tellRevealedAndHiddenButtons()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    QVERIFY(viewInterface(h));
    QVERIFY(h.connectAndLogIn());
    QAccessible::installUpdateHandler(recordEvent);

    // Says whether an event came at all, regardless of order or number; the order is checked in
    // items_tellTheirOwnChangesAtOnce().
    auto seen = [](QAccessible::Event type, QObject *object) {
        for (const Recorded &r : std::as_const(recorded))
            if (r.type == type && r.object == object)
                return true;
        return false;
    };
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    QTRY_VERIFY(seen(QAccessible::ObjectCreated, p.captureLogButton()));
    QVERIFY(seen(QAccessible::ObjectShow, p.captureLogButton()));
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    QTRY_VERIFY(seen(QAccessible::ObjectHide, p.captureLogButton()));
    // Destroyed here means gone from the accessible tree. The button itself lives on and its
    // pointer stays usable.
    QVERIFY(seen(QAccessible::ObjectDestroyed, p.captureLogButton()));
    // Shift+L must leave the image button alone, so no event may claim that it appeared.
    QVERIFY(!seen(QAccessible::ObjectCreated, p.captureImageButton()));
}

// The steps in "before" run unrecorded, then "change" runs with the handler installed. "told" is
// the exact list of resulting events in order, each written as a word and the item's name; an
// empty list means silence.
void tst_Accessibility::items_tellTheirOwnChangesAtOnce_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("button made available")
        << QStringList() << "activate Select File" << QStringList{"state Select File"};
    // Out of a pointer's reach, the button is no child of the window for a reader.
    QTest::newRow("hidden button made available")
        << QStringList() << "activate Capture Image" << QStringList();
    QTest::newRow("service button revealed")
        << QStringList() << "show Capture Image"
        << QStringList{"created Capture Image", "shown Capture Image"};
    // Hiding is told before leaving the tree, just as creation is told before showing.
    QTest::newRow("service button hidden")
        << QStringList{"show Capture Image"} << "hide Capture Image"
        << QStringList{"hidden Capture Image", "destroyed Capture Image"};
    // The service buttons share one place; the later one lies on top.
    QTest::newRow("button shown over another")
        << QStringList{"show Capture Image"} << "show Save Image"
        << QStringList{"hidden Capture Image", "destroyed Capture Image", "created Save Image",
                       "shown Save Image"};
    // Capture Image becomes visible but stays covered by Save Image, so for a reader nothing has
    // changed.
    QTest::newRow("button shown under another")
        << QStringList{"show Save Image"} << "show Capture Image" << QStringList();
    // Removing the upper button brings the lower one back without anyone touching it: hiding one
    // item has to tell about two.
    QTest::newRow("covering button hidden")
        << QStringList{"show Capture Image", "show Save Image"} << "hide Save Image"
        << QStringList{"hidden Save Image", "destroyed Save Image", "created Capture Image",
                       "shown Capture Image"};
    // The covered button does change its state, but as it is not in the tree, no state event may
    // be sent for it.
    QTest::newRow("covered button made available")
        << QStringList{"show Capture Image", "show Save Image"} << "activate Capture Image"
        << QStringList();
    QTest::newRow("picture shown")
        << QStringList() << "show picture"
        << QStringList{"created Captured device screen", "shown Captured device screen"};
    QTest::newRow("picture hidden")
        << QStringList{"show picture"} << "hide picture"
        << QStringList{"hidden Captured device screen", "destroyed Captured device screen"};
}

// Plays the row's steps on the items themselves and translates the recorded events into the words
// used by the rows.
void tst_Accessibility::items_tellTheirOwnChangesAtOnce()
{
    QFETCH(QStringList, before);
    QFETCH(QString, change);
    QFETCH(QStringList, told);
    REQUIRE_EVENTS();

    WindowHarness h;
    QVERIFY(h.startWithoutDevice());
    MainWindowProbe &p = h.probe();
    QVERIFY(viewInterface(h));
    // The keys are the captions used in the steps. A step with a caption not listed here would
    // look up a null button.
    const QMap<QString, OrnButton *> buttons = {{"Select File", p.selectFileButton()},
                                                {"Capture Image", p.captureImageButton()},
                                                {"Save Image", p.saveImageButton()}};
    QPixmap picture(8, 6);
    picture.fill(Qt::gray);
    auto apply = [&](const QString &step) {
        // "show Capture Image" splits at the first space into the verb "show" and the target
        // "Capture Image"; the rest of the spaces stay in the target.
        const QString verb = step.section(' ', 0, 0);
        const QString target = step.section(' ', 1);
        // The picture is no OrnButton, so its two steps must be caught before the last branch,
        // which would look up "picture" among the buttons.
        if (verb == "activate")
            buttons.value(target)->setActive(true);
        else if (step == "show picture")
            p.previewItem()->setPicture(picture);
        else if (step == "hide picture")
            p.previewItem()->setVisible(false);
        else
            buttons.value(target)->setVisible(verb == "show");
    };
    // Run before the handler is installed, so that the list holds what the change under test
    // causes and nothing from the setup.
    for (const QString &step : std::as_const(before))
        apply(step);
    QAccessible::installUpdateHandler(recordEvent);

    // No event is processed, so nothing is repainted: the items themselves tell.
    apply(change);
    // Event types without a word here are left out of the comparison. An announcement also arrives
    // as ObjectShow, so the rows demand in passing that none is sent during the change itself.
    const QMap<QAccessible::Event, QString> words = {{QAccessible::StateChanged, "state"},
                                                     {QAccessible::ObjectCreated, "created"},
                                                     {QAccessible::ObjectShow, "shown"},
                                                     {QAccessible::ObjectHide, "hidden"},
                                                     {QAccessible::ObjectDestroyed, "destroyed"}};
    QStringList heard;
    for (const Recorded &r : std::as_const(recorded))
        if (words.contains(r.type))
            heard << words.value(r.type) + " " + r.name;
    QCOMPARE(heard, told);
}

// Checks the messages spoken without the reader moving to a control: status changes, buttons
// appearing, the chosen file, a Tab with nowhere to go and the place of a saved capture.
void tst_Accessibility::announcements_speakWhatASightedUserNotices()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    QVERIFY(viewInterface(h));
    QAccessible::installUpdateHandler(recordEvent);

    // What a reader presents at once: a notification showing, named by the message.
    auto announced = [] {
        // The role tells an announcement apart from a button or picture being shown, which uses
        // the same event type.
        QStringList messages;
        for (const Recorded &r : std::as_const(recorded))
            if (r.type == QAccessible::ObjectShow && r.role == QAccessible::Notification)
                messages << r.name;
        return messages;
    };
    // Grows with the test and is compared as a whole each time, so a repeated or unexpected
    // message fails at the next comparison.
    QStringList expected;
    QVERIFY(h.connectAndLogIn());
    expected << "Trying to Connect With Zelkor ..."
             << "Connection is Established With Zelkor";
    QTRY_COMPARE(announced(), expected);

    // A button that appears; a Tab that finds no other button.
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    expected << "Capture Log button shown";
    QTRY_COMPARE(announced(), expected);
    // Hiding the button adds nothing to the expected list: if its going were announced, the
    // comparison after the file selection would fail.
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    h.dialogs().openAnswers << writeFile(h.workDir() + "/fw <1>.bin", "firmware");
    h.click(p.selectFileButton());
    expected << "Selected File : fw <1>.bin";
    QTRY_COMPARE(announced(), expected);

    // What one press changes is heard together, the one not cutting the other short.
    h.click(p.connectButton());
    // Disconnecting clears the chosen file and changes the status. Both texts arrive as one
    // message joined by a full stop, in this order.
    expected << "Selected File : - - -. Press Connect Button To Connect With Zelkor";
    QTRY_COMPARE(announced(), expected);
    QTest::keyClick(&h.window(), Qt::Key_Tab);
    // After the disconnect Connect is the one button left to focus, so Tab cannot move and says
    // why.
    expected << "Only Connect is available";
    QTRY_COMPARE(announced(), expected);

    // The notification stands in nobody's way: no child of the window, nothing on the screen.
    QAccessibleInterface *view = viewInterface(h);
    for (int i = 0; i < view->childCount(); ++i)
        QVERIFY(view->child(i)->role() != QAccessible::Notification);

    // Where a capture went, which the dialog's closing does not say.
    QVERIFY(h.connectAndLogIn());
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    h.click(p.captureLogButton());
    // The log has to be fetched from the simulator first, so the wait may take up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(p.saveLogButton()->isVisible(), 10000);
    // Queued before the click on Save Log, which is what asks for a target path.
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{h.workDir() + "/device.log", QString()};
    h.click(p.saveLogButton());
    // Said with whatever else the save changed, once the reader has the window back.
    QTRY_VERIFY(!announced().filter("Saved as device.log").isEmpty());
}

// Follows the focus through three changes: a Tab inside the window, another window taking over and
// giving back, and a dialog opening and closing.
void tst_Accessibility::focus_isToldOnTabAndWhenTheWindowComesBack()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    h.window().activateWindow();
    // A button counts as focused only in the active window, so the test cannot begin before the
    // window system has made this one active.
    QVERIFY(QTest::qWaitForWindowActive(&h.window()));
    QVERIFY(h.connectAndLogIn());
    QAccessibleInterface *view = viewInterface(h);
    QAccessibleInterface *connect = QAccessible::queryAccessibleInterface(p.connectButton());
    QAccessibleInterface *selectFile = QAccessible::queryAccessibleInterface(p.selectFileButton());
    QAccessibleInterface *start = QAccessible::queryAccessibleInterface(p.startUpgradeButton());
    QVERIFY(connect->state().focused);
    QAccessible::installUpdateHandler(recordEvent);

    auto lastFocus = [] {
        // Searches from the newest event back, so earlier focus moves do not matter; null means
        // that no focus event was recorded.
        for (auto it = recorded.crbegin(); it != recorded.crend(); ++it)
            if (it->type == QAccessible::Focus)
                return it->object;
        return static_cast<QObject *>(nullptr);
    };
    QTest::keyClick(&h.window(), Qt::Key_Tab);
    // Compared without waiting: the event must have been sent by the time the key press has been
    // handled.
    QCOMPARE(lastFocus(), p.selectFileButton());
    QVERIFY(selectFile->state().focused);
    QVERIFY(selectFile->state().focusable);
    QVERIFY(!connect->state().focused);
    QVERIFY(connect->state().focusable);
    // Tab never reaches a grey button: it is no focus stop.
    QVERIFY(!start->state().focusable);
    // Asked from the window down, the answer must agree with the button's own focused state.
    QCOMPARE(view->focusChild(), selectFile);

    // Another window takes the keyboard: no button is focused meanwhile. When the window has
    // it back, the reader hears the button, after the window itself.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!selectFile->state().focused);
    // Drops the focus event of the Tab above, which names the same button and would otherwise
    // satisfy the check below.
    recorded.clear();
    other.close();
    h.window().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&h.window()));
    QTRY_COMPARE(lastFocus(), p.selectFileButton());
    QVERIFY(selectFile->state().focused);

    // A dialog of the window closes: a reader that took its going for the window's is told
    // again that the window is active, then which button has the focus.
    recorded.clear();
    h.dialogs().openAnswers << QString();
    // Return presses the focused button, Select File, so a dialog is asked for; the one recorded
    // caption confirms it.
    QTest::keyClick(&h.window(), Qt::Key_Return);
    QCOMPARE(h.dialogs().openCaptions.size(), 1);
    auto activeThenFocus = [&] {
        // Remembers that the window's state change was seen and accepts a focus event only after
        // it. A focus event that comes first does not count, since a reader would then hear the
        // window last and lose the button.
        qsizetype active = -1;
        for (qsizetype i = 0; i < recorded.size(); ++i) {
            const Recorded &r = recorded.at(i);
            if (r.type == QAccessible::StateChanged && r.object == &h.window())
                active = i;
            else if (active >= 0 && r.type == QAccessible::Focus &&
                     r.object == p.selectFileButton())
                return true;
        }
        return false;
    };
    QTRY_VERIFY(activeThenFocus());
    QVERIFY(view->state().active);
}

// Destroys the window in its fullest state while every event triggers a complete read of the tree.
// Each interface must be either usable or already unreachable at any moment of the teardown.
void tst_Accessibility::teardown_readerWalkingTheTreeOnEveryEventFindsNothingStale()
{
    REQUIRE_EVENTS();
    WindowHarness h;
    QVERIFY(h.start());
    MainWindowProbe &p = h.probe();
    QVERIFY(h.connectAndLogIn());
    QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
    h.click(p.captureImageButton());
    QTRY_VERIFY(p.saveImageButton()->isVisible());
    // Makes sure that the picture and all other children are there before the teardown, so the
    // walks have something to meet.
    QCOMPARE(viewInterface(h)->childCount(), 10);

    // Connected, with the picture shown: the window goes while a reader reads on every event
    // (the sanitizer run catches a stale item read on the way).
    walkedOnEvents = 0;
    QAccessible::installUpdateHandler(walkOnEvent);
    h.destroyWindow();
    // Had no event arrived, or had no walk found anything, the teardown would have passed without
    // being tested.
    QVERIFY(walkedOnEvents > 0);
    // One node is left, the application itself: the destroyed window is no longer listed below it.
    QCOMPARE(walk(QAccessible::queryAccessibleInterface(qApp)), 1);
}

// Supplies main(), which creates the application and runs the slots. As the class is declared in a
// .cpp file, its moc output has to be included after it.
QTEST_MAIN(tst_Accessibility)
#include "tst_accessibility.moc"
