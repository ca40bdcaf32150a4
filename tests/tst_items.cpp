// Pointer rules of the drawn button and the progress bar's clamping, on a scene without a view.
// Events go to the scene, not to the items, so that hit testing, mouse grabbing and hover
// tracking are decided by QGraphicsScene exactly as they are under the window's view.

#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <climits>

namespace {

// Drives the button, panel and progress bar with hand-made events and direct calls, and checks
// clicks, shades, values and repaint requests. A pointer test builds a ButtonOnPanel, moves a
// ScenePointer over its scene and then reads a signal spy, the panel's press count or a
// RepaintWatch. The scene keeps hover and grab state between events, so the order of pointer calls
// within a test matters. A RepaintWatch has to be made after any setup whose repaints should not
// count.
const QRectF panelRect(0, 0, 620, 400);
const QRectF buttonRect(20, 33, 180, 50);
// The middle of buttonRect: 20 + 180 / 2 = 110 and 33 + 50 / 2 = 58. Changing the rectangle means
// checking this point and onPanel again.
const QPointF onButton(110, 58);
// Inside panelRect but clear of the button, which ends at x = 200 and y = 83.
const QPointF onPanel(400, 300);
const QPointF offScene(-300, -300);

// Stands for the base panel under the buttons and remembers the presses that reach it.
class PressRecorder : public QGraphicsRectItem
{
public:
    using QGraphicsRectItem::QGraphicsRectItem;
    int presses = 0;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override
    {
        ++presses;
        // Accepting makes the panel the mouse grabber, so the release that follows goes to the
        // panel even when the pointer is over the button by then.
        event->accept();
    }
};

// Feeds left-button events to a scene the way a view translates them.
class ScenePointer
{
public:
    explicit ScenePointer(QGraphicsScene &scene) : scene(scene) {}

    void press(const QPointF &at)
    {
        // Set before sending, because the event carries the position where the button went down.
        downAt = at;
        send(QEvent::GraphicsSceneMousePress, at, Qt::LeftButton, Qt::LeftButton);
    }
    void doubleClick(const QPointF &at)
    {
        downAt = at;
        send(QEvent::GraphicsSceneMouseDoubleClick, at, Qt::LeftButton, Qt::LeftButton);
    }
    void release(const QPointF &at)
    {
        // On a release the left button is the one that changed, but it no longer counts as held.
        send(QEvent::GraphicsSceneMouseRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    void drag(const QPointF &to)
    {
        // A move is caused by no button, so only the held state tells a drag from a hover.
        send(QEvent::GraphicsSceneMouseMove, to, Qt::NoButton, Qt::LeftButton);
    }
    void hover(const QPointF &to)
    {
        // With no button held and no item grabbing the mouse, the scene turns this move into hover
        // enter, move and leave events for the items.
        send(QEvent::GraphicsSceneMouseMove, to, Qt::NoButton, Qt::NoButton);
    }

private:
    void send(QEvent::Type type, const QPointF &at, Qt::MouseButton button, Qt::MouseButtons held)
    {
        QGraphicsSceneMouseEvent event(type);
        event.setScenePos(at);
        // No view maps between scene and screen, so the same point rounded to whole pixels serves
        // as the screen position.
        event.setScreenPos(at.toPoint());
        event.setLastScenePos(last);
        event.setLastScreenPos(last.toPoint());
        event.setButtonDownScenePos(Qt::LeftButton, downAt);
        event.setButtonDownScreenPos(Qt::LeftButton, downAt.toPoint());
        event.setButton(button);
        event.setButtons(held);
        event.setAccepted(false);
        // Delivered before the call returns, so tests can check the effect on the next line.
        QCoreApplication::sendEvent(&scene, &event);
        // Updated after sending, so that the event just sent still named the previous position as
        // the last one.
        last = at;
    }

    QGraphicsScene &scene;
    QPointF last = offScene;
    QPointF downAt = offScene;
};

// Without a view, an item's repaint request comes out of the scene as changed() once the posted
// events have run; flushing them makes "no repaint" as certain as "a repaint".
class RepaintWatch
{
public:
    explicit RepaintWatch(QGraphicsScene &scene) : spy(&scene, &QGraphicsScene::changed)
    {
        // Adding items already asks for repaints. They are flushed and dropped here so that only
        // changes made after construction are seen.
        QCoreApplication::sendPostedEvents();
        spy.clear();
    }

    // Tells whether the item's area was repainted since construction or the previous call. Each
    // call empties the spy, so asking twice in a row without a change in between gives false the
    // second time.
    bool repainted(const QGraphicsItem *item)
    {
        QCoreApplication::sendPostedEvents();
        bool hit = false;
        for (const QList<QVariant> &emission : std::as_const(spy)) {
            const auto rects = emission.at(0).value<QList<QRectF>>();
            // Touching the item's area is enough, so a repaint of the panel beneath the button
            // would count for the button as well.
            for (const QRectF &rect : rects)
                hit = hit || rect.intersects(item->sceneBoundingRect());
        }
        spy.clear();
        return hit;
    }

private:
    QSignalSpy spy;
};

// The window's arrangement in small: a button hanging below a panel that covers the scene.
struct ButtonOnPanel
{
    ButtonOnPanel()
    {
        panel = new PressRecorder(panelRect);
        scene.addItem(panel);
        button = new OrnButton("Connect", buttonRect);
        button->setZValue(1);
        // The panel is already in the scene, so taking it as parent brings the button into the
        // scene too, without a separate addItem().
        button->setParentItem(panel);
    }

    // The scene deletes the panel, and the panel its child button.
    QGraphicsScene scene;
    PressRecorder *panel = nullptr;
    OrnButton *button = nullptr;
};

} // namespace

class TestItems : public QObject
{
    Q_OBJECT

private slots:
    void newItems_startAtRest();

    void pressAndRelease_clicksOnlyWhenActive_data();
    void pressAndRelease_clicksOnlyWhenActive();
    void doubleClick_emitsTwice();
    void emptyCaption_stillClicks();

    void hoverEnterAndLeave_data();
    void hoverEnterAndLeave();
    void madeInactiveWhileHovered_keepsHoverShadeUntilLeave();

    void updateProgress_clampsAndAlwaysRepaints_data();
    void updateProgress_clampsAndAlwaysRepaints();
    void constructorValue_isClamped_data();
    void constructorValue_isClamped();
};

void TestItems::newItems_startAtRest()
{
    OrnButton button("Select File", buttonRect);
    QVERIFY(button.isActive());
    // 150 is the resting shade; the hover tests expect 120 while the pointer is over an active
    // button.
    QCOMPARE(button.shadeFactor(), 150);
    QVERIFY(button.acceptHoverEvents());
    QCOMPARE(button.caption(), QStringLiteral("Select File"));
    QCOMPARE(button.scene(), nullptr);
    QCOMPARE(button.parentItem(), nullptr);

    // The window reaches the item part through the meta-object cast as well as dynamic_cast.
    QCOMPARE(button.qt_metacast("QGraphicsRectItem"),
             static_cast<void *>(static_cast<QGraphicsRectItem *>(&button)));

    QGraphicsScene scene;
    // Given a scene, the constructor adds the item to it, and the scene then deletes it. The
    // status screen below gets no scene and lives on the stack.
    auto *base = new OrnBaseScreen(panelRect, &scene);
    QCOMPARE(base->scene(), &scene);
    OrnStatusScreen status(QRectF(266, 33, 320, 240), nullptr);
    QCOMPARE(status.scene(), nullptr);
    QVERIFY(!status.previewShown);

    // Nothing may be dragged, selected or focused.
    const QList<QGraphicsItem *> items{&button, base, &status};
    for (const QGraphicsItem *item : items)
        QCOMPARE(item->flags(), QGraphicsItem::GraphicsItemFlags());
}

void TestItems::pressAndRelease_clicksOnlyWhenActive_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QPointF>("pressAt");
    QTest::addColumn<QPointF>("releaseAt");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<int>("panelPresses");

    // A press on the active button gives one click wherever the release happens, as this row and
    // the next two show.
    QTest::newRow("active, release on button") << true << onButton << onButton << 1 << 0;
    QTest::newRow("active, release on panel") << true << onButton << onPanel << 1 << 0;
    QTest::newRow("active, release off scene") << true << onButton << offScene << 1 << 0;
    // The inactive button gives no click but still keeps the press to itself: the panel beneath
    // counts 0.
    QTest::newRow("inactive, release on button") << false << onButton << onButton << 0 << 0;
    QTest::newRow("inactive, release on panel") << false << onButton << onPanel << 0 << 0;
    // The panel took the press and holds the grab, so the button never gets the release above it.
    QTest::newRow("active, press on panel, release on button")
        << true << onPanel << onButton << 0 << 1;
}

void TestItems::pressAndRelease_clicksOnlyWhenActive()
{
    QFETCH(bool, active);
    QFETCH(QPointF, pressAt);
    QFETCH(QPointF, releaseAt);
    QFETCH(int, clicks);
    QFETCH(int, panelPresses);

    ButtonOnPanel f;
    f.button->setActive(active);
    QSignalSpy clicked(f.button, &OrnButton::clicked);
    ScenePointer pointer(f.scene);

    pointer.press(pressAt);
    // Moves with the button held before letting go, as a real pointer would, so the scene has a
    // grabbed drag to handle.
    pointer.drag(releaseAt);
    pointer.release(releaseAt);

    QCOMPARE(clicked.count(), clicks);
    QCOMPARE(f.panel->presses, panelPresses);
    // The grab must end with the release in each row, or the next press would go to the wrong
    // item.
    QCOMPARE(f.scene.mouseGrabberItem(), nullptr);
}

void TestItems::doubleClick_emitsTwice()
{
    ButtonOnPanel f;
    QSignalSpy clicked(f.button, &OrnButton::clicked);
    ScenePointer pointer(f.scene);

    pointer.press(onButton);
    pointer.release(onButton);
    QCOMPARE(clicked.count(), 1);
    // Qt reports the second press of a quick pair as a double click instead of a press, so a
    // button that handled plain presses alone would lose every other click.
    pointer.doubleClick(onButton);
    pointer.release(onButton);

    QCOMPARE(clicked.count(), 2);
    QCOMPARE(f.panel->presses, 0);
}

void TestItems::emptyCaption_stillClicks()
{
    ButtonOnPanel f;
    // Without text the button must still be hit at the same point, so its clickable area may not
    // depend on the caption.
    f.button->setText(QString());
    QVERIFY(f.button->caption().isEmpty());

    QSignalSpy clicked(f.button, &OrnButton::clicked);
    ScenePointer pointer(f.scene);
    pointer.press(onButton);
    pointer.release(onButton);
    QCOMPARE(clicked.count(), 1);
}

void TestItems::hoverEnterAndLeave_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("hoveredShade");
    QTest::addColumn<bool>("enterRepaints");

    // Entering an active button changes the shade from 150 to 120 and repaints it; an inactive one
    // stays at 150 and asks for no repaint.
    QTest::newRow("active") << true << 120 << true;
    QTest::newRow("inactive") << false << 150 << false;
}

void TestItems::hoverEnterAndLeave()
{
    QFETCH(bool, active);
    QFETCH(int, hoveredShade);
    QFETCH(bool, enterRepaints);

    ButtonOnPanel f;
    f.button->setActive(active);
    // Made after setActive(), so a repaint requested by that call is not taken for one caused by
    // the hover.
    RepaintWatch watch(f.scene);
    ScenePointer pointer(f.scene);

    pointer.hover(onButton);
    QCOMPARE(f.button->shadeFactor(), hoveredShade);
    QCOMPARE(watch.repainted(f.button), enterRepaints);

    // Leaving always restores the resting shade and repaints, even when nothing changed; the
    // repaint also shows that the inactive button did see the pointer enter.
    pointer.hover(onPanel);
    QCOMPARE(f.button->shadeFactor(), 150);
    QVERIFY(watch.repainted(f.button));
}

// The shade is decided when the pointer enters or leaves, not when the active state changes. It
// goes 120 on entering, stays 120 through setActive(false), returns to 150 on leaving and stays
// 150 when the now inactive button is entered again.
void TestItems::madeInactiveWhileHovered_keepsHoverShadeUntilLeave()
{
    ButtonOnPanel f;
    ScenePointer pointer(f.scene);

    pointer.hover(onButton);
    QCOMPARE(f.button->shadeFactor(), 120);
    f.button->setActive(false);
    // (115, 63) is still inside the button, so this is a move within it and not a new enter.
    pointer.hover(onButton + QPointF(5, 5));
    QCOMPARE(f.button->shadeFactor(), 120);

    pointer.hover(onPanel);
    QCOMPARE(f.button->shadeFactor(), 150);
    pointer.hover(onButton);
    QCOMPARE(f.button->shadeFactor(), 150);
}

void TestItems::updateProgress_clampsAndAlwaysRepaints_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("argument");
    QTest::addColumn<int>("expected");

    QTest::newRow("in range") << 0 << 42 << 42;
    QTest::newRow("0") << 50 << 0 << 0;
    QTest::newRow("100") << 0 << 100 << 100;
    // The value does not change here, yet the test still demands a repaint.
    QTest::newRow("100 again") << 100 << 100 << 100;
    QTest::newRow("101") << 0 << 101 << 100;
    QTest::newRow("150") << 0 << 150 << 100;
    // Starting from 50 shows that a negative value is clamped to 0 and not simply ignored.
    QTest::newRow("-1") << 50 << -1 << 0;
    QTest::newRow("-5") << 50 << -5 << 0;
    QTest::newRow("INT_MAX") << 0 << INT_MAX << 100;
    QTest::newRow("INT_MIN") << 100 << INT_MIN << 0;
}

void TestItems::updateProgress_clampsAndAlwaysRepaints()
{
    QFETCH(int, start);
    QFETCH(int, argument);
    QFETCH(int, expected);

    QGraphicsScene scene;
    auto *bar = new OrnProgressBar(QRectF(266, 350, 320, 20), start);
    scene.addItem(bar);
    RepaintWatch watch(scene);

    bar->updateProgress(argument);
    QCOMPARE(bar->currentValue(), expected);
    // This check also empties the watch, so the one after the second call proves a repaint of its
    // own although the bar already shows the value.
    QVERIFY(watch.repainted(bar));

    // The window drives it through a connection, so it has to be a slot.
    QVERIFY(QMetaObject::invokeMethod(bar, "updateProgress", Q_ARG(int, argument)));
    QCOMPARE(bar->currentValue(), expected);
    QVERIFY(watch.repainted(bar));
}

// The constructor must apply the same limits as updateProgress(): 250 becomes 100, -1 becomes 0
// and 37 stays.
void TestItems::constructorValue_isClamped_data()
{
    QTest::addColumn<int>("argument");
    QTest::addColumn<int>("expected");

    QTest::newRow("250") << 250 << 100;
    QTest::newRow("-1") << -1 << 0;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("37") << 37 << 37;
    QTest::newRow("100") << 100 << 100;
}

void TestItems::constructorValue_isClamped()
{
    QFETCH(int, argument);
    QFETCH(int, expected);

    OrnProgressBar bar(QRectF(266, 350, 320, 20), argument);
    QCOMPARE(bar.currentValue(), expected);
    QCOMPARE(bar.zValue(), 5.0);
}

// A graphics scene needs a full QApplication, so the main function without a GUI would not do
// here.
QTEST_MAIN(TestItems)
#include "tst_items.moc"
