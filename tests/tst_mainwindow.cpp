// The window as built: every item's place, stacking and look, and the pointer reaching the
// right control through the real view.

#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"
#include "support/dialogrecorder.h"
#include "support/mainwindowprobe.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

// Builds a fresh main window in each test and compares it with fixed expectations: item geometry
// and stacking, starting texts and fonts, the view's scaling, painted colours, and which button a
// click reaches. Items are found through MainWindowProbe, or by their text where a label is looked
// up in the scene. The drawing and clicking tests first show the window and wait for it to be
// exposed, then convert scene coordinates to pixels through the view's own transform. No state
// passes from one test to the next, so each can run alone.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs these two by name: the slot ending in _data fills the table once, then the
    // other runs once for each row. Renaming one without the other breaks the pair.
    void layout_matchesTable_data();
    void layout_matchesTable();
    void texts_startAsPlainText();
    void view_isFixedAndFilledByScene();
    void grab_showsPanelsOnBlack();
    void grab_inactiveCaptionsAreLightGrey();
    void clicks_onlyConnectReactsAtStart();
    void clicks_topmostServiceButtonTakesTheClick();
};

namespace {

// Searches every item of the scene, topmost first, so if two texts share the prefix the one on top
// is returned. The match is case-sensitive and starts at the first character.
QGraphicsTextItem *textItemStartingWith(QGraphicsScene *scene, const QString &prefix)
{
    for (QGraphicsItem *item : scene->items()) {
        if (auto *text = dynamic_cast<QGraphicsTextItem *>(item))
            if (text->toPlainText().startsWith(prefix))
                return text;
    }
    // Callers that dereference the result at once rely on the label being there; the layout test
    // checks for null instead.
    return nullptr;
}

// Gives the item's centre in viewport pixels, the coordinates a simulated click on the viewport
// needs. Items that share a rectangle give the same point, so stacking alone decides which of them
// gets the click.
QPoint viewportPoint(MainWindow &window, QGraphicsItem *item)
{
    return window.mapFromScene(item->sceneBoundingRect().center());
}

// Pixel of a grab at scene coordinates; the grab is of the whole window, frame included.
QColor sceneColor(MainWindow &window, const QImage &grab, QPointF scenePoint)
{
    const QPoint inViewport = window.mapFromScene(scenePoint);
    // The viewport sits inside the view's frame, while the grab starts at the window's corner.
    // Without this step each sample would be off by the frame's width.
    const QPoint inWindow = window.viewport()->mapTo(&window, inViewport);
    return grab.pixelColor(inWindow);
}

} // namespace

void tst_MainWindow::layout_matchesTable_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QRectF>("geometry"); // a rectangle, or a position as an empty rectangle
    QTest::addColumn<QString>("parent");
    QTest::addColumn<qreal>("z");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("active");

    // An empty parent name stands for a top-level item; the other rows name the base screen or the
    // status screen.
    QTest::newRow("baseScreen") << "baseScreen" << QRectF(0, 0, 620, 400) << "" << 0.0 << true
                                << true;
    QTest::newRow("connect") << "connect" << QRectF(20, 33, 180, 50) << "base" << 1.0 << true
                             << true;
    QTest::newRow("selectFile") << "selectFile" << QRectF(20, 95, 180, 50) << "base" << 1.0 << true
                                << false;
    QTest::newRow("startUpgrade") << "startUpgrade" << QRectF(20, 157, 180, 50) << "base" << 1.0
                                  << true << false;
    QTest::newRow("cancelUpgrade")
        << "cancelUpgrade" << QRectF(20, 219, 180, 50) << "base" << 1.0 << true << false;
    // This row and the next three share one rectangle, and all four start hidden. The two capture
    // buttons start inactive and the two save buttons active, so activity is checked here
    // independently of visibility.
    QTest::newRow("captureImage") << "captureImage" << QRectF(20, 281, 180, 50) << "base" << 1.0
                                  << false << false;
    QTest::newRow("saveImage") << "saveImage" << QRectF(20, 281, 180, 50) << "base" << 1.0 << false
                               << true;
    QTest::newRow("captureLog") << "captureLog" << QRectF(20, 281, 180, 50) << "base" << 1.0
                                << false << false;
    QTest::newRow("saveLog") << "saveLog" << QRectF(20, 281, 180, 50) << "base" << 1.0 << false
                             << true;
    QTest::newRow("statusScreen") << "statusScreen" << QRectF(266, 33, 320, 240) << "base" << 4.0
                                  << true << true;
    QTest::newRow("statusText") << "statusText" << QRectF(296, 73, 0, 0) << "status" << 5.0 << true
                                << true;
    QTest::newRow("selectedFileText")
        << "selectedFileText" << QRectF(296, 213, 0, 0) << "status" << 5.0 << true << true;
    // Same corner as the status panel, but with z 10 against 5 for the two texts under the same
    // parent, so the preview is stacked above them.
    QTest::newRow("previewItem") << "previewItem" << QRectF(266, 33, 0, 0) << "status" << 10.0
                                 << true << true;
    QTest::newRow("progressCaption")
        << "progressCaption" << QRectF(266, 320, 0, 0) << "base" << 1.0 << true << true;
    QTest::newRow("progressBar") << "progressBar" << QRectF(266, 350, 320, 20) << "base" << 5.0
                                 << true << true;
    QTest::newRow("versionLabel") << "versionLabel" << QRectF(30, 360, 0, 0) << "base" << 0.0
                                  << true << true;
}

void tst_MainWindow::layout_matchesTable()
{
    QFETCH(QString, item);
    QFETCH(QRectF, geometry);
    QFETCH(QString, parent);
    QFETCH(qreal, z);
    QFETCH(bool, visible);
    QFETCH(bool, active);

    // The window is never shown here: position, parent, z and the visible flag belong to the scene
    // items and need no painted view.
    MainWindow window(620, 400);
    MainWindowProbe probe(window);
    const QHash<QString, QGraphicsItem *> items = {
        {"baseScreen", probe.baseScreen()},
        {"connect", probe.connectButton()},
        {"selectFile", probe.selectFileButton()},
        {"startUpgrade", probe.startUpgradeButton()},
        {"cancelUpgrade", probe.cancelUpgradeButton()},
        {"captureImage", probe.captureImageButton()},
        {"saveImage", probe.saveImageButton()},
        {"captureLog", probe.captureLogButton()},
        {"saveLog", probe.saveLogButton()},
        {"statusScreen", probe.statusScreen()},
        {"statusText", probe.statusText()},
        {"selectedFileText", probe.selectedFileText()},
        {"previewItem", probe.previewItem()},
        {"progressCaption", textItemStartingWith(probe.scene(), "File transfer progress")},
        {"progressBar", probe.progressBar()},
        {"versionLabel", textItemStartingWith(probe.scene(), "Software Version : 33")},
    };
    // A row name absent from the map yields null, and the next check then fails with that name
    // instead of crashing further down.
    QGraphicsItem *subject = items.value(item);
    QVERIFY2(subject, qPrintable(item));

    // A zero-sized rectangle counts as empty, so QRectF(296, 73, 0, 0) is compared as the position
    // (296, 73). A sized one such as (20, 33, 180, 50) must be the item's own rect, with the item
    // itself left at the origin.
    if (geometry.isEmpty()) {
        QCOMPARE(subject->pos(), geometry.topLeft());
    } else {
        QCOMPARE(subject->pos(), QPointF(0, 0));
        // The cast is unchecked, so a row may have a non-zero size only if its item really is a
        // QGraphicsRectItem.
        QCOMPARE(static_cast<QGraphicsRectItem *>(subject)->rect(), geometry);
    }
    QGraphicsItem *expectedParent = nullptr;
    if (parent == "base")
        expectedParent = probe.baseScreen();
    else if (parent == "status")
        expectedParent = probe.statusScreen();
    QCOMPARE(subject->parentItem(), expectedParent);
    QCOMPARE(subject->zValue(), z);
    QCOMPARE(subject->isVisible(), visible);
    // Only buttons have their activity compared; for other items the column has no effect.
    if (auto *button = dynamic_cast<OrnButton *>(subject))
        QCOMPARE(button->isActive(), active);
}

void tst_MainWindow::texts_startAsPlainText()
{
    MainWindow window(620, 400);
    MainWindowProbe probe(window);

    QCOMPARE(window.windowTitle(), QString("Zelkor Upgrade Utility"));
    QCOMPARE(probe.statusText()->toPlainText(),
             QString("Press Connect Button\nTo Connect With Zelkor\n"));
    // Two newlines make three blocks, the last one empty. The plain text alone would not prove
    // this, since Qt also turns line breaks inside a block into newlines there.
    QCOMPARE(probe.statusText()->document()->blockCount(), 3);
    QCOMPARE(probe.selectedFileText()->toPlainText(), QString("Selected File : - - -"));
    QCOMPARE(probe.progressBar()->currentValue(), 0);

    const QFont status = probe.statusText()->font();
    // QFont::family() returns the family that was asked for, not the one the system matched, so
    // this does not depend on the font being installed.
    QCOMPARE(status.family(), QString("Enigmatic"));
    QCOMPARE(status.pointSize(), 14);
    QVERIFY(!status.italic());
    QCOMPARE(probe.statusText()->defaultTextColor(), QColor(Qt::lightGray));
    // Starting at x 296, a width of 280 ends at 576, within the status panel's right edge at 586.
    QCOMPARE(probe.statusText()->textWidth(), 280.0);
    const QFont selected = probe.selectedFileText()->font();
    QCOMPARE(selected.pointSize(), 11);
    QVERIFY(selected.italic());
    QCOMPARE(probe.selectedFileText()->defaultTextColor(), QColor(Qt::gray));

    QGraphicsTextItem *caption = textItemStartingWith(probe.scene(), "File transfer progress");
    QCOMPARE(caption->font().pointSize(), 12);
    QVERIFY(caption->font().italic());
    QCOMPARE(caption->defaultTextColor(), QColor(Qt::gray));
    QGraphicsTextItem *version = textItemStartingWith(probe.scene(), "Software Version");
    QCOMPARE(version->toPlainText(), QString("Software Version : 33"));
    QCOMPARE(version->font().pointSize(), 11);
    QCOMPARE(version->defaultTextColor(), QColor(Qt::darkGray));
}

void tst_MainWindow::view_isFixedAndFilledByScene()
{
    MainWindow window(620, 400);
    window.show();
    // The viewport gets its final size only once the window is laid out and shown, and the scale
    // checks below are computed from that size.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.minimumSize(), QSize(620, 400));
    QCOMPARE(window.maximumSize(), QSize(620, 400));
    QCOMPARE(window.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(window.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(window.viewportUpdateMode(), QGraphicsView::FullViewportUpdate);
    // Compared as a whole set, so an additional render hint fails the test just as a missing one
    // does.
    QCOMPARE(window.renderHints(), QPainter::Antialiasing | QPainter::TextAntialiasing);
    QCOMPARE(MainWindowProbe(window).scene()->sceneRect(), QRectF(0, 0, 620, 400));

    // The scene is stretched, each axis on its own, over the viewport inside the frame, less
    // the two-pixel margin that fitting a rectangle into a view keeps.
    const QSize viewport = window.viewport()->size();
    // For example, a viewport 618 pixels wide gives 614 / 620, about 0.990. The horizontal and
    // vertical factors may differ.
    QCOMPARE(window.transform().m11(), (viewport.width() - 4) / 620.0);
    QCOMPARE(window.transform().m22(), (viewport.height() - 4) / 400.0);
}

void tst_MainWindow::grab_showsPanelsOnBlack()
{
    MainWindow window(620, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage grab = window.grab().toImage();

    const QColor panelLine("#494949");
    // Scaling and antialiasing blend a thin line with its surroundings, so each channel may differ
    // by up to 23. For #494949, which is 73 per channel, 50 to 96 passes and black does not.
    auto near = [](const QColor &a, const QColor &b) {
        return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 &&
               qAbs(a.blue() - b.blue()) < 24;
    };
    // The vertical divider of the base panel, away from its ends and other items.
    QVERIFY(near(sceneColor(window, grab, QPointF(232, 340)), panelLine));
    // The black field of the button column and of the bottom-left strip.
    QCOMPARE(sceneColor(window, grab, QPointF(110, 20)), QColor(Qt::black));
    QCOMPARE(sceneColor(window, grab, QPointF(220, 392)), QColor(Qt::black));
    // The status panel's top-left corner lies outside its rounded outline: black shows there,
    // while the panel's inside is grey.
    QCOMPARE(sceneColor(window, grab, QPointF(268, 35)), QColor(Qt::black));
    // value() is the largest of the three channels. The point lies above the status text, which
    // starts at y 73, so no glyph is sampled.
    QVERIFY(sceneColor(window, grab, QPointF(300, 60)).value() > 60);
}

void tst_MainWindow::grab_inactiveCaptionsAreLightGrey()
{
    MainWindow window(620, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage grab = window.grab().toImage();
    MainWindowProbe probe(window);

    // The brightest caption pixel: white on the active Connect, light grey on Select File.
    auto brightest = [&](OrnButton *button) {
        // The inset keeps the button's outline out of the scan. For Select File it leaves roughly
        // x 50 to 170 and y 107 to 133.
        const QRectF r = button->sceneBoundingRect().adjusted(30, 12, -30, -12);
        int best = 0;
        // Glyph edges are antialiased and darker than the caption's colour, so the maximum over
        // the area finds the colour of a fully covered pixel.
        for (int y = int(r.top()); y < int(r.bottom()); ++y)
            for (int x = int(r.left()); x < int(r.right()); ++x)
                best = qMax(best, sceneColor(window, grab, QPointF(x, y)).lightness());
        return best;
    };
    QCOMPARE(brightest(probe.connectButton()), 255);
    const int inactive = brightest(probe.selectFileButton());
    // Qt::lightGray has a lightness of 192, so 190 to 194 passes; the measured value is printed on
    // failure.
    QVERIFY2(qAbs(inactive - QColor(Qt::lightGray).lightness()) <= 2, QByteArray::number(inactive));
}

void tst_MainWindow::clicks_onlyConnectReactsAtStart()
{
    // Nothing listens on port 1: the connection attempt ends in a recorded box.
    MainWindow window(620, 400, DeviceEndpoint{"127.0.0.1", 1});
    DialogRecorder::Script script;
    // Installed before the first click, so that boxes go to the recorder and no modal window holds
    // up the test.
    window.setDialogs(std::make_unique<DialogRecorder>(&script));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    MainWindowProbe probe(window);

    // Held by pointer because a QSignalSpy is a QObject and cannot be copied into a list;
    // qDeleteAll frees them after the counts are read.
    QList<QSignalSpy *> spies;
    for (OrnButton *button :
         {probe.selectFileButton(), probe.startUpgradeButton(), probe.cancelUpgradeButton()}) {
        spies.append(new QSignalSpy(button, &OrnButton::clicked));
        QTest::mouseClick(window.viewport(), Qt::LeftButton, {}, viewportPoint(window, button));
    }
    // Counted after all three clicks, so a signal set off by a click on a different button would
    // show up too.
    for (QSignalSpy *spy : spies)
        QCOMPARE(spy->count(), 0);
    qDeleteAll(spies);
    // No FTP object exists until Connect is pressed, so this shows the three clicks started no
    // connection.
    QVERIFY(!probe.ftp());

    QSignalSpy connectSpy(probe.connectButton(), &OrnButton::clicked);
    QTest::mouseClick(window.viewport(), Qt::LeftButton, {},
                      viewportPoint(window, probe.connectButton()));
    QCOMPARE(connectSpy.count(), 1);
    // Checked straight after the click with no wait: the object must be created within the click
    // handler, whatever becomes of the connection.
    QVERIFY(probe.ftp());
}

void tst_MainWindow::clicks_topmostServiceButtonTakesTheClick()
{
    MainWindow window(620, 400);
    DialogRecorder::Script script; // the save dialog is cancelled
    window.setDialogs(std::make_unique<DialogRecorder>(&script));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    MainWindowProbe probe(window);

    // Capture Image active and visible under a visible Save Log: Save Log lies on top.
    probe.captureImageButton()->setActive(true);
    probe.captureImageButton()->setVisible(true);
    probe.saveLogButton()->setVisible(true);
    // Both buttons have z 1 under the same parent, so Qt stacks them by sibling order, by default
    // the order of insertion. Changing the order in which the window creates them can change the
    // result here.
    QSignalSpy captureSpy(probe.captureImageButton(), &OrnButton::clicked);
    QSignalSpy saveSpy(probe.saveLogButton(), &OrnButton::clicked);
    QTest::mouseClick(window.viewport(), Qt::LeftButton, {},
                      viewportPoint(window, probe.saveLogButton()));
    QCOMPARE(saveSpy.count(), 1);
    QCOMPARE(captureSpy.count(), 0);

    // Hidden buttons take no clicks: with Save Log gone, Capture Image gets it.
    probe.saveLogButton()->setVisible(false);
    QTest::mouseClick(window.viewport(), Qt::LeftButton, {},
                      viewportPoint(window, probe.captureImageButton()));
    // The spy keeps counting from the first click, where it stood at 0, so 1 means that only the
    // second click arrived.
    QCOMPARE(captureSpy.count(), 1);
}

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
