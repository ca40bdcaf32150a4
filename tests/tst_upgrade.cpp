// The window's main job against the device simulator on loopback: connecting, choosing a file,
// PCFWUPGD, the upload, FWSTATUS and the verdict, and what the user sees when any of it fails.

#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "net/ftpclient.h"
#include "support/windowharness.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTest>

#include <sys/stat.h>
#include <sys/types.h>

class tst_Upgrade : public QObject
{
    Q_OBJECT

private slots:
    void wholeRoad_reportsDeviceVerdict_data();
    void wholeRoad_reportsDeviceVerdict();
    void noDevice_reportsConnectionFailure();
    void refusedLogin_reportsConnectionError();
    void dropDuringUpload_reportsSendErrorAndCancelDisconnects();
    void cancelDuringUpload_disconnectsWithoutOutcome();
    void dataPortNeverAnswering_waitsUntilCancelled();
    void unreadableFile_data();
    void unreadableFile();
    void notAFirmwareFile_isRefusedAndChangesNothing_data();
    void notAFirmwareFile_isRefusedAndChangesNothing();
    void fileTurnedIntoNoFileBeforeUpload_isRefusedWithoutBlocking_data();
    void fileTurnedIntoNoFileBeforeUpload_isRefusedWithoutBlocking();
    void emptyFile_isSentAndJudgedByTheDevice_data();
    void emptyFile_isSentAndJudgedByTheDevice();
    void shrinkingFile_reportsSendErrorAndAsksNoVerdict();
    void requested_startAgainSendsPcfwupgdAgain();
    void floodWhileBoxOpen_keepsMemoryBounded();
    void linkLostWhileVerifying_showsNoConnection();
    void fileNameHoldingLineBreak_isRefusedBeforeTheDevice();
    void fileName_isShownAsTextAndKeepsBackslash();
    void doubleClickOnDisconnect_reconnectsOnce();
    void progress_truncatesAndSurvivesZeroTotal_data();
    void progress_truncatesAndSurvivesZeroTotal();
    void destroyDuringUpload_deletesClientBeforeItems();
};

namespace {

// Binary content with CR and LF bytes and every other byte value, so any line-end conversion
// or truncation shows.
QByteArray firmwareBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 7 == 0 ? '\r' : i % 11 == 0 ? '\n' : generator.bounded(256));
    return bytes;
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// The process's resident memory, from /proc.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Picks the file in the open dialog and clicks Start Upgrade, as a user does.
void chooseAndStartUpgrade(WindowHarness &h, const QString &path)
{
    h.dialogs().openAnswers << path;
    h.click(h.probe().selectFileButton());
    h.click(h.probe().startUpgradeButton());
}

} // namespace

void tst_Upgrade::wholeRoad_reportsDeviceVerdict_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<QString>("verdict");
    // Every command the device received, in order: one connection, one TYPE I, no SIZE and no
    // QUIT, FWSTATUS once after the whole image.
    QTest::addColumn<QStringList>("dialogue");

    const QStringList dialogue{
        "USER anonymous",         "PASS ******", "PCFWUPGD", "TYPE I", "PASV", "ALLO 1048576",
        "STOR zelkor-fw-2.4.bin", "FWSTATUS"};

    // The throttle keeps the upload going long enough to see the Uploading state.
    QTest::newRow("installed") << QStringList{"--rate", "2000000"}
                               << "Notification / Firmware Upgrade Successfully Done" << dialogue;
    QTest::newRow("bad image") << QStringList{"--rate", "2000000", "--bad-image"}
                               << "Notification / Firmware Upgrade Unsuccessful" << dialogue;
}

void tst_Upgrade::wholeRoad_reportsDeviceVerdict()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(QString, verdict);
    QFETCH(QStringList, dialogue);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    MainWindowProbe &p = h.probe();
    QCOMPARE(h.activityMismatch("Disconnected"), QString());

    h.click(p.connectButton());
    QCOMPARE(h.activityMismatch("Connecting"), QString());
    QCOMPARE(h.statusText(), QString("Trying to Connect With Zelkor ..."));
    QCOMPARE(h.window().cursor().shape(), Qt::WaitCursor);

    QTRY_COMPARE(h.statusText(), QString("Connection is Established With Zelkor"));
    QCOMPARE(h.activityMismatch("Idle"), QString());
    QCOMPARE(h.window().cursor().shape(), Qt::ArrowCursor);

    const QByteArray firmware = firmwareBytes(1 << 20);
    h.dialogs().openAnswers << writeFile(h.workDir() + "/zelkor-fw-2.4.bin", firmware);
    h.click(p.selectFileButton());
    QCOMPARE(h.dialogs().openCaptions, QStringList{"Choose a file to open"});
    QCOMPARE(h.selectedFileText(), QString("Selected File : zelkor-fw-2.4.bin"));
    QCOMPARE(h.activityMismatch("Ready"), QString());

    h.click(p.startUpgradeButton());
    QCOMPARE(h.activityMismatch("Requested"), QString());
    QTRY_VERIFY(p.cancelUpgradeButton()->isActive());
    QCOMPARE(h.activityMismatch("Uploading"), QString());

    QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), QStringList{verdict}, 20000);
    QCOMPARE(h.activityMismatch("Finished"), QString());
    QCOMPARE(h.statusText(), QString("Please Do Not Unplug Upgrade is in Progress on Zelkor"));
    QCOMPARE(p.progressBar()->currentValue(), 100);
    QCOMPARE(h.simulator().fileBytes("zelkor-fw-2.4.bin"), firmware);
    const QStringList sent = h.simulator().receivedCommands();
    QCOMPARE(sent, dialogue);
    QVERIFY(sent.indexOf("PCFWUPGD") < sent.indexOf("STOR zelkor-fw-2.4.bin"));
    QVERIFY(sent.indexOf("STOR zelkor-fw-2.4.bin") < sent.indexOf("FWSTATUS"));
}

void tst_Upgrade::noDevice_reportsConnectionFailure()
{
    WindowHarness h;
    QVERIFY(h.startWithoutDevice());
    h.click(h.probe().connectButton());

    QTRY_COMPARE(h.boxes(),
                 QStringList{"Device Connection / Unable to connect to the attached Device"});
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QCOMPARE(h.statusText(), QString("Press Connect Button To Connect With Zelkor"));
    QCOMPARE(h.window().cursor().shape(), Qt::ArrowCursor);
    QVERIFY(!h.probe().ftp());
}

void tst_Upgrade::refusedLogin_reportsConnectionError()
{
    WindowHarness h;
    QVERIFY(h.start({"--refuse-login"}));
    h.click(h.probe().connectButton());

    QTRY_COMPARE(h.boxes(), QStringList{"Connection Error / Login not successful"});
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QVERIFY(!h.probe().ftp());

    // Connect can be pressed again at once.
    h.click(h.probe().connectButton());
    QVERIFY(h.probe().ftp());
}

void tst_Upgrade::dropDuringUpload_reportsSendErrorAndCancelDisconnects()
{
    WindowHarness h;
    QVERIFY(h.start({"--drop-after", "300000"}));
    QVERIFY(h.connectAndLogIn());
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(4 << 20)));

    QTRY_COMPARE(h.boxes(), QStringList{"Data Send Error / Data Send Request not successful"});
    QCOMPARE(h.activityMismatch("Upload failed"), QString());

    h.click(h.probe().cancelUpgradeButton());
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QVERIFY(!h.probe().ftp());
    QCOMPARE(h.boxes().size(), 1);
}

void tst_Upgrade::cancelDuringUpload_disconnectsWithoutOutcome()
{
    WindowHarness h;
    QVERIFY(h.start({"--rate", "200000"}));
    QVERIFY(h.connectAndLogIn());
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(2 << 20)));
    QTRY_VERIFY(h.probe().progressBar()->currentValue() > 0);

    h.click(h.probe().cancelUpgradeButton());
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QCOMPARE(h.statusText(), QString("Press Connect Button To Connect With Zelkor"));

    // The aborted transfer must not surface later as an outcome of any kind.
    QTest::qWait(1500);
    QCOMPARE(h.boxes(), QStringList());
    QVERIFY(!h.simulator().receivedCommands().contains("FWSTATUS"));
}

void tst_Upgrade::dataPortNeverAnswering_waitsUntilCancelled()
{
    // The device answers PASV with a port that never completes the handshake. Past the login
    // the window waits as long as the link lives, whatever the client's own limits: they are
    // made short here so that a limit left on the data connection would show at once.
    WindowHarness h;
    QVERIFY(h.start({"--silent-data-port"}));
    QVERIFY(h.connectAndLogIn());
    h.probe().ftp()->setConnectTimeout(300);
    h.probe().ftp()->setReplyTimeout(300);
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(4096)));
    QTRY_VERIFY(h.probe().cancelUpgradeButton()->isActive());

    QTest::qWait(2000);
    QCOMPARE(h.boxes(), QStringList());
    QCOMPARE(h.probe().ftp()->state(), FtpClient::LoggedIn);
    QCOMPARE(h.activityMismatch("Uploading"), QString());

    // The user ends the wait.
    h.click(h.probe().cancelUpgradeButton());
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QTest::qWait(500);
    QCOMPARE(h.boxes(), QStringList());
}

void tst_Upgrade::unreadableFile_data()
{
    QTest::addColumn<bool>("missingAtSelection");
    QTest::addColumn<QString>("box");

    QTest::newRow("at selection") << true << "File error / Can't open file 'gone.bin' for reading.";
    QTest::newRow("at upload") << false << "File Error / Can't open file 'gone.bin' for reading.";
}

void tst_Upgrade::unreadableFile()
{
    QFETCH(bool, missingAtSelection);
    QFETCH(QString, box);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    const QString path = h.workDir() + "/gone.bin";
    if (!missingAtSelection)
        QVERIFY(!writeFile(path, "firmware").isEmpty());
    h.dialogs().openAnswers << path;
    h.click(h.probe().selectFileButton());

    if (missingAtSelection) {
        QCOMPARE(h.boxes(), QStringList{box});
        QCOMPARE(h.activityMismatch("Idle"), QString());
        QCOMPARE(h.selectedFileText(), QString("Selected File : - - -"));
        return;
    }

    QVERIFY(QFile::remove(path));
    h.click(h.probe().startUpgradeButton());
    QTRY_COMPARE(h.boxes(), QStringList{box});
    // Nothing changes: Start Upgrade can be pressed again.
    QCOMPARE(h.activityMismatch("Requested"), QString());
    QVERIFY(!h.simulator().receivedCommands().join(' ').contains("STOR"));
}

void tst_Upgrade::notAFirmwareFile_isRefusedAndChangesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");

    // Opening a FIFO would block the window in the kernel; a device node streams for ever.
    QTest::newRow("fifo") << "fifo"
                          << "Can't open file 'pipe' for reading.";
    QTest::newRow("device node") << "/dev/zero"
                                 << "Can't open file 'zero' for reading.";
    QTest::newRow("directory") << "directory"
                               << "Can't open file 'folder' for reading.";
}

void tst_Upgrade::notAFirmwareFile_isRefusedAndChangesNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    // A good choice first: the refused one must leave it in force.
    const QString good = writeFile(h.workDir() + "/good.bin", firmwareBytes(4096));
    h.dialogs().openAnswers << good;
    h.click(p.selectFileButton());
    QCOMPARE(h.activityMismatch("Ready"), QString());

    QString path;
    if (kind == "fifo") {
        path = h.workDir() + "/pipe";
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "directory") {
        path = h.workDir() + "/folder";
        QVERIFY(QDir(h.workDir()).mkdir("folder"));
    } else {
        path = kind;
    }
    h.dialogs().openAnswers << path;
    h.click(p.selectFileButton());

    QCOMPARE(h.boxes(), QStringList{"File error / " + text});
    QCOMPARE(h.activityMismatch("Ready"), QString());
    QCOMPARE(h.selectedFileText(), QString("Selected File : good.bin"));
    // Kept on purpose: the refused file does not become the choice. Were it taken, as the
    // earliest design had it, Start Upgrade would stay active for a file that is already
    // known to be refused and fail only after the device has been asked.
    QCOMPARE(p.filePath(), good);

    // The upgrade still sends the good choice.
    h.click(p.startUpgradeButton());
    QTRY_COMPARE(h.boxes().size(), 2);
    QCOMPARE(h.boxes().last(), QString("Notification / Firmware Upgrade Successfully Done"));
    QCOMPARE(h.simulator().fileBytes("good.bin"), firmwareBytes(4096));
}

void tst_Upgrade::fileTurnedIntoNoFileBeforeUpload_isRefusedWithoutBlocking_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("fifo") << "fifo";
    QTest::newRow("device node") << "device node";
    QTest::newRow("directory") << "directory";
}

void tst_Upgrade::fileTurnedIntoNoFileBeforeUpload_isRefusedWithoutBlocking()
{
    QFETCH(QString, kind);

    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    const QString path = writeFile(h.workDir() + "/fw.bin", firmwareBytes(4096));
    h.dialogs().openAnswers << path;
    h.click(h.probe().selectFileButton());
    QCOMPARE(h.activityMismatch("Ready"), QString());
    QVERIFY(QFile::remove(path));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "device node")
        QVERIFY(QFile::link("/dev/zero", path));
    else
        QVERIFY(QDir(h.workDir()).mkdir("fw.bin"));

    h.click(h.probe().startUpgradeButton());
    QTRY_COMPARE(h.boxes(), QStringList{"File Error / Can't open file 'fw.bin' for reading."});
    QCOMPARE(h.activityMismatch("Requested"), QString());
    QVERIFY(!h.simulator().receivedCommands().join(' ').contains("STOR"));
}

void tst_Upgrade::emptyFile_isSentAndJudgedByTheDevice_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("installed") << QStringList{}
                               << "Notification / Firmware Upgrade Successfully Done";
    QTest::newRow("rejected") << QStringList{"--bad-image"}
                              << "Notification / Firmware Upgrade Unsuccessful";
}

void tst_Upgrade::emptyFile_isSentAndJudgedByTheDevice()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(QString, verdict);

    // An empty image is the device's to judge, not the window's.
    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    QVERIFY(h.connectAndLogIn());
    MainWindowProbe &p = h.probe();
    h.dialogs().openAnswers << writeFile(h.workDir() + "/empty.bin", QByteArray());
    h.click(p.selectFileButton());
    QCOMPARE(h.boxes(), QStringList());
    QCOMPARE(h.selectedFileText(), QString("Selected File : empty.bin"));
    QCOMPARE(h.activityMismatch("Ready"), QString());

    h.click(p.startUpgradeButton());
    QTRY_COMPARE(h.boxes(), QStringList{verdict});
    QCOMPARE(h.activityMismatch("Finished"), QString());
    const QStringList sent = h.simulator().receivedCommands();
    QVERIFY(sent.indexOf("STOR empty.bin") < sent.indexOf("FWSTATUS"));
    QVERIFY(QFileInfo::exists(h.simulator().rootDir() + "/empty.bin"));
    QCOMPARE(h.simulator().fileBytes("empty.bin"), QByteArray());
    // A total of 0 has no percentage: the bar stays at its start.
    QCOMPARE(p.progressBar()->currentValue(), 0);
    QCOMPARE(p.transferFilesHeld(), 0);
}

void tst_Upgrade::shrinkingFile_reportsSendErrorAndAsksNoVerdict()
{
    WindowHarness h;
    // The device answers 214 to whatever arrived whole: only the window can tell.
    QVERIFY(h.start({"--rate", "1000000"}));
    QVERIFY(h.connectAndLogIn());
    // Far more than the client's and the kernel's socket buffers can take in before the cut,
    // so the cut always falls in a part of the image not read yet.
    const QString path = writeFile(h.workDir() + "/fw.bin", firmwareBytes(32 << 20));
    chooseAndStartUpgrade(h, path);
    QVERIFY(h.simulator().waitForCommand("STOR fw.bin"));
    QTRY_VERIFY(h.probe().progressBar()->currentValue() > 0);

    // Another program cuts the image short while it is sent.
    QVERIFY(QFile::resize(path, 1 << 20));

    QTRY_COMPARE_WITH_TIMEOUT(
        h.boxes(), QStringList{"Data Send Error / Data Send Request not successful"}, 20000);
    QCOMPARE(h.activityMismatch("Upload failed"), QString());
    QTest::qWait(300);
    QCOMPARE(h.boxes().size(), 1);
    QVERIFY(!h.simulator().receivedCommands().contains("FWSTATUS"));
    QCOMPARE(h.probe().transferFilesHeld(), 0);
}

void tst_Upgrade::requested_startAgainSendsPcfwupgdAgain()
{
    WindowHarness h;
    QVERIFY(h.start({"--refuse-upgrade"}));
    QVERIFY(h.connectAndLogIn());
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(4096)));
    QVERIFY(h.simulator().waitForCommand("PCFWUPGD"));
    // The refusal has arrived: the device is ready to be asked again.
    QTRY_VERIFY(h.probe().ftp()->currentCommand() == FtpClient::None);
    QCOMPARE(h.activityMismatch("Requested"), QString());

    h.click(h.probe().startUpgradeButton());
    QTRY_COMPARE(h.simulator().receivedCommands().count("PCFWUPGD"), 2);
    QTRY_VERIFY(h.probe().ftp()->currentCommand() == FtpClient::None);
    // A refusal shows nothing, however often.
    QCOMPARE(h.boxes(), QStringList());
    QCOMPARE(h.activityMismatch("Requested"), QString());
}

void tst_Upgrade::floodWhileBoxOpen_keepsMemoryBounded()
{
    // After its verdict the device writes 256 MiB of replies while the user reads the box,
    // during which the window handles no reply.
    WindowHarness h;
    QVERIFY(h.start({"--flood-after-verdict", QString::number(256 << 20)}));
    QVERIFY(h.connectAndLogIn());
    const qint64 bound = 64 << 20; // generous: what the client may hold is far less
    qint64 grown = -1;
    h.dialogs().whileBoxOpen = [&](const DialogRecorder::Box &) {
        const qint64 before = residentBytes();
        // The box stays open three seconds, or until memory has passed the bound.
        const bool passed = QTest::qWaitFor(
            [&] {
                grown = residentBytes() - before;
                return grown > bound;
            },
            3000);
        Q_UNUSED(passed);
    };
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(100000)));

    QTRY_COMPARE(h.boxes(), QStringList{"Notification / Firmware Upgrade Successfully Done"});
    QVERIFY2(grown >= 0 && grown < bound, qPrintable(QString::number(grown)));
}

void tst_Upgrade::linkLostWhileVerifying_showsNoConnection()
{
    WindowHarness h;
    QVERIFY(h.start({"--no-verdict"}));
    QVERIFY(h.connectAndLogIn());
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(100000)));
    QVERIFY(h.simulator().waitForCommand("FWSTATUS"));
    QTRY_COMPARE(h.statusText(), QString("Please Do Not Unplug Upgrade is in Progress on Zelkor"));

    // The device goes away while it should be installing: the wait must not outlive the link.
    h.simulator().stop();
    QTRY_COMPARE(h.statusText(), QString("No Connection Established With Zelkor"));
    QCOMPARE(h.boxes(), QStringList());
    QCOMPARE(h.activityMismatch("Verifying"), QString());
    // Disconnect stays the way out.
    h.click(h.probe().connectButton());
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
}

void tst_Upgrade::fileNameHoldingLineBreak_isRefusedBeforeTheDevice()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    const QString path = h.workDir() + "/fw\r\nDELE zelkor_log.txt";
    QVERIFY(!writeFile(path, "firmware").isEmpty());
    h.dialogs().openAnswers << path;
    h.click(h.probe().selectFileButton());

    QCOMPARE(h.boxes().size(), 1);
    QCOMPARE(h.dialogs().boxes.first().title, QString("File error"));
    QCOMPARE(h.activityMismatch("Idle"), QString());
    QVERIFY(h.probe().fileName().isEmpty());
    QVERIFY(!h.simulator().receivedCommands().join(' ').contains("DELE"));
}

void tst_Upgrade::fileName_isShownAsTextAndKeepsBackslash()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    const QString name = "<i>fw &amp; \\v2.bin";
    const QByteArray firmware = firmwareBytes(5000);
    h.dialogs().openAnswers << writeFile(h.workDir() + "/" + name, firmware);
    h.click(h.probe().selectFileButton());

    QCOMPARE(h.selectedFileText(), "Selected File : " + name);
    QCOMPARE(h.probe().fileName(), name);
    h.click(h.probe().startUpgradeButton());
    QTRY_COMPARE(h.boxes(), QStringList{"Notification / Firmware Upgrade Successfully Done"});
    QCOMPARE(h.simulator().fileBytes(name), firmware);
}

void tst_Upgrade::doubleClickOnDisconnect_reconnectsOnce()
{
    WindowHarness h;
    QVERIFY(h.start());
    QVERIFY(h.connectAndLogIn());
    QPointer<FtpClient> first = h.probe().ftp();

    const QPoint at =
        h.window().mapFromScene(h.probe().connectButton()->sceneBoundingRect().center());
    // What a double click delivers: press, release, double-click press, release.
    QWidget *viewport = h.window().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);

    // The first click disconnected, the second started one new connection.
    QVERIFY(h.probe().ftp());
    QVERIFY(first.isNull() || h.probe().ftp() != first.data());
    QCOMPARE(h.activityMismatch("Connecting"), QString());
    QTRY_COMPARE(h.statusText(), QString("Connection is Established With Zelkor"));
    QTRY_VERIFY(first.isNull());
    QCOMPARE(h.boxes(), QStringList());
}

void tst_Upgrade::progress_truncatesAndSurvivesZeroTotal_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("shown");

    QTest::newRow("quarter") << qint64(50) << qint64(200) << 25;
    QTest::newRow("truncated, not rounded") << qint64(199) << qint64(200) << 99;
    QTest::newRow("complete") << qint64(200) << qint64(200) << 100;
    QTest::newRow("unknown total") << qint64(5) << qint64(0) << 0;
    QTest::newRow("past the total is clamped") << qint64(300) << qint64(200) << 100;
    QTest::newRow("huge file") << (qint64(8) << 40) << (qint64(16) << 40) << 50;
}

void tst_Upgrade::progress_truncatesAndSurvivesZeroTotal()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, shown);

    MainWindow window(620, 400);
    MainWindowProbe probe(window);
    probe.updateDataTransferProgress(done, total);
    QCOMPARE(probe.progressBar()->currentValue(), shown);
}

void tst_Upgrade::destroyDuringUpload_deletesClientBeforeItems()
{
    WindowHarness h;
    QVERIFY(h.start({"--rate", "200000"}));
    QVERIFY(h.connectAndLogIn());
    chooseAndStartUpgrade(h, writeFile(h.workDir() + "/fw.bin", firmwareBytes(2 << 20)));
    QTRY_VERIFY(h.probe().progressBar()->currentValue() > 0);

    QPointer<OrnButton> button = h.probe().connectButton();
    bool itemsAliveWhenClientWent = false;
    QObject::connect(h.probe().ftp(), &QObject::destroyed,
                     [&] { itemsAliveWhenClientWent = !button.isNull(); });
    h.destroyWindow();
    QVERIFY(itemsAliveWhenClientWent);
    QVERIFY(button.isNull());
}

QTEST_MAIN(tst_Upgrade)
#include "tst_upgrade.moc"
