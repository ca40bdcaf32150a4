// What the drawn items paint. Each item is rendered into an image the way the window's view
// paints (black behind, antialiased shapes and text) and probed at pixels well inside a line or
// a fill; glyph shapes are never probed, since the caption font is a stand-in.

#include "items/enigmaticfont.h"
#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"

#include "support/imagediff.h"

#include <QFontMetrics>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

const QRectF sceneArea(0, 0, 620, 400);
const QColor panelGrey(0x49, 0x49, 0x49);

QImage render(QGraphicsScene &scene)
{
    QImage image(sceneArea.size().toSize(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    scene.render(&painter, sceneArea, sceneArea);
    return image;
}

// An empty string when the pixel is within `tolerance` of `expected` in every channel, a
// readable complaint otherwise.
QString pixelMismatch(const QImage &image, int x, int y, const QColor &expected, int tolerance = 2)
{
    const QColor actual = image.pixelColor(x, y);
    if (qAbs(actual.red() - expected.red()) <= tolerance &&
        qAbs(actual.green() - expected.green()) <= tolerance &&
        qAbs(actual.blue() - expected.blue()) <= tolerance)
        return {};
    return QStringLiteral("pixel (%1, %2) is %3, expected %4")
        .arg(x)
        .arg(y)
        .arg(actual.name(), expected.name());
}

#define EXPECT_PIXEL(image, x, y, colour)                                                          \
    do {                                                                                           \
        const QString mismatch = pixelMismatch(image, x, y, colour);                               \
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));                                        \
    } while (false)

QRgb grey(int level)
{
    return qRgb(level, level, level);
}

int brightestIn(const QImage &image, const QRect &area)
{
    int brightest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            brightest = qMax(brightest, qGray(image.pixel(x, y)));
    return brightest;
}

// Moves the pointer over the scene as a view would, so that the scene sends the hover events.
void hoverTo(QGraphicsScene &scene, const QPointF &at)
{
    QGraphicsSceneMouseEvent move(QEvent::GraphicsSceneMouseMove);
    move.setScenePos(at);
    move.setScreenPos(at.toPoint());
    QCoreApplication::sendEvent(&scene, &move);
}

// One button alone on the scene, where the window puts its first one.
struct LoneButton
{
    explicit LoneButton(const char *caption = "Connect",
                        const QRectF &rect = QRectF(20, 33, 180, 50))
        : rect(rect)
    {
        button = new OrnButton(caption, rect);
        scene.addItem(button);
    }

    const QRectF rect;
    QGraphicsScene scene;
    OrnButton *button = nullptr;
};

} // namespace

class TestPainting : public QObject
{
    Q_OBJECT

private slots:
    void basePanel_drawsFrameAndThreeDividers_data();
    void basePanel_drawsFrameAndThreeDividers();

    void statusPanel_dividerAtSevenTenths_data();
    void statusPanel_dividerAtSevenTenths();
    void statusPanel_squareFrameOnlyWhilePreviewShown();

    void progressBar_fillWidthFollowsValue_data();
    void progressBar_fillWidthFollowsValue();

    void button_hoverLightensLowerPart();
    void button_inactiveCaptionIsLightGrey();
    void button_captionCentredAndUnclipped_data();
    void button_captionCentredAndUnclipped();
    void button_focusRingOnlyWhenShown_data();
    void button_focusRingOnlyWhenShown();
};

void TestPainting::basePanel_drawsFrameAndThreeDividers_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<int>("dividerX");
    QTest::addColumn<int>("rightY");
    QTest::addColumn<int>("leftY");

    // The window's panel: (232,0)-(232,400), (233,300)-(619,300), (0,350)-(232,350).
    QTest::newRow("window") << sceneArea << 232 << 300 << 350;
    // Three eighths of 100 is 37.5 and seven eighths 87.5: both truncate.
    QTest::newRow("offset, fractional") << QRectF(40, 20, 100, 100) << 77 << 95 << 107;
}

void TestPainting::basePanel_drawsFrameAndThreeDividers()
{
    QFETCH(QRectF, rect);
    QFETCH(int, dividerX);
    QFETCH(int, rightY);
    QFETCH(int, leftY);

    QGraphicsScene scene;
    new OrnBaseScreen(rect, &scene);
    const QImage image = render(scene);

    // The pen is 2 wide, so a line on integer coordinate c covers the pixels c - 1 and c.
    const int left = int(rect.left()), top = int(rect.top());
    const int right = int(rect.right()), bottom = int(rect.bottom());
    const int upperRow = top + (rightY - top) / 4;
    const int leftColumn = (left + dividerX) / 2, rightColumn = (dividerX + right) / 2;
    const QColor black(Qt::black);

    // Frame around a black field.
    EXPECT_PIXEL(image, left, upperRow, panelGrey);
    EXPECT_PIXEL(image, left + 1, upperRow, black);
    EXPECT_PIXEL(image, right - 1, upperRow, panelGrey);
    EXPECT_PIXEL(image, right - 2, upperRow, black);
    EXPECT_PIXEL(image, leftColumn, top, panelGrey);
    EXPECT_PIXEL(image, leftColumn, top + 1, black);
    EXPECT_PIXEL(image, leftColumn, bottom - 1, panelGrey);
    EXPECT_PIXEL(image, leftColumn, bottom - 2, black);

    // Vertical divider, top to bottom.
    for (int y : {top + 2, upperRow, bottom - 3}) {
        EXPECT_PIXEL(image, dividerX - 2, y, black);
        EXPECT_PIXEL(image, dividerX - 1, y, panelGrey);
        EXPECT_PIXEL(image, dividerX, y, panelGrey);
        EXPECT_PIXEL(image, dividerX + 1, y, black);
    }

    // Right divider: from the vertical divider to the frame, never left of the divider.
    for (int x : {dividerX + 3, rightColumn, right - 3}) {
        EXPECT_PIXEL(image, x, rightY - 2, black);
        EXPECT_PIXEL(image, x, rightY - 1, panelGrey);
        EXPECT_PIXEL(image, x, rightY, panelGrey);
        EXPECT_PIXEL(image, x, rightY + 1, black);
    }
    EXPECT_PIXEL(image, dividerX - 2, rightY, black);

    // Left divider: from the frame to the vertical divider, never right of it.
    for (int x : {left + 2, leftColumn, dividerX - 3}) {
        EXPECT_PIXEL(image, x, leftY - 2, black);
        EXPECT_PIXEL(image, x, leftY - 1, panelGrey);
        EXPECT_PIXEL(image, x, leftY, panelGrey);
        EXPECT_PIXEL(image, x, leftY + 1, black);
    }
    EXPECT_PIXEL(image, dividerX + 2, leftY, black);
}

void TestPainting::statusPanel_dividerAtSevenTenths_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<int>("dividerY");

    QTest::newRow("window") << QRectF(266, 33, 320, 240) << 201;
    QTest::newRow("fractional") << QRectF(30, 10, 200, 55) << 48; // 10 + 38.5
}

void TestPainting::statusPanel_dividerAtSevenTenths()
{
    QFETCH(QRectF, rect);
    QFETCH(int, dividerY);

    QGraphicsScene scene;
    new OrnStatusScreen(rect, &scene);
    const QImage image = render(scene);

    // A 1-wide line on an integer row covers half of the row above the coordinate and half of
    // the row below, so both rows show the mean of the gradient and the line grey. The gradient
    // barely changes over a few rows; it is read off rows clear of the line.
    const int left = int(rect.left()), right = int(rect.right());
    for (int x : {left + 2, (left + right) / 2}) {
        const int gradient =
            (qGray(image.pixel(x, dividerY - 5)) + qGray(image.pixel(x, dividerY + 4))) / 2;
        QVERIFY2(qAbs(gradient - panelGrey.red()) >= 15, "probe column lacks contrast");
        const QColor onLine = QColor::fromRgb(grey((gradient + panelGrey.red()) / 2));
        EXPECT_PIXEL(image, x, dividerY - 1, onLine);
        EXPECT_PIXEL(image, x, dividerY, onLine);
        EXPECT_PIXEL(image, x, dividerY - 2, QColor::fromRgb(grey(gradient)));
        EXPECT_PIXEL(image, x, dividerY + 1, QColor::fromRgb(grey(gradient)));
    }
}

void TestPainting::statusPanel_squareFrameOnlyWhilePreviewShown()
{
    const QRectF rect(266, 33, 320, 240);
    QGraphicsScene scene;
    auto *panel = new OrnStatusScreen(rect, &scene);
    const QImage rounded = render(scene);
    panel->previewShown = true;
    const QImage square = render(scene);

    const int left = int(rect.left()), top = int(rect.top());
    const int right = int(rect.right()), bottom = int(rect.bottom());
    const QList<QPoint> corners{
        {left + 2, top + 2}, {right - 3, top + 2}, {left + 2, bottom - 3}, {right - 3, bottom - 3}};
    for (const QPoint &corner : corners) {
        EXPECT_PIXEL(rounded, corner.x(), corner.y(), QColor(Qt::black));
        // Filled with the gradient: like the panel a little further in, where the rounded shape
        // is filled too.
        const int inward = corner.y() < rect.center().y() ? 20 : -20;
        const QColor gradient = square.pixelColor(corner.x(), corner.y() + inward);
        QVERIFY(qGray(gradient.rgb()) > 40);
        const QString mismatch = pixelMismatch(square, corner.x(), corner.y(), gradient, 4);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Only the four corners outside the rounded outline (radius 15) change. Along the straight
    // edges both outlines half cover the same pixels, and the second pass shades them again;
    // those rows and columns are left out.
    const int reach = 15 + 2;
    const auto onEdge = [](int c, int edge) { return qAbs(c - edge) <= 1; };
    for (int y = 0; y < rounded.height(); ++y) {
        for (int x = 0; x < rounded.width(); ++x) {
            if (rounded.pixel(x, y) == square.pixel(x, y))
                continue;
            if (onEdge(x, left) || onEdge(x, right) || onEdge(y, top) || onEdge(y, bottom))
                continue;
            const bool nearSide = x < left + reach || x > right - reach;
            const bool nearEnd = y < top + reach || y > bottom - reach;
            QVERIFY2(
                nearSide && nearEnd,
                qPrintable(QStringLiteral("(%1, %2) changed away from the corners").arg(x).arg(y)));
        }
    }
}

void TestPainting::progressBar_fillWidthFollowsValue_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("fillWidth");

    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1, truncated") << 1 << 1;
    QTest::newRow("50") << 50 << 158;
    QTest::newRow("99") << 99 << 314;
    QTest::newRow("100") << 100 << 318;
}

void TestPainting::progressBar_fillWidthFollowsValue()
{
    QFETCH(int, value);
    QFETCH(int, fillWidth);

    // The window's bar; the fill starts at (267, 351) and is 18 high.
    QGraphicsScene scene;
    auto *bar = new OrnProgressBar(QRectF(266, 350, 320, 20), 0);
    scene.addItem(bar);
    const QImage empty = render(scene);
    EXPECT_PIXEL(empty, 267, 355, QColor(Qt::white));
    EXPECT_PIXEL(empty, 584, 355, QColor(Qt::white));

    bar->updateProgress(value);
    const QImage filled = render(scene);

    // Along a row inside the bar, exactly the columns 267 .. 267 + fillWidth - 1 change.
    const int row = 353;
    for (int x = 262; x < 592; ++x) {
        const bool inFill = x >= 267 && x < 267 + fillWidth;
        QVERIFY2((filled.pixel(x, row) != empty.pixel(x, row)) == inFill,
                 qPrintable(QStringLiteral("column %1 should %2 filled")
                                .arg(x)
                                .arg(inFill ? QStringLiteral("be") : QStringLiteral("not be"))));
    }
    if (fillWidth == 0)
        return;

    // The fill is the grey gradient, not the white trough, and only rows 351 .. 368 change.
    QVERIFY(qGray(filled.pixel(267, row)) < 200);
    const int column = 267 + fillWidth / 2;
    QCOMPARE(filled.pixel(column, 350), empty.pixel(column, 350));
    QVERIFY(filled.pixel(column, 351) != empty.pixel(column, 351));
    QVERIFY(filled.pixel(column, 368) != empty.pixel(column, 368));
    QCOMPARE(filled.pixel(column, 369), empty.pixel(column, 369));
}

void TestPainting::button_hoverLightensLowerPart()
{
    LoneButton f;
    const QImage resting = render(f.scene);
    hoverTo(f.scene, f.rect.center());
    QCOMPARE(f.button->shadeFactor(), 120);
    const QImage hovered = render(f.scene);

    const QColor top(Qt::darkGray);
    // Below two thirds of the height the gradient's end colour continues; the probes stay left
    // and right of the caption.
    const int lowerRow = 75;
    for (int x : {30, 190}) {
        EXPECT_PIXEL(resting, x, 34, top);
        EXPECT_PIXEL(hovered, x, 34, top);
        EXPECT_PIXEL(resting, x, lowerRow, QColor(Qt::darkGray).darker(150));
        EXPECT_PIXEL(hovered, x, lowerRow, QColor(Qt::darkGray).darker(120));
    }

    hoverTo(f.scene, QPointF(400, 300));
    QCOMPARE(render(f.scene), resting);
}

void TestPainting::button_inactiveCaptionIsLightGrey()
{
    LoneButton f;
    const QImage active = render(f.scene);
    f.button->setActive(false);
    const QImage inactive = render(f.scene);

    // The caption is the only thing that changes...
    const QFont font = enigmaticFont(13);
    QRect caption = QFontMetrics(font).boundingRect(f.button->caption());
    caption.moveCenter(f.rect.center().toPoint());
    const QRect changed = differingArea(active, inactive);
    QVERIFY(!changed.isEmpty());
    QVERIFY2(caption.adjusted(-3, -3, 3, 3).contains(changed),
             qPrintable(QStringLiteral("change reaches beyond the caption")));

    // ...and its brightest pixel goes from white to light grey. The search stays inside the
    // white outline.
    const QRect inside = f.rect.toRect().adjusted(3, 3, -3, -3);
    QVERIFY(brightestIn(active, inside) >= 240);
    const int greyest = brightestIn(inactive, inside);
    QVERIFY2(greyest <= QColor(Qt::lightGray).red() + 2 && greyest >= 170,
             qPrintable(QString::number(greyest)));
}

void TestPainting::button_captionCentredAndUnclipped_data()
{
    QTest::addColumn<QByteArray>("caption");
    QTest::addColumn<bool>("widerThanButton");

    QTest::newRow("fits") << QByteArray("Connect") << false;
    QTest::newRow("too wide") << QByteArray("Firmware Upgrade Successfully Done") << true;
}

void TestPainting::button_captionCentredAndUnclipped()
{
    QFETCH(QByteArray, caption);
    QFETCH(bool, widerThanButton);

    // Room on both sides for a caption that runs past the button.
    const QRectF rect(220, 150, 180, 50);
    LoneButton plain("", rect);
    LoneButton f(caption.constData(), rect);
    const QRect ink = differingArea(render(plain.scene), render(f.scene));
    QVERIFY(!ink.isEmpty());

    QVERIFY2(qAbs(ink.center().x() - f.rect.center().x()) <= 2,
             qPrintable(QStringLiteral("ink centred at x %1").arg(ink.center().x())));
    QVERIFY(ink.top() > f.rect.top() && ink.bottom() < f.rect.bottom());
    QCOMPARE(ink.left() < f.rect.left() && ink.right() > f.rect.right(), widerThanButton);
}

void TestPainting::button_focusRingOnlyWhenShown_data()
{
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("ring");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("drawn");

    // The pointer's focus: nothing to see.
    QTest::newRow("focused, no ring") << true << false << true << false;
    QTest::newRow("ring") << true << true << true << true;
    // The focus may rest on a grey button while no other can take it.
    QTest::newRow("ring on a grey button") << true << true << false << true;
    QTest::newRow("ring without the focus") << false << true << true << false;
}

void TestPainting::button_focusRingOnlyWhenShown()
{
    QFETCH(bool, focused);
    QFETCH(bool, ring);
    QFETCH(bool, active);
    QFETCH(bool, drawn);

    LoneButton f;
    f.button->setActive(active);
    const QImage resting = render(f.scene);
    f.button->setKeyboardFocus(focused, ring);
    QCOMPARE(f.button->focusRingShown(), drawn);
    const QImage shown = render(f.scene);
    if (!drawn) {
        QCOMPARE(differingArea(resting, shown), QRect());
        return;
    }

    // A white frame four pixels inside the outline, all round, clear of the caption.
    const QRect r = f.rect.toRect();
    const int midY = r.center().y(), midX = r.center().x();
    for (const QPoint &at :
         {QPoint(r.left() + 4, midY), QPoint(r.right() - 3, midY),
          QPoint(r.left() + 30, r.top() + 4), QPoint(r.left() + 30, r.bottom() - 3)})
        EXPECT_PIXEL(shown, at.x(), at.y(), QColor(Qt::white));
    // Between the ring and the outline the gradient still shows.
    EXPECT_PIXEL(shown, r.left() + 30, r.top() + 2, resting.pixelColor(r.left() + 30, r.top() + 2));
    QVERIFY(resting.pixelColor(r.left() + 30, r.top() + 2) != QColor(Qt::white));
    const QRect changed = differingArea(resting, shown);
    QVERIFY(r.adjusted(2, 2, -2, -2).contains(changed));
    QRect caption = QFontMetrics(enigmaticFont(13)).boundingRect(f.button->caption());
    caption.moveCenter(QPoint(midX, midY));
    QCOMPARE(differingArea(resting.copy(caption), shown.copy(caption)), QRect());

    // Taken away, the button is as before.
    f.button->setKeyboardFocus(focused, false);
    QCOMPARE(differingArea(resting, render(f.scene)), QRect());
}

QTEST_MAIN(TestPainting)
#include "tst_painting.moc"
