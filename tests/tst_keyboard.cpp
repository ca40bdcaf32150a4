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
#include <QtTest>

class tst_Keyboard : public QObject
{
    Q_OBJECT

private slots:
    void tabOrder_followsTheWindowsState_data();
    void tabOrder_followsTheWindowsState();
    void keys_pressTheFocusedButton_data();
    void keys_pressTheFocusedButton();
    void keys_pressNothingWhileABoxIsOpen();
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
        if (!h.probe().startUpgradeButton()->active)
            return false;
    }
    QCoreApplication::processEvents();
    return true;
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
    QVERIFY(!connect->active);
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
    QVERIFY(h.probe().cancelUpgradeButton()->active);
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

QTEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
