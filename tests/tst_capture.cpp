// The hidden service functions: the key chords, the frame conversion, and capturing and saving
// the device's screen frame and log through the window against the simulator.

#include "device/rawframe.h"
#include "items/ornbutton.h"
#include "items/ornstatusscreen.h"
#include "support/smallfilesystem.h"
#include "support/windowharness.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QTest>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

// Drives the window with key chords and clicks against a simulated device, then checks what is
// shown, which bytes land on disk and which commands the device received. Qt Test runs a slot once
// for each row its matching _data slot adds, so the column names and types there must agree with
// the QFETCH lines. The conversion and key tests need no simulator. The capture and save tests go
// in a fixed order: start the harness, log in, capture, then wait for the Save button or a box,
// because the download runs through the event loop. Each test builds its own window, so no state
// passes between them.
class tst_Capture : public QObject
{
    Q_OBJECT

private slots:
    void conversion_swapsRedAndBlue_data();
    void conversion_swapsRedAndBlue();
    void conversion_readsLittleEndianWordsFromTheTopLeft();
    void conversion_usesOneFrameAndRefusesAShortOne();

    void keys_toggleServiceButtons_data();
    void keys_toggleServiceButtons();
    void keys_onlyExactShiftChordActs_data();
    void keys_onlyExactShiftChordActs();

    void imageCapture_showsFrameAndSavesByFilter_data();
    void imageCapture_showsFrameAndSavesByFilter();
    void imageCapture_failedSaveKeepsPreview();
    void imageCapture_shortFrameIsReported();
    void capture_refusedDownloadReactivatesBothButtons();
    void capture_unwritableLocalFileSendsNothing_data();
    void capture_unwritableLocalFileSendsNothing();

    void capture_answerOfAnySizeIsBounded_data();
    void capture_answerOfAnySizeIsBounded();
    void capture_hostileWorkingCopy_failsAndKeepsFiles_data();
    void capture_hostileWorkingCopy_failsAndKeepsFiles();
    void save_ontoFullDisk_keepsEarlierFileAndOffer_data();
    void save_ontoFullDisk_keepsEarlierFileAndOffer();
    void save_ontoWorkingCopy_data();
    void save_ontoWorkingCopy();
    void logCapture_resetFailsOnlyShortOfTheSize_data();
    void logCapture_resetFailsOnlyShortOfTheSize();
    void save_inFolderForbiddingNewFiles_writesInPlace_data();
    void save_inFolderForbiddingNewFiles_writesInPlace();

    void logCapture_savesBytesAndReplacesOnSecondCapture();
    void logSave_ontoExistingFile_leavesItAndSaysSo_data();
    void logSave_ontoExistingFile_leavesItAndSaysSo();
    void overlappingCaptures_areEachHandledAsTheirOwnKind();
    void serviceButtons_stackInCreationOrder();
};

namespace {

// Fills a frame with one pixel value, low byte first, the order RawFrame::toImage reads: 0x07E0
// becomes the bytes E0 07, repeated.
QByteArray uniformFrame(quint16 word, int size = DeviceProtocol::frameByteCount)
{
    // The loop writes whole pairs, so an odd size leaves the last byte unset. A caller passing an
    // odd size may rely on the length only, not on the contents.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i + 1 < size; i += 2) {
        bytes[i] = char(word & 0xFF);
        bytes[i + 1] = char(word >> 8);
    }
    return bytes;
}

// Reveals a capture button with its chord when it is not already shown, and clicks it.
void startCapture(WindowHarness &h, OrnButton *button, Qt::Key key)
{
    // The chord is a toggle: pressing it for a button already shown would hide the button and the
    // click would miss it.
    if (!button->isVisible())
        QTest::keyClick(&h.window(), key, Qt::ShiftModifier);
    h.click(button);
}

// Reads at most the first four bytes, enough for the signatures compared here. A file that cannot
// be opened gives an empty array, which fails the startsWith() check instead of passing as some
// format.
QByteArray magicOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
}

// An unreadable file gives a marker text instead of an empty array, so a missing file cannot pass
// for an empty one. For a before-and-after comparison the file must exist first, or the marker
// would equal itself.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Opening with WriteOnly truncates, so earlier contents are replaced. A short write or a write
// error (-1) differs from the size and returns false.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What the viewport has repainted since the last reset.
struct PaintRecorder : QObject
{
    // The union of the regions painted so far, in viewport coordinates. It grows until a test
    // assigns an empty region.
    QRegion painted;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        // Returning false passes the event on, so the viewport still paints as usual while it is
        // being watched.
        return false;
    }
};

// Captures the frame or the log and waits for its Save button.
bool captureReadyToSave(WindowHarness &h, bool image)
{
    // For tests in which the capture is only the setup. The harness must be started and logged in.
    // False means that no Save button appeared within 15 seconds.
    MainWindowProbe &p = h.probe();
    startCapture(h, image ? p.captureImageButton() : p.captureLogButton(),
                 image ? Qt::Key_R : Qt::Key_L);
    OrnButton *save = image ? p.saveImageButton() : p.saveLogButton();
    // qWaitFor keeps the event loop running between polls, which the download needs in order to
    // make progress.
    return QTest::qWaitFor([&] { return save->isVisible(); }, 15000);
}

} // namespace

void tst_Capture::conversion_swapsRedAndBlue_data()
{
    QTest::addColumn<quint16>("deviceWord");
    QTest::addColumn<QColor>("colour");

    // The device keeps red in the low five bits, where Qt's RGB16 keeps blue. 0x001F therefore has
    // to come out as full red; a conversion that copied the words unchanged would give blue.
    QTest::newRow("red") << quint16(0x001F) << QColor(255, 0, 0);
    QTest::newRow("green") << quint16(0x07E0) << QColor(0, 255, 0);
    QTest::newRow("blue") << quint16(0xF800) << QColor(0, 0, 255);
}

void tst_Capture::conversion_swapsRedAndBlue()
{
    QFETCH(quint16, deviceWord);
    QFETCH(QColor, colour);

    const QImage image = RawFrame::toImage(uniformFrame(deviceWord));
    QCOMPARE(image.size(), QSize(320, 240));
    QCOMPARE(image.format(), QImage::Format_RGB16);
    // The first and the last pixel together show that the whole frame is converted. Pixel (319,
    // 239) starts at byte 2 * (239 * 320 + 319) = 153598, the last word of a 320 by 240 frame.
    QCOMPARE(image.pixelColor(0, 0), colour);
    QCOMPARE(image.pixelColor(319, 239), colour);

    // Each writer keeps the colour (JPEG within its loss).
    QTemporaryDir dir;
    // Each file is written and read back, and one pixel in the middle is compared. The tolerance
    // of 8 per channel is there for JPEG, whose compression may shift a colour slightly.
    for (const char *format : {"PNG", "BMP", "JPG"}) {
        const QString path = dir.filePath(QStringLiteral("frame.") + format);
        QVERIFY(image.save(path, format));
        const QColor saved = QImage(path).pixelColor(160, 120);
        QVERIFY2(qAbs(saved.red() - colour.red()) <= 8 &&
                     qAbs(saved.green() - colour.green()) <= 8 &&
                     qAbs(saved.blue() - colour.blue()) <= 8,
                 format);
    }
}

void tst_Capture::conversion_readsLittleEndianWordsFromTheTopLeft()
{
    // Zero words are black, so only the three pixels set below stand out, and a pixel read from
    // the wrong place shows up as a wrong colour.
    QByteArray frame(DeviceProtocol::frameByteCount, '\0');
    // The low byte comes first: 1F 00 is the word 0x001F. Read the other way round it would be
    // 0x1F00, which is not red.
    frame[0] = char(0x1F); // pixel (0, 0): red
    frame[1] = char(0x00);
    frame[2] = char(0x00); // pixel (1, 0): blue
    frame[3] = char(0xF8);
    // A row is 320 pixels of 2 bytes, so byte 640 starts the second row. Green at (0, 1) proves
    // both the row length and that rows run from the top down.
    frame[640] = char(0xE0); // pixel (0, 1): green
    frame[641] = char(0x07);

    const QImage image = RawFrame::toImage(frame);
    QCOMPARE(image.pixelColor(0, 0), QColor(255, 0, 0));
    QCOMPARE(image.pixelColor(1, 0), QColor(0, 0, 255));
    QCOMPARE(image.pixelColor(0, 1), QColor(0, 255, 0));
    // The next pixel over must stay black, which shows that the blue word was not spread across
    // its neighbours.
    QCOMPARE(image.pixelColor(2, 0), QColor(0, 0, 0));
}

void tst_Capture::conversion_usesOneFrameAndRefusesAShortOne()
{
    // One full green frame followed by 1000 bytes of red. The result must equal the plain green
    // frame, so the surplus neither fails the conversion nor leaks into the picture.
    QByteArray longer = uniformFrame(0x07E0);
    longer += uniformFrame(0x001F, 1000);
    QCOMPARE(RawFrame::toImage(longer), RawFrame::toImage(uniformFrame(0x07E0)));

    // A single missing byte is enough for a null image. The frame is refused as a whole, not
    // returned with an unfilled last pixel.
    QVERIFY(RawFrame::toImage(uniformFrame(0x07E0, DeviceProtocol::frameByteCount - 1)).isNull());
    QVERIFY(RawFrame::toImage(QByteArray()).isNull());
}

void tst_Capture::keys_toggleServiceButtons_data()
{
    QTest::addColumn<QString>("chords"); // R and L stand for Shift+R and Shift+L
    QTest::addColumn<bool>("imageShown");
    QTest::addColumn<bool>("logShown");

    QTest::newRow("none") << "" << false << false;
    QTest::newRow("R") << "R" << true << false;
    QTest::newRow("R R") << "RR" << false << false;
    QTest::newRow("L") << "L" << false << true;
    QTest::newRow("L L") << "LL" << false << false;
    // At most one of the two capture buttons is shown. In RL, the R shows the image button, then
    // the L shows the log button and hides the first. A further R, as in the next row, swaps them
    // back.
    QTest::newRow("R L: log replaces image") << "RL" << false << true;
    QTest::newRow("R L R: image comes back") << "RLR" << true << false;
    QTest::newRow("L R L") << "LRL" << false << true;
}

void tst_Capture::keys_toggleServiceButtons()
{
    QFETCH(QString, chords);
    QFETCH(bool, imageShown);
    QFETCH(bool, logShown);

    // The buttons are graphics items, so isVisible() does not depend on the window being on
    // screen. Without a connection the chords are the only thing that can change the buttons.
    MainWindow window(620, 400);
    MainWindowProbe probe(window);
    for (QChar chord : chords)
        QTest::keyClick(&window, chord == 'R' ? Qt::Key_R : Qt::Key_L, Qt::ShiftModifier);
    QCOMPARE(probe.captureImageButton()->isVisible(), imageShown);
    QCOMPARE(probe.captureLogButton()->isVisible(), logShown);
    // The keys decide visibility only: before any connection both stay inactive.
    QVERIFY(!probe.captureImageButton()->isActive());
    QVERIFY(!probe.captureLogButton()->isActive());
    // Save buttons belong to a finished capture, so no series of chords may reveal them.
    QVERIFY(!probe.saveImageButton()->isVisible());
    QVERIFY(!probe.saveLogButton()->isVisible());
}

void tst_Capture::keys_onlyExactShiftChordActs_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("swallowed"); // handled here, never passed on by the view

    // R and L are swallowed with the wrong modifiers too: the press is accepted but reveals
    // nothing. Shift with another letter is not the window's business and is passed on.
    QTest::newRow("R alone") << int(Qt::Key_R) << int(Qt::NoModifier) << true;
    QTest::newRow("L alone") << int(Qt::Key_L) << int(Qt::NoModifier) << true;
    QTest::newRow("Ctrl+Shift+R") << int(Qt::Key_R) << int(Qt::ControlModifier | Qt::ShiftModifier)
                                  << true;
    QTest::newRow("Shift+Alt+L") << int(Qt::Key_L) << int(Qt::ShiftModifier | Qt::AltModifier)
                                 << true;
    QTest::newRow("Shift+X") << int(Qt::Key_X) << int(Qt::ShiftModifier) << false;
    // Return before any Tab presses no button: it goes on to the base view like any other key.
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false;
    QTest::newRow("arrow") << int(Qt::Key_Left) << int(Qt::NoModifier) << false;
}

void tst_Capture::keys_onlyExactShiftChordActs()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, swallowed);

    MainWindow window(620, 400);
    MainWindowProbe probe(window);
    // The base view hands every key it handles to the scene first.
    struct KeyCounter : QObject
    {
        int keys = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // The comparison adds 1 for a key press and 0 for any other event the scene receives.
            keys += event->type() == QEvent::KeyPress;
            return false;
        }
    } counter;
    probe.scene()->installEventFilter(&counter);
    // The event is built by hand so that it can be inspected after delivery. A new event starts
    // out accepted, so isAccepted() afterwards means that nobody ignored it.
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    QApplication::sendEvent(&window, &press);

    // A key that is passed on must arrive exactly once; a count of 2 would mean that it was
    // delivered twice. Whether such a key ends up accepted is left to the base view, so that is
    // checked for swallowed keys only.
    QCOMPARE(counter.keys, swallowed ? 0 : 1);
    if (swallowed)
        QVERIFY(press.isAccepted());
    QVERIFY(!probe.captureImageButton()->isVisible());
    QVERIFY(!probe.captureLogButton()->isVisible());
}

void tst_Capture::imageCapture_showsFrameAndSavesByFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("magic");

    // The signatures differ in length (4, 2 and 3 bytes) while magicOf() reads four, which is why
    // the test compares by prefix.
    const QByteArray png("\x89PNG", 4), bmp("BM"), jpeg("\xFF\xD8\xFF", 3);
    // The suffix contradicts the filter in the first two rows on purpose: a JPEG in shot.png shows
    // that the filter decides the format. Only the row with an empty filter falls back to the
    // suffix.
    QTest::newRow("JPG filter, .png name") << "JPG files (*.jpg)"
                                           << "shot.png" << jpeg;
    QTest::newRow("BMP filter, .jpg name") << "BMP files (*.bmp)"
                                           << "shot.jpg" << bmp;
    QTest::newRow("PNG filter, no suffix") << "PNG files (*.png)"
                                           << "shot" << png;
    QTest::newRow("no filter: by suffix") << ""
                                          << "shot.bmp" << bmp;
}

void tst_Capture::imageCapture_showsFrameAndSavesByFilter()
{
    QFETCH(QString, filter);
    QFETCH(QString, name);
    QFETCH(QByteArray, magic);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, p.captureImageButton(), Qt::Key_R);
    // The kind is 0 for the image and 1 for the log. It is set by the click itself, so it can be
    // read before the download has finished.
    QCOMPARE(h.probe().captureKind(), 0);
    QTRY_VERIFY(p.saveImageButton()->isVisible());

    QVERIFY(p.previewItem()->isVisible());
    QVERIFY(p.statusScreen()->previewShown);
    // While a preview waits to be saved, choosing a file is blocked, but the frame can be captured
    // again. Saving releases the file button further down.
    QVERIFY(!p.selectFileButton()->isActive());
    QVERIFY(p.captureImageButton()->isActive());
    // The picture is compared with a conversion of the bytes the simulator holds, so transfer and
    // conversion are checked together. The working copy must then be exactly one frame long.
    QCOMPARE(p.capturedImage(), RawFrame::toImage(h.simulator().frameBytes()));
    QCOMPARE(QFile(h.workDir() + "/zelkor_image.raw").size(),
             qint64(DeviceProtocol::frameByteCount));

    // A cancelled dialog keeps everything; the next save writes by the selected filter.
    h.click(p.saveImageButton());
    // No answer is queued for this first click, which the recorder treats as a cancelled dialog.
    // It still counts as a dialog, hence the two captions expected below.
    QVERIFY(p.saveImageButton()->isVisible());
    const QString target = h.workDir() + "/" + name;
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{target, filter};
    h.click(p.saveImageButton());
    QCOMPARE(h.dialogs().saveCaptions, QStringList({"Save Image", "Save Image"}));
    QCOMPARE(h.dialogs().saveFilters.last(),
             QString("PNG files (*.png);;BMP files (*.bmp);;JPG files (*.jpg)"));
    QCOMPARE(h.dialogs().saveDirectories.last(), QDir::currentPath());

    QVERIFY(magicOf(target).startsWith(magic));
    const QImage saved(target);
    const QImage expected = p.capturedImage();
    QCOMPARE(saved.size(), expected.size());
    // JPEG loses detail, so only its signature and size are checked. For PNG and BMP both sides
    // are brought to RGB32, because a loaded file may have another pixel format than the RGB16
    // capture and would then compare as different.
    if (magic != QByteArray("\xFF\xD8\xFF", 3))
        QCOMPARE(saved.convertToFormat(QImage::Format_RGB32),
                 expected.convertToFormat(QImage::Format_RGB32));
    QVERIFY(!p.saveImageButton()->isVisible());
    QVERIFY(!p.previewItem()->isVisible());
    QVERIFY(!p.statusScreen()->previewShown);
    QVERIFY(p.selectFileButton()->isActive());
    QCOMPARE(h.boxes(), QStringList());
    // Every command the device received, in order: one connection, no QUIT.
    QCOMPARE(h.simulator().receivedCommands(),
             QStringList({"USER anonymous", "PASS ******", "TYPE I", "SIZE zelkor_image.raw",
                          "PASV", "RETR zelkor_image.raw"}));
}

void tst_Capture::imageCapture_failedSaveKeepsPreview()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, p.captureImageButton(), Qt::Key_R);
    QTRY_VERIFY(p.saveImageButton()->isVisible());

    // An empty file whose suffix names no image format. Its size of 0 later shows whether a failed
    // save has touched it.
    const QString existing = h.workDir() + "/keep.xyz";
    QVERIFY(QFile(existing).open(QIODevice::WriteOnly));
    // One answer for each of the three clicks, in order: a folder that does not exist, a name
    // whose format is unknown because no filter was chosen, and the same name with a filter that
    // settles the format.
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{h.workDir() + "/no/such/dir/x.png",
                                                          "PNG files (*.png)"}
                            << DialogRecorder::SaveAnswer{existing, QString()}
                            << DialogRecorder::SaveAnswer{existing, "PNG files (*.png)"};
    h.click(p.saveImageButton());
    h.click(p.saveImageButton());
    QCOMPARE(h.dialogs().boxes.size(), 2);
    QCOMPARE(h.dialogs().boxes.first().title, QString("Save error"));
    QVERIFY(p.saveImageButton()->isVisible());
    QVERIFY(p.previewItem()->isVisible());
    // The file the user had is untouched by the failed attempt.
    QCOMPARE(QFile(existing).size(), qint64(0));

    // The third click needs no new capture, which shows that the two failures left the image in
    // memory whole. The result loads despite the .xyz name because Qt recognises PNG by its
    // contents.
    h.click(p.saveImageButton());
    QVERIFY(!p.saveImageButton()->isVisible());
    QCOMPARE(QImage(existing).size(), QSize(320, 240));
}

void tst_Capture::imageCapture_shortFrameIsReported()
{
    WindowHarness h;
    QVERIFY(h.start({"--short-frame"}));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, p.captureImageButton(), Qt::Key_R);

    QTRY_COMPARE(h.dialogs().boxes.size(), 1);
    QVERIFY(h.dialogs().boxes.first().text.contains("incomplete"));
    QVERIFY(!p.saveImageButton()->isVisible());
    QVERIFY(!p.statusScreen()->previewShown);
    // A frame that is too short gives a null image, so nothing is half shown or offered for
    // saving, and both buttons checked next are free for another attempt.
    QVERIFY(p.capturedImage().isNull());
    QVERIFY(p.captureImageButton()->isActive());
    QVERIFY(p.selectFileButton()->isActive());
}

void tst_Capture::capture_refusedDownloadReactivatesBothButtons()
{
    WindowHarness h;
    QVERIFY(h.start({"--no-frame"}));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    PaintRecorder paints;
    // Paint events go to the viewport and not to the view, so the recorder watches the viewport.
    // As a QObject it drops out of the filter list when it is destroyed, which happens before the
    // harness goes.
    h.window().viewport()->installEventFilter(&paints);
    // Whatever was painted before the box closes no longer counts.
    h.dialogs().whileBoxOpen = [&](const DialogRecorder::Box &) { paints.painted = QRegion(); };
    startCapture(h, p.captureImageButton(), Qt::Key_R);

    QTRY_COMPARE(h.boxes(), QStringList{"Notification / Capture Request Failed"});
    QVERIFY(p.captureImageButton()->isActive());
    QVERIFY(p.captureLogButton()->isActive());
    // No text changes after the box: the buttons must ask for their own repaint, or they
    // keep looking inactive.
    const QRect button =
        h.window().mapFromScene(p.captureImageButton()->sceneBoundingRect()).boundingRect();
    // QRegion::contains() with a rectangle is true as soon as the two overlap, so a repaint that
    // touches the button is enough. It is polled because an update request is painted later, from
    // the event loop.
    QTRY_VERIFY(paints.painted.contains(button));
    QVERIFY(!p.selectFileButton()->isActive());
    QVERIFY(!p.saveImageButton()->isVisible());
    // Either form counts as no preview: the item is hidden, or it is visible but has no picture in
    // it.
    QVERIFY(!p.previewItem()->isVisible() || p.previewItem()->pixmap().isNull());
}

void tst_Capture::capture_unwritableLocalFileSendsNothing_data()
{
    QTest::addColumn<QString>("localName");
    QTest::newRow("image") << "zelkor_image.raw";
    QTest::newRow("log") << "zelkor_log.txt";
}

void tst_Capture::capture_unwritableLocalFileSendsNothing()
{
    QFETCH(QString, localName);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    // A folder in the file's place cannot be opened for writing, not even by root.
    QVERIFY(QDir(h.workDir()).mkdir(localName));
    MainWindowProbe &p = h.probe();
    // The suffix of the row's file name selects the kind, and with it the button and the chord:
    // .raw is the image, anything else the log.
    const bool image = localName.endsWith(".raw");
    OrnButton *capture = image ? p.captureImageButton() : p.captureLogButton();
    startCapture(h, capture, image ? Qt::Key_R : Qt::Key_L);

    // Compared without waiting: the local file is opened during the click, so the box must already
    // have been shown when the click returns.
    QCOMPARE(h.boxes(),
             QStringList{"Open error / Can't open file '" + localName + "' for writing."});
    QVERIFY(capture->isActive());
    QVERIFY(p.selectFileButton()->isActive());
    // Let anything wrongly queued reach the simulator before looking.
    QVERIFY(h.probe().ftp());
    // A command sent in spite of the box would need some time to arrive. Without this wait the
    // check below could pass before the simulator had seen it.
    QTest::qWait(300);
    QVERIFY(!h.simulator().receivedCommands().join(' ').contains("RETR"));
}

void tst_Capture::capture_answerOfAnySizeIsBounded_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<bool>("image");
    // An empty text means that the capture must succeed; otherwise it is the single box expected
    // when it fails.
    QTest::addColumn<QString>("box");

    // SIZE only feeds the progress: a log that grew after it, or a generated one that reports 0.
    QTest::newRow("log larger than its SIZE")
        << QStringList{"--size-reply", "10"} << false << QString();
    QTest::newRow("log with SIZE 0") << QStringList{"--size-reply", "0"} << false << QString();
    // The device generates 1 GiB without storing it; the window reads no further than the
    // frame answer's bound, fails the capture and leaves no working copy behind.
    QTest::newRow("1 GiB frame answer")
        << QStringList{"--huge-frame", QString::number(qint64(1) << 30)} << true
        << "Notification / Capture Request Failed";
}

void tst_Capture::capture_answerOfAnySizeIsBounded()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(bool, image);
    QFETCH(QString, box);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    // The simulator's stored frame is still of ordinary size, so the huge answer comes from how it
    // is sent and not from what is stored.
    QVERIFY(!image || h.simulator().frameBytes().size() == DeviceProtocol::frameByteCount);
    OrnButton *capture = image ? p.captureImageButton() : p.captureLogButton();
    startCapture(h, capture, image ? Qt::Key_R : Qt::Key_L);
    if (!box.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), QStringList{box}, 120000);
        QVERIFY(capture->isVisible() && capture->isActive());
        QVERIFY(!(image ? p.saveImageButton() : p.saveLogButton())->isVisible());
        // Hidden files are listed too, so a temporary file left under a dotted name would also
        // fail the test.
        QCOMPARE(QDir(h.workDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT((image ? p.saveImageButton() : p.saveLogButton())->isVisible(),
                             120000);

    QCOMPARE(h.boxes(), QStringList());
    // The rows without a box are log captures, so the fixed log name holds here; an image row
    // without a box would need its own check. All the bytes arrive although SIZE answered 10 or 0,
    // so that answer must not cut the download short.
    QCOMPARE(contentsOf(h.workDir() + "/zelkor_log.txt"), h.simulator().logBytes());
    QCOMPARE(QDir(h.workDir()).entryList(QDir::Files | QDir::Hidden),
             QStringList{"zelkor_log.txt"});
}

void tst_Capture::capture_hostileWorkingCopy_failsAndKeepsFiles_data()
{
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("hostility");
    QTest::addColumn<QString>("box");

    // A link in the working copy's place is a local fault: the box says the file cannot be
    // written, not that the device failed.
    QTest::newRow("frame: symlink to a user's file")
        << true << "symlink"
        << "Open error / Can't open file 'zelkor_image.raw' for writing.";
    QTest::newRow("log: symlink to a user's file")
        << false << "symlink"
        << "Open error / Can't open file 'zelkor_log.txt' for writing.";
    QTest::newRow("frame: full disk") << true << "full disk"
                                      << "Notification / Capture Request Failed";
    QTest::newRow("log: full disk") << false << "full disk"
                                    << "Notification / Capture Request Failed";
}

void tst_Capture::capture_hostileWorkingCopy_failsAndKeepsFiles()
{
    QFETCH(bool, image);
    QFETCH(QString, hostility);
    QFETCH(QString, box);

    WindowHarness h;
    QVERIFY(h.start());
    const QString name = image ? "zelkor_image.raw" : "zelkor_log.txt";
    const QString precious = h.workDir() + "/precious.txt";
    QVERIFY(writeBytes(precious, "the user's own file\n"));
    // Declared after the harness and so destroyed before it; the mount point lies inside the
    // harness's working directory.
    SmallFilesystem disk;
    QString workingCopy = h.workDir() + "/" + name;
    if (hostility == "symlink") {
        QVERIFY(QFile::link(precious, workingCopy));
    } else {
        // The working directory on a small disk that holds the last good capture and nothing
        // more; the device's log is larger than the room left.
        const QString mountPoint = h.workDir() + "/disk";
        QVERIFY(QDir(h.workDir()).mkdir("disk"));
        if (!disk.mount(mountPoint))
            QSKIP(SmallFilesystem::skipMessage());
        // The window puts its working copy in the current directory, so this is what moves the
        // download onto the small disk. It has to happen before the capture starts.
        QVERIFY(QDir::setCurrent(mountPoint));
        workingCopy = mountPoint + "/" + name;
        QVERIFY(writeBytes(workingCopy, "last good capture\n"));
        // Filling comes after the last good capture has been written, or that file would find no
        // room itself.
        QVERIFY(disk.fill());
        // The log goes to the simulator's folder: 23 bytes times 40000 is 920000 bytes for the
        // download to place on the full disk.
        QVERIFY(writeBytes(h.simulator().rootDir() + "/zelkor_log.txt",
                           QByteArray("[    1.000] app: busy\r\n").repeated(40000)));
    }
    // Read before the capture. In the symlink rows this reads through the link, so it holds the
    // contents of the user's file.
    const QByteArray before = contentsOf(workingCopy);
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, image ? p.captureImageButton() : p.captureLogButton(),
                 image ? Qt::Key_R : Qt::Key_L);

    QTRY_COMPARE(h.boxes(), QStringList{box});
    // A refused link never starts a transfer, so the activity stays idle. On a full disk the
    // download had begun and is shown as failed.
    QCOMPARE(h.activityMismatch(hostility == "symlink" ? "Idle" : "Capture failed"), QString());
    QVERIFY(!p.saveImageButton()->isVisible());
    QVERIFY(!p.saveLogButton()->isVisible());
    QVERIFY(p.capturedImage().isNull());
    // On the full disk this means that the previous capture survives a failed one: it may not be
    // truncated before the new data is complete.
    QCOMPARE(contentsOf(workingCopy), before);
    QCOMPARE(contentsOf(precious), QByteArray("the user's own file\n"));
    if (hostility == "symlink") {
        // Refused before asking the device.
        QVERIFY(QFileInfo(workingCopy).isSymLink());
        QTest::qWait(300);
        QVERIFY(!h.simulator().receivedCommands().join(' ').contains("RETR"));
    } else {
        // Only the file that fills the disk and the earlier capture may be there. Any further name
        // would be an unfinished download left behind.
        QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList({".filler", name}));
    }
    // No transfer file may stay held after a failure, whether the capture was refused at once or
    // broke off midway.
    QCOMPARE(p.transferFilesHeld(), 0);
}

void tst_Capture::save_ontoFullDisk_keepsEarlierFileAndOffer_data()
{
    QTest::addColumn<bool>("image");
    QTest::newRow("image") << true;
    QTest::newRow("log") << false;
}

void tst_Capture::save_ontoFullDisk_keepsEarlierFileAndOffer()
{
    QFETCH(bool, image);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    // The capture finishes while the working directory still has room. The small disk is mounted
    // only afterwards, so the save alone meets the lack of space.
    QVERIFY(captureReadyToSave(h, image));

    const QString mountPoint = h.workDir() + "/disk";
    QVERIFY(QDir(h.workDir()).mkdir("disk"));
    SmallFilesystem disk;
    if (!disk.mount(mountPoint))
        QSKIP(SmallFilesystem::skipMessage());
    const QString earlier = mountPoint + (image ? "/shot.png" : "/device.log");
    const QByteArray earlierBytes("the copy saved last week\n");
    QVERIFY(writeBytes(earlier, earlierBytes));
    QVERIFY(disk.fill());

    // A log is never saved onto an existing file, so it goes beside the earlier one.
    const QString target = image ? earlier : mountPoint + "/device-new.log";
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{target,
                                                          image ? "PNG files (*.png)" : QString()};
    h.click(image ? p.saveImageButton() : p.saveLogButton());

    QCOMPARE(h.boxes(), QStringList{"Save error / Can't save the " +
                                    QString(image ? "image" : "log") + " as '" + target + "'."});
    QCOMPARE(contentsOf(earlier), earlierBytes);
    // The failed save leaves no partial file, visible or hidden: the image keeps its earlier file,
    // and the new log name does not appear at all.
    QCOMPARE(QDir(mountPoint).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({".filler", QFileInfo(earlier).fileName()}));
    // Still offered, with the preview: the user can save elsewhere.
    QVERIFY((image ? p.saveImageButton() : p.saveLogButton())->isVisible());
    QVERIFY(!image || p.previewItem()->isVisible());
    QCOMPARE(p.statusScreen()->previewShown, image);
}

void tst_Capture::save_ontoWorkingCopy_data()
{
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("target"); // relative to the working directory
    QTest::addColumn<bool>("saved");

    // The frame is in memory: the image goes wherever the dialog says.
    QTest::newRow("image onto the frame's copy") << true << "zelkor_image.raw" << true;
    QTest::newRow("image onto the log's copy") << true << "zelkor_log.txt" << true;
    // A log never replaces a file, its own working copy included.
    QTest::newRow("log onto its working copy") << false << "zelkor_log.txt" << false;
    QTest::newRow("log onto it by a detour") << false << "sub/../zelkor_log.txt" << false;
    QTest::newRow("log onto the frame's copy") << false << "zelkor_image.raw" << false;
}

void tst_Capture::save_ontoWorkingCopy()
{
    QFETCH(bool, image);
    QFETCH(QString, target);
    QFETCH(bool, saved);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    // The folder has to exist, because a path such as sub/../zelkor_log.txt can be followed only
    // through a real folder.
    QVERIFY(QDir(h.workDir()).mkdir("sub"));
    const QString frame = h.workDir() + "/zelkor_image.raw";
    const QString log = h.workDir() + "/zelkor_log.txt";
    // The capture creates only the working copy of its own kind. Writing the other one by hand
    // makes each target in the table an existing file.
    QVERIFY(writeBytes(image ? log : frame, "an earlier capture\n"));
    QVERIFY(captureReadyToSave(h, image));
    // Both files are read after the capture and before the save, so a difference later can only
    // come from the save.
    const QByteArray logBefore = contentsOf(log);
    const QByteArray frameBefore = contentsOf(frame);

    const QString path = h.workDir() + "/" + target;
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{path,
                                                          image ? "PNG files (*.png)" : QString()};
    h.click(image ? h.probe().saveImageButton() : h.probe().saveLogButton());

    OrnButton *save = image ? h.probe().saveImageButton() : h.probe().saveLogButton();
    if (saved) {
        QCOMPARE(h.boxes(), QStringList());
        QImage written;
        // The format is named because the suffix is .raw or .txt: the file must really be a PNG,
        // as the filter asked.
        QVERIFY(written.load(path, "PNG"));
        QCOMPARE(written.size(), QSize(320, 240));
        QVERIFY(!save->isVisible());
        return;
    }
    // The box repeats the path as the dialog gave it, detour included, even though it leads to the
    // same file as the plain name.
    QCOMPARE(h.boxes(),
             QStringList{"Save error / '" + path + "' already exists and was left as it was."});
    QCOMPARE(contentsOf(log), logBefore);
    QCOMPARE(contentsOf(frame), frameBefore);
    QVERIFY(save->isVisible());
}

void tst_Capture::logCapture_resetFailsOnlyShortOfTheSize_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<bool>("whole");

    // What counts is whether all the bytes arrived, not how the link ended. A reset after the last
    // byte is still a good capture; half a log is a failure even when the connection closes
    // normally.
    QTest::newRow("whole log, then a reset") << QStringList{"--reset-after-log"} << true;
    QTest::newRow("half the log, then a reset") << QStringList{"--cut-log", "reset"} << false;
    QTest::newRow("half the log, then a close") << QStringList{"--cut-log", "close"} << false;
}

void tst_Capture::logCapture_resetFailsOnlyShortOfTheSize()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(bool, whole);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, p.captureLogButton(), Qt::Key_L);
    if (whole) {
        QTRY_VERIFY_WITH_TIMEOUT(p.saveLogButton()->isVisible(), 15000);
        QCOMPARE(h.boxes(), QStringList());
        QCOMPARE(contentsOf(h.workDir() + "/zelkor_log.txt"), h.simulator().logBytes());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), QStringList{"Notification / Capture Request Failed"},
                              15000);
    QVERIFY(!p.saveLogButton()->isVisible());
    // A partial log must not stay under the working name, where it could be taken for a complete
    // one.
    QVERIFY(!QFile::exists(h.workDir() + "/zelkor_log.txt"));
}

void tst_Capture::save_inFolderForbiddingNewFiles_writesInPlace_data()
{
    QTest::addColumn<bool>("image");
    // Only an image replaces a file; a log onto an existing one is refused (Save Log's own
    // test), so the log has no way into such a folder.
    QTest::newRow("image") << true;
}

void tst_Capture::save_inFolderForbiddingNewFiles_writesInPlace()
{
    QFETCH(bool, image);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    QVERIFY(captureReadyToSave(h, image));

    // A folder the user may not add files to, holding a file the user may write.
    const QString folder = h.workDir() + "/shared";
    QVERIFY(QDir(h.workDir()).mkdir("shared"));
    const QString target = folder + (image ? "/shot.png" : "/device.log");
    QVERIFY(writeBytes(target, "old contents\n"));
    // Execute permission for others lets an ordinary user pass through the working directory to
    // the shared folder without being able to list it.
    QVERIFY(::chmod(QFile::encodeName(h.workDir()).constData(), 0711) == 0);
    // Without write permission on the folder no new file can be created in it, so writing a
    // temporary file and renaming it cannot work. The target itself stays writable, which leaves
    // writing in place. The target had to be created before this step.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0666) == 0);
    // Root may add files anywhere: the save then runs with an ordinary user's file rights.
    const bool asRoot = ::geteuid() == 0;
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{target,
                                                          image ? "PNG files (*.png)" : QString()};
    // setfsuid changes only the identity the kernel uses for file access, for this thread, so root
    // can take it back. Just the click runs in between, because the capture has already finished.
    if (asRoot)
        ::setfsuid(65534);
    h.click(image ? p.saveImageButton() : p.saveLogButton());
    if (asRoot)
        ::setfsuid(0);
    // Write permission comes back before the checks, since a failing check returns from the test
    // at once and the folder's contents could then not be removed by an ordinary user.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);

    QCOMPARE(h.boxes(), QStringList());
    if (image)
        QCOMPARE(QImage(target).size(), QSize(320, 240));
    else
        QCOMPARE(contentsOf(target), h.simulator().logBytes());
    // Only the target may be there, so the save has left no temporary file beside it.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(target).fileName()});
    QVERIFY(!(image ? p.saveImageButton() : p.saveLogButton())->isVisible());
}

void tst_Capture::logCapture_savesBytesAndReplacesOnSecondCapture()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    const QByteArray deviceLog = h.simulator().logBytes();
    // The device's log must mix both line endings for this test to mean anything. More \n than
    // \r\n proves at least one bare \n, so a transfer or save that translated line endings in
    // either direction would change the bytes.
    QVERIFY(deviceLog.contains("\r\n"));
    QVERIFY(deviceLog.contains(QByteArray("\n")) &&
            deviceLog.count('\n') > deviceLog.count("\r\n"));

    startCapture(h, p.captureLogButton(), Qt::Key_L);
    QCOMPARE(p.captureKind(), 1);
    QTRY_VERIFY(p.saveLogButton()->isVisible());
    QVERIFY(p.selectFileButton()->isActive());

    const QString first = h.workDir() + "/first.txt";
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{first, QString()};
    h.click(p.saveLogButton());
    QCOMPARE(h.dialogs().saveCaptions, QStringList{"Save Log"});
    // Save Log offers no file filter, unlike Save Image, so the log is written as it is under the
    // name given.
    QCOMPARE(h.dialogs().saveFilters, QStringList{QString()});
    QVERIFY(!p.saveLogButton()->isVisible());
    QCOMPARE(QFile(first).size(), qint64(deviceLog.size()));
    QFile copy(first);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), deviceLog);
    QFile local(h.workDir() + "/zelkor_log.txt");
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), deviceLog);
    local.close();

    // A shorter log on the device leaves no tail of the first one, locally or in the copy.
    const QByteArray shorter("boot ok\r\nshort\n");
    QFile served(h.simulator().rootDir() + "/zelkor_log.txt");
    QVERIFY(served.open(QIODevice::WriteOnly));
    served.write(shorter);
    served.close();
    // The button is still shown from the first capture, so no chord is needed. Save Log was hidden
    // by the first save, so its return marks the end of the second download.
    h.click(p.captureLogButton());
    QTRY_VERIFY(p.saveLogButton()->isVisible());
    const QString second = h.workDir() + "/second.txt";
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{second, QString()};
    h.click(p.saveLogButton());
    QFile secondCopy(second);
    QVERIFY(secondCopy.open(QIODevice::ReadOnly));
    QCOMPARE(secondCopy.readAll(), shorter);
    QCOMPARE(QFile(h.workDir() + "/zelkor_log.txt").size(), qint64(shorter.size()));
    QCOMPARE(h.boxes(), QStringList());
    // Both captures on the one link: no reconnection, no QUIT between them.
    const QStringList fetchLog{"TYPE I", "SIZE zelkor_log.txt", "PASV", "RETR zelkor_log.txt"};
    // The login appears once and is followed by the four download commands twice. Another USER
    // between them would mean that the window had connected again.
    QCOMPARE(h.simulator().receivedCommands(),
             QStringList({"USER anonymous", "PASS ******"}) + fetchLog + fetchLog);
}

void tst_Capture::logSave_ontoExistingFile_leavesItAndSaysSo_data()
{
    QTest::addColumn<QString>("existing");

    QTest::newRow("earlier log") << "file";
    QTest::newRow("symlink to a user's file") << "symlink";
    QTest::newRow("dangling symlink") << "dangling symlink";
}

void tst_Capture::logSave_ontoExistingFile_leavesItAndSaysSo()
{
    QFETCH(QString, existing);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    const QString precious = h.workDir() + "/precious.log";
    const QByteArray preciousBytes = QByteArray("the log of an earlier visit\r\n").repeated(3000);
    const QString target = h.workDir() + "/device.log";
    if (existing == "file") {
        QVERIFY(writeBytes(target, preciousBytes));
    } else {
        // In the dangling case the link's target is never written. A plain existence test follows
        // the link and reports nothing there, so the save has to notice the link itself.
        if (existing == "symlink")
            QVERIFY(writeBytes(precious, preciousBytes));
        QVERIFY(QFile::link(precious, target));
    }
    QVERIFY(captureReadyToSave(h, false));

    // The dialog's own replace question is answered Yes: the name comes back.
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{target, QString()};
    h.click(p.saveLogButton());

    QCOMPARE(h.boxes(),
             QStringList{"Save error / '" + target + "' already exists and was left as it was."});
    QCOMPARE(QFileInfo(target).isSymLink(), existing != "file");
    // Writing through the dangling link would have created this file, so its absence shows that
    // the link was not followed.
    if (existing == "dangling symlink")
        QVERIFY(!QFileInfo::exists(precious));
    else
        QCOMPARE(contentsOf(existing == "file" ? target : precious), preciousBytes);
    // Still offered: another name saves the log.
    QVERIFY(p.saveLogButton()->isVisible());
    QVERIFY(p.selectFileButton()->isActive());
    const QString other = h.workDir() + "/device-2.log";
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{other, QString()};
    h.click(p.saveLogButton());
    QCOMPARE(contentsOf(other), h.simulator().logBytes());
    QVERIFY(!p.saveLogButton()->isVisible());
    // Still the one box from the refused attempt: the second save raised no other.
    QCOMPARE(h.boxes().size(), 1);
}

void tst_Capture::overlappingCaptures_areEachHandledAsTheirOwnKind()
{
    WindowHarness h;
    // The limited rate keeps the frame download going long enough for the second chord and click
    // to fall inside it.
    QVERIFY(h.start({"--rate", "300000"}));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();

    startCapture(h, p.captureImageButton(), Qt::Key_R);
    // While the frame downloads, the log button is revealed and clicked as well.
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    QVERIFY(p.captureLogButton()->isVisible() && p.captureLogButton()->isActive());
    h.click(p.captureLogButton());
    // The kind already says log while the frame is still arriving. Each download must therefore
    // remember what it was for; going by the current kind would treat the frame as a log.
    QCOMPARE(p.captureKind(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(p.saveLogButton()->isVisible(), 15000);
    // Checked without waiting: the downloads run in order, so once the log can be saved the image
    // must have been ready before it.
    QVERIFY(p.saveImageButton()->isVisible());
    QCOMPARE(p.capturedImage(), RawFrame::toImage(h.simulator().frameBytes()));
    QFile local(h.workDir() + "/zelkor_log.txt");
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), h.simulator().logBytes());
    QCOMPARE(h.boxes(), QStringList());
    // The two downloads one after the other on the one link.
    QCOMPARE(h.simulator().receivedCommands(),
             QStringList({"USER anonymous", "PASS ******", "TYPE I", "SIZE zelkor_image.raw",
                          "PASV", "RETR zelkor_image.raw", "TYPE I", "SIZE zelkor_log.txt", "PASV",
                          "RETR zelkor_log.txt"}));
}

void tst_Capture::serviceButtons_stackInCreationOrder()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    startCapture(h, p.captureImageButton(), Qt::Key_R);
    QTRY_VERIFY(p.saveImageButton()->isVisible());

    // Capture Log, revealed, lies over Save Image and takes the click.
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    h.click(p.captureLogButton());
    QCOMPARE(p.captureKind(), 1);
    // A capture button is inactive while its own download runs, so a second click cannot queue the
    // same capture twice.
    QVERIFY(!p.captureLogButton()->isActive());
    QTRY_VERIFY(p.saveLogButton()->isVisible());

    // Save Log lies on top of everything: its click saves the log, not the image.
    h.dialogs().saveAnswers << DialogRecorder::SaveAnswer{h.workDir() + "/log.txt", QString()};
    h.click(p.saveLogButton());
    QCOMPARE(h.dialogs().saveCaptions, QStringList{"Save Log"});
    // Saving the log uses up only the log's offer; the captured image is still waiting to be
    // saved.
    QVERIFY(p.saveImageButton()->isVisible());

    // Hiding Capture Log uncovers Save Image again.
    QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
    h.click(p.saveImageButton());
    QCOMPARE(h.dialogs().saveCaptions.last(), QString("Save Image"));
}

// Supplies main() with the application object that the window needs. The .moc include has to
// follow the class, because a Q_OBJECT class defined in a .cpp file gets its generated code that
// way.
QTEST_MAIN(tst_Capture)
#include "tst_capture.moc"
