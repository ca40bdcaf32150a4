// The window with the keyboard alone, against the device simulator: which buttons Tab reaches in
// each state of the road, Space and Return pressing the focused button under the pointer's
// rules, the focus leaving a button that goes grey or hides, and the focus ring, drawn only for
// a keyboard user.

#include "items/buttonfocuschain.h"
#include "items/ornbutton.h"
#include "support/imagediff.h"
#include "support/windowharness.h"

#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <utility>

class tst_Keyboard : public QObject
{
    Q_OBJECT

private slots:
    void tabOrder_followsTheWindowsState_data();
    void tabOrder_followsTheWindowsState();
    void keys_pressTheFocusedButton_data();
    void keys_pressTheFocusedButton();
    void keys_pressNothingWhileABoxIsOpen();
    void keys_actOnlyOnceTheKeyboardMovedTheFocus_data();
    void keys_actOnlyOnceTheKeyboardMovedTheFocus();
    void doublePress_startsOneAction_data();
    void doublePress_startsOneAction();
    void focus_followsTheUpgradeRoad();
    void focus_leavesAHiddenOrCoveredButton();
    void ring_onlyForTheKeyboard();
};

namespace {

ButtonFocusChain *chainOf(WindowHarness &h)
{
    return ButtonFocusChain::of(&h.window());
}

QString focusedCaption(WindowHarness &h)
{
    OrnButton *focused = chainOf(h)->current();
    return focused ? focused->caption() : QStringLiteral("(none)");
}

void key(WindowHarness &h, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(&h.window(), k, modifiers);
}

// Tabs until the focus is on `caption`; false after a round of the column without it.
bool tabTo(WindowHarness &h, const QString &caption)
{
    for (int i = 0; i < 10 && focusedCaption(h) != caption; ++i)
        key(h, Qt::Key_Tab);
    return focusedCaption(h) == caption;
}

QString writeFirmware(WindowHarness &h)
{
    QString path = h.workDir() + "/fw.bin";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(64 * 1024, 'z')) != 64 * 1024)
        return QString();
    return path;
}

// Brings the window to a named state of the road with the keyboard where it can: "start",
// "connected", "image revealed" (Shift+R), "log revealed" (Shift+L), "file chosen".
bool reach(WindowHarness &h, const QString &state)
{
    if (state == "start")
        return true;
    if (!h.connectAndLogIn())
        return false;
    QCoreApplication::processEvents();
    if (state == "image revealed")
        key(h, Qt::Key_R, Qt::ShiftModifier);
    else if (state == "log revealed")
        key(h, Qt::Key_L, Qt::ShiftModifier);
    else if (state == "file chosen") {
        h.dialogs().openAnswers << writeFirmware(h);
        key(h, Qt::Key_Tab); // Select File
        key(h, Qt::Key_Return);
        if (!h.probe().startUpgradeButton()->isActive())
            return false;
    }
    QCoreApplication::processEvents();
    return true;
}

// A double click as the pointer gives it: press and release, then, a moment later, the second
// press, which Qt delivers as a double click, and its release.
void doubleClick(WindowHarness &h, OrnButton *button, int pauseMs)
{
    QWidget *viewport = h.window().viewport();
    const QPoint at = h.window().mapFromScene(button->sceneBoundingRect().center());
    auto send = [&](QEvent::Type type) {
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
    QTest::qWait(pauseMs);
    send(QEvent::MouseButtonDblClick);
    send(QEvent::MouseButtonRelease);
}

int countOf(const QStringList &commands, const QString &command)
{
    return int(commands.count(command));
}

} // namespace

void tst_Keyboard::tabOrder_followsTheWindowsState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("forward");  // captions focused after each Tab
    QTest::addColumn<QStringList>("backward"); // then after each Shift+Tab

    QTest::newRow("start: Connect alone")
        << "start" << QStringList{"Connect", "Connect"} << QStringList{"Connect"};
    QTest::newRow("connected") << "connected"
                               << QStringList{"Select File", "Disconnect", "Select File"}
                               << QStringList{"Disconnect", "Select File"};
    QTest::newRow("Capture Image revealed")
        << "image revealed" << QStringList{"Select File", "Capture Image", "Disconnect"}
        << QStringList{"Capture Image", "Select File", "Disconnect"};
    QTest::newRow("Capture Log revealed")
        << "log revealed" << QStringList{"Select File", "Capture Log", "Disconnect"}
        << QStringList{"Capture Log"};
    // Return on Select File chose the file; the focus stayed there.
    QTest::newRow("file chosen") << "file chosen"
                                 << QStringList{"Start Upgrade", "Disconnect", "Select File"}
                                 << QStringList{"Disconnect", "Start Upgrade"};
}

void tst_Keyboard::tabOrder_followsTheWindowsState()
{
    QFETCH(QString, state);
    QFETCH(QStringList, forward);
    QFETCH(QStringList, backward);

    WindowHarness h;
    QVERIFY(h.start());
    QCOMPARE(focusedCaption(h), QString("Connect"));
    QVERIFY(reach(h, state));

    QStringList seen;
    for (int i = 0; i < forward.size(); ++i) {
        key(h, Qt::Key_Tab);
        seen << focusedCaption(h);
    }
    QCOMPARE(seen, forward);
    seen.clear();
    for (int i = 0; i < backward.size(); ++i) {
        // X delivers Shift+Tab as Backtab; QTest as Tab with Shift. Both go back.
        key(h, i % 2 ? Qt::Key_Tab : Qt::Key_Backtab, Qt::ShiftModifier);
        seen << focusedCaption(h);
    }
    QCOMPARE(seen, backward);
}

void tst_Keyboard::keys_pressTheFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<bool>("presses");

    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << true;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << true;
    QTest::newRow("held Space repeats nothing")
        << int(Qt::Key_Space) << int(Qt::NoModifier) << true << false;
    QTest::newRow("Ctrl+Space") << int(Qt::Key_Space) << int(Qt::ControlModifier) << false << false;
    QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false
                                  << false;
    QTest::newRow("a letter") << int(Qt::Key_C) << int(Qt::NoModifier) << false << false;
}

void tst_Keyboard::keys_pressTheFocusedButton()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(bool, presses);

    WindowHarness h;
    QVERIFY(h.start());
    OrnButton *connect = h.probe().connectButton();
    QSignalSpy clicks(connect, &OrnButton::clicked);
    // The keyboard user's focus: Tab has nowhere else to go, and shows the ring on Connect.
    QTest::keyClick(&h.window(), Qt::Key_Tab);

    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), autoRepeat);
    QApplication::sendEvent(&h.window(), &press);
    // Its release, as the key comes up over the window, presses nothing either.
    QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers));
    QApplication::sendEvent(&h.window(), &release);
    QCOMPARE(clicks.count(), presses ? 1 : 0);
    if (!presses)
        return;
    // The press went through the window's own handler: Connect is grey while it connects, and
    // a second press on the grey button does nothing.
    QVERIFY(!connect->isActive());
    QKeyEvent again(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    QApplication::sendEvent(&h.window(), &again);
    QCOMPARE(clicks.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(connect->caption(), QString("Disconnect"), 10000);
}

void tst_Keyboard::keys_pressNothingWhileABoxIsOpen()
{
    WindowHarness h;
    QVERIFY(h.start());
    QSignalSpy clicks(h.probe().connectButton(), &OrnButton::clicked);
    key(h, Qt::Key_Tab);

    QMessageBox box(QMessageBox::Information, "Notification", "open", QMessageBox::Ok, &h.window());
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    QTRY_COMPARE(QApplication::activeModalWidget(), &box);
    // Delivered past the box, as a reader or a stray event could.
    key(h, Qt::Key_Space);
    key(h, Qt::Key_Return);
    QCOMPARE(clicks.count(), 0);

    box.close();
    QTRY_VERIFY(!QApplication::activeModalWidget());
    key(h, Qt::Key_Space);
    QCOMPARE(clicks.count(), 1);
}

void tst_Keyboard::focus_followsTheUpgradeRoad()
{
    WindowHarness h;
    QVERIFY(h.start({"--rate", "400000"}));
    QVERIFY(reach(h, "file chosen"));
    QCOMPARE(focusedCaption(h), QString("Select File"));

    key(h, Qt::Key_Tab);
    QCOMPARE(focusedCaption(h), QString("Start Upgrade"));
    key(h, Qt::Key_Space);
    // Start Upgrade goes grey once the upload runs: the focus moves on to Cancel Upgrade, the
    // next that can take it, and on from there when the upload is over and Cancel goes grey.
    QTRY_COMPARE_WITH_TIMEOUT(focusedCaption(h), QString("Cancel Upgrade"), 10000);
    QVERIFY(h.probe().cancelUpgradeButton()->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 20000);
    QCOMPARE(h.boxes().constFirst(), QString("Notification / Firmware Upgrade Successfully Done"));
    // After the box, on a button of the window that can be pressed.
    QTRY_COMPARE(focusedCaption(h), QString("Disconnect"));

    // Tab has nowhere else to go and says so.
    QSignalSpy stayed(chainOf(h), &ButtonFocusChain::stayed);
    key(h, Qt::Key_Tab);
    QCOMPARE(stayed.count(), 1);
    QCOMPARE(focusedCaption(h), QString("Disconnect"));

    // Space disconnects; Connect keeps the focus through it.
    key(h, Qt::Key_Space);
    QTRY_COMPARE(h.probe().connectButton()->caption(), QString("Connect"));
    QCoreApplication::processEvents();
    QCOMPARE(focusedCaption(h), QString("Connect"));
}

void tst_Keyboard::focus_leavesAHiddenOrCoveredButton()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(reach(h, "image revealed"));
    QVERIFY(tabTo(h, "Capture Image"));

    // Its capture greys it, then Save Image covers it: the focus never stays on a button no one
    // can press, and Tab then finds Save Image in the covered button's place.
    key(h, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(h.probe().saveImageButton()->isVisible(), 10000);
    QTRY_VERIFY(ButtonFocusChain::canTakeFocus(chainOf(h)->current()));
    QVERIFY(focusedCaption(h) != "Capture Image");
    QStringList seen;
    for (int i = 0; i < 2; ++i) {
        key(h, Qt::Key_Tab);
        seen << focusedCaption(h);
    }
    QVERIFY2(seen.contains("Save Image"), qPrintable(seen.join(", ")));
    QVERIFY(!seen.contains("Capture Image"));

    // Saving hides Save Image under the focus; Shift+R hides Capture Image under it: each time
    // the focus goes on to the next button that can take it.
    QVERIFY(tabTo(h, "Save Image"));
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{h.workDir() + "/screen.png",
                                                          "PNG files (*.png)"};
    key(h, Qt::Key_Return);
    QVERIFY(QFile::exists(h.workDir() + "/screen.png"));
    QTRY_VERIFY(focusedCaption(h) != "Save Image");
    QVERIFY(ButtonFocusChain::canTakeFocus(chainOf(h)->current()));
    QVERIFY(tabTo(h, "Capture Image"));
    key(h, Qt::Key_R, Qt::ShiftModifier);
    QTRY_COMPARE(focusedCaption(h), QString("Disconnect"));
}

void tst_Keyboard::ring_onlyForTheKeyboard()
{
    WindowHarness h;
    QVERIFY(h.start());
    const MainWindowProbe &p = h.probe();
    const QList<OrnButton *> buttons = {p.connectButton(),      p.selectFileButton(),
                                        p.startUpgradeButton(), p.cancelUpgradeButton(),
                                        p.captureImageButton(), p.saveImageButton(),
                                        p.captureLogButton(),   p.saveLogButton()};
    auto ringsShown = [&] {
        int shown = 0;
        for (OrnButton *button : buttons)
            shown += button->focusRingShown();
        return shown;
    };
    OrnButton *connect = p.connectButton();

    // A pointer user's road: presses move the focus, never show a ring.
    h.click(connect);
    QTRY_COMPARE_WITH_TIMEOUT(connect->caption(), QString("Disconnect"), 10000);
    key(h, Qt::Key_R, Qt::ShiftModifier);
    h.click(p.selectFileButton());
    h.click(connect);
    QTRY_COMPARE(connect->caption(), QString("Connect"));
    QCOMPARE(ringsShown(), 0);
    QVERIFY(connect->hasKeyboardFocus());
    // The focus without its ring draws nothing.
    const QImage pointerOnly = h.window().grab().toImage();
    connect->setKeyboardFocus(false, false);
    QCOMPARE(differingArea(h.window().grab().toImage(), pointerOnly), QRect());
    connect->setKeyboardFocus(true, false);

    // Tab shows the ring, even where the focus cannot move, inside the focused button only.
    key(h, Qt::Key_Tab);
    QCOMPARE(ringsShown(), 1);
    QVERIFY(connect->focusRingShown());
    const QRect changed = differingArea(h.window().grab().toImage(), pointerOnly);
    QVERIFY(!changed.isEmpty());
    const QRect button = h.window().mapFromScene(connect->sceneBoundingRect()).boundingRect();
    const QWidget *viewport = h.window().viewport();
    QVERIFY2(button.contains(viewport->mapFrom(&h.window(), changed.topLeft())) &&
                 button.contains(viewport->mapFrom(&h.window(), changed.bottomRight())),
             "the ring is drawn outside the focused button");

    // The pointer pressing a button takes the ring away again: the window looks as before.
    QTest::mousePress(h.window().viewport(), Qt::LeftButton, {},
                      h.window().mapFromScene(connect->sceneBoundingRect().center()));
    QCOMPARE(ringsShown(), 0);
    QCOMPARE(differingArea(h.window().grab().toImage(), pointerOnly), QRect());
    QTest::mouseRelease(h.window().viewport(), Qt::LeftButton, {},
                        h.window().mapFromScene(connect->sceneBoundingRect().center()));
}

void tst_Keyboard::keys_actOnlyOnceTheKeyboardMovedTheFocus_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("presses");

    for (const auto &[name, key] : {std::pair{"Space", Qt::Key_Space},
                                    {"Return", Qt::Key_Return},
                                    {"Enter", Qt::Key_Enter}}) {
        QTest::addRow("%s in a fresh window", name) << int(key) << "nothing" << false;
        QTest::addRow("%s after Tab", name) << int(key) << "Tab" << true;
        QTest::addRow("%s after Tab and a click on the status panel", name)
            << int(key) << "Tab, click panel" << false;
        QTest::addRow("%s after Tab and a click on the black field", name)
            << int(key) << "Tab, click field" << false;
    }
}

void tst_Keyboard::keys_actOnlyOnceTheKeyboardMovedTheFocus()
{
    QFETCH(int, key);
    QFETCH(QString, before);
    QFETCH(bool, presses);

    WindowHarness h;
    QVERIFY(h.start());
    OrnButton *connect = h.probe().connectButton();
    QSignalSpy clicks(connect, &OrnButton::clicked);
    if (before.startsWith("Tab"))
        QTest::keyClick(&h.window(), Qt::Key_Tab);
    if (before.endsWith("click panel") || before.endsWith("click field")) {
        const QPointF at = before.endsWith("panel") ? QPointF(426, 150) : QPointF(110, 340);
        QTest::mouseClick(h.window().viewport(), Qt::LeftButton, {}, h.window().mapFromScene(at));
        QVERIFY(!connect->focusRingShown());
    }
    QTest::keyClick(&h.window(), Qt::Key(key));
    QCOMPARE(clicks.count(), presses ? 1 : 0);
    if (!presses) {
        // Nothing reached the device either.
        QTest::qWait(200);
        QVERIFY(!h.simulator().receivedCommands().contains("USER anonymous"));
    }
}

void tst_Keyboard::doublePress_startsOneAction_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("simulatorArgs");

    for (const char *input : {"double click", "two Returns", "two clicks apart"}) {
        QTest::addRow("Start Upgrade, %s, device answers at once", input)
            << "Start Upgrade" << input << QStringList();
        QTest::addRow("Start Upgrade, %s, device answers late", input)
            << "Start Upgrade" << input << QStringList{"--upgrade-delay", "2"};
    }
    for (const char *input : {"double click", "two Returns"}) {
        QTest::addRow("Connect, %s", input) << "Connect" << input << QStringList();
        QTest::addRow("Capture Image, %s", input) << "Capture Image" << input << QStringList();
        QTest::addRow("Capture Log, %s", input) << "Capture Log" << input << QStringList();
    }
}

void tst_Keyboard::doublePress_startsOneAction()
{
    QFETCH(QString, button);
    QFETCH(QString, input);
    QFETCH(QStringList, simulatorArgs);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    const MainWindowProbe &p = h.probe();
    OrnButton *target = p.connectButton();
    if (button == "Start Upgrade") {
        QVERIFY(reach(h, "file chosen"));
        target = p.startUpgradeButton();
    } else if (button == "Capture Image") {
        QVERIFY(reach(h, "image revealed"));
        target = p.captureImageButton();
    } else if (button == "Capture Log") {
        QVERIFY(reach(h, "log revealed"));
        target = p.captureLogButton();
    }
    QVERIFY(target->isActive());

    // A double click's two presses come about 100 ms apart: a device on loopback answers in
    // between. Two clicks 600 ms apart are no double click: only the window's own rule holds.
    if (input == "double click") {
        doubleClick(h, target, 100);
    } else if (input == "two clicks apart") {
        h.click(target);
        QTest::qWait(600);
        h.click(target);
    } else {
        key(h, Qt::Key_Tab);
        QVERIFY(tabTo(h, target->caption()));
        key(h, Qt::Key_Return);
        QTest::qWait(100);
        key(h, Qt::Key_Return);
    }

    DeviceSimulator &device = h.simulator();
    if (button == "Start Upgrade") {
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 20000);
        QTest::qWait(500);
        QCOMPARE(h.boxes(), QStringList{"Notification / Firmware Upgrade Successfully Done"});
        const QStringList commands = device.receivedCommands();
        QCOMPARE(countOf(commands, "PCFWUPGD"), 1);
        QCOMPARE(countOf(commands, "STOR fw.bin"), 1);
        QCOMPARE(countOf(commands, "FWSTATUS"), 1);
        QVERIFY(!commands.contains("ABOR"));
    } else if (button == "Connect") {
        QTRY_COMPARE_WITH_TIMEOUT(p.connectButton()->caption(), QString("Disconnect"), 10000);
        QTest::qWait(500);
        QCOMPARE(p.connectButton()->caption(), QString("Disconnect"));
        QCOMPARE(countOf(device.receivedCommands(), "USER anonymous"), 1);
    } else {
        OrnButton *save = button == "Capture Image" ? p.saveImageButton() : p.saveLogButton();
        const QString retr =
            button == "Capture Image" ? "RETR zelkor_image.raw" : "RETR zelkor_log.txt";
        QTRY_VERIFY_WITH_TIMEOUT(save->isVisible(), 10000);
        QTest::qWait(500);
        QCOMPARE(countOf(device.receivedCommands(), retr), 1);
        // The second press did not land on the save button that the capture put in its place.
        QVERIFY(h.dialogs().saveCaptions.isEmpty());
        QVERIFY(save->isVisible());
    }
    QVERIFY(h.boxes().size() <= 1);
}

QTEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
