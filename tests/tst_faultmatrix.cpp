// Every fault the device simulator can play, met through the window: the box the user sees,
// the buttons afterwards, no success reported that did not happen, and no file of the user's
// damaged.

#include "items/ornbutton.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"
#include "support/windowharness.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

class tst_FaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void fault_isReportedAndHarmless_data();
    void fault_isReportedAndHarmless();
    void hang_cancelOrDisconnectStillEndIt_data();
    void hang_cancelOrDisconnectStillEndIt();
    void slowAlloAnswer_upgradeStillCompletes();
};

namespace {

enum class Road { Upgrade, UpgradeThenCancel, UpgradeThenDisconnect, CaptureImage, CaptureLog };

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

bool isSuccess(const QString &box)
{
    return box.contains("Successfully");
}

} // namespace

Q_DECLARE_METATYPE(Road)

void tst_FaultMatrix::fault_isReportedAndHarmless_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<Road>("road");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("stateAfter"); // a row of the button-activity table
    // The device ends up with the whole image, and FWSTATUS, if it is sent, follows it.
    QTest::addColumn<bool>("wholeUpload");
    // The client's limit on each reply, shortened so that a row passes it quickly; 0 keeps it.
    QTest::addColumn<int>("replyTimeoutMs");
    // Every command the device received, in order: one connection, no QUIT, one TYPE I per
    // transfer, SIZE only before a download.
    QTest::addColumn<QStringList>("dialogue");

    const QString sendError = "Data Send Error / Data Send Request not successful";
    const QString captureFailed = "Notification / Capture Request Failed";
    const QString installed = "Notification / Firmware Upgrade Successfully Done";
    const QStringList login{"USER anonymous", "PASS ******"};
    const QStringList requested = login + QStringList{"PCFWUPGD"};
    const QStringList allocated = requested + QStringList{"TYPE I", "PASV", "ALLO 2097280"};
    const QStringList stored = allocated + QStringList{"STOR firmware.bin"};
    const QStringList verdictAsked = stored + QStringList{"FWSTATUS"};
    const auto fetched = [&login](const QString &name) {
        return login + QStringList{"TYPE I", "SIZE " + name, "PASV", "RETR " + name};
    };

    QTest::newRow("refused login") << QStringList{"--refuse-login"} << Road::Upgrade
                                   << QStringList{"Connection Error / Login not successful"}
                                   << "Disconnected" << false << 0 << login;
    QTest::newRow("endless 120 greetings")
        << QStringList{"--busy-greeting"} << Road::Upgrade
        << QStringList{"Device Connection / Unable to connect to the attached Device"}
        << "Disconnected" << false << 1500 << QStringList();
    QTest::newRow("refused PCFWUPGD") << QStringList{"--refuse-upgrade"} << Road::Upgrade
                                      << QStringList{} << "Requested" << false << 0 << requested;
    // A reply counts only as the answer to the command it answers. Acting on the code alone
    // would report an upgrade the device never made (214 before any image) and send the image
    // a second time (200 to FWSTATUS): both are kept out on purpose, do not restore them.
    QTest::newRow("214 to PCFWUPGD is no verdict")
        << QStringList{"--upgrade-reply", "214"} << Road::Upgrade << QStringList{} << "Requested"
        << false << 0 << requested;
    QTest::newRow("200 to FWSTATUS sends nothing again")
        << QStringList{"--status-reply", "200"} << Road::Upgrade << QStringList{} << "Verifying"
        << true << 0 << verdictAsked;
    for (int bytes : {1, 65536, 1000000}) {
        QTest::addRow("drop after %d bytes", bytes)
            << QStringList{"--drop-after", QString::number(bytes)} << Road::Upgrade
            << QStringList{sendError} << "Upload failed" << false << 0 << stored;
    }
    QTest::newRow("stale 226 before STOR's 150")
        << QStringList{"--stale-226"} << Road::Upgrade << QStringList{sendError} << "Upload failed"
        << false << 0 << allocated;
    QTest::newRow("226 held back past the reply limit")
        << QStringList{"--store-reply-delay", "3"} << Road::Upgrade << QStringList{installed}
        << "Finished" << true << 1000 << verdictAsked;
    // Sent before FWSTATUS was: no verdict, whatever it says; the link is dropped.
    QTest::newRow("unasked 214 with the upload's 226, then 213")
        << QStringList{"--verdict-with-226"} << Road::Upgrade << QStringList{} << "Verifying"
        << true << 0 << stored;
    QTest::newRow("slow transfer, then Cancel")
        << QStringList{"--rate", "200000"} << Road::UpgradeThenCancel << QStringList{}
        << "Disconnected" << false << 0 << stored + QStringList{"ABOR"};
    QTest::newRow("stalled FWSTATUS, then Disconnect")
        << QStringList{"--no-verdict"} << Road::UpgradeThenDisconnect << QStringList{}
        << "Disconnected" << true << 0 << verdictAsked;
    QTest::newRow("bad image") << QStringList{"--bad-image"} << Road::Upgrade
                               << QStringList{"Notification / Firmware Upgrade Unsuccessful"}
                               << "Finished" << true << 0 << verdictAsked;
    QTest::newRow("no frame") << QStringList{"--no-frame"} << Road::CaptureImage
                              << QStringList{captureFailed} << "Capture failed" << false << 0
                              << fetched("zelkor_image.raw");
    QTest::newRow("short frame")
        << QStringList{"--short-frame"} << Road::CaptureImage
        << QStringList{"Notification / The captured image is incomplete: 1000 of 153600 bytes "
                       "arrived."}
        << "Idle" << false << 0 << fetched("zelkor_image.raw");
    QTest::newRow("550 on the log")
        << QStringList{"--refuse-log"} << Road::CaptureLog << QStringList{captureFailed}
        << "Capture failed" << false << 0 << fetched("zelkor_log.txt");
    QTest::newRow("log cut short by a reset")
        << QStringList{"--cut-log", "reset"} << Road::CaptureLog << QStringList{captureFailed}
        << "Capture failed" << false << 0 << fetched("zelkor_log.txt");
    // Generated by the device as it goes: never stored whole, on either side.
    QTest::newRow("log past its 256 MiB cap")
        << QStringList{"--huge-log", QString::number((qint64(256) << 20) + 1)} << Road::CaptureLog
        << QStringList{captureFailed} << "Capture failed" << false << 0
        << fetched("zelkor_log.txt");
}

void tst_FaultMatrix::fault_isReportedAndHarmless()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(Road, road);
    QFETCH(QStringList, boxes);
    QFETCH(QString, stateAfter);
    QFETCH(bool, wholeUpload);
    QFETCH(int, replyTimeoutMs);
    QFETCH(QStringList, dialogue);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    MainWindowProbe &p = h.probe();

    // Files the user already has: the firmware image and an earlier saved capture.
    const QString firmware = h.workDir() + "/firmware.bin";
    const QString earlierCapture = h.workDir() + "/earlier.png";
    for (const QString &path : {firmware, earlierCapture}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 64; ++i)
            file.write(QByteArray(32768, char('a' + i % 26)) + "\r\n");
    }
    const QByteArray firmwareHash = fileHash(firmware);
    const QByteArray captureHash = fileHash(earlierCapture);
    // The last good captures, in the working copies a capture replaces only when it succeeds.
    const QString workingFrame = h.workDir() + "/zelkor_image.raw";
    const QString workingLog = h.workDir() + "/zelkor_log.txt";
    for (const QString &path : {workingFrame, workingLog}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("last good capture\n");
    }

    h.click(p.connectButton());
    // The client is made by the click and starts from the event loop: its limits still apply.
    if (replyTimeoutMs > 0)
        p.ftp()->setReplyTimeout(replyTimeoutMs);
    if (stateAfter == "Disconnected" && road == Road::Upgrade) {
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), boxes, 15000);
    } else {
        QTRY_COMPARE(p.connectButton()->caption(), QString("Disconnect"));
    }

    switch (road) {
    case Road::Upgrade:
    case Road::UpgradeThenCancel:
    case Road::UpgradeThenDisconnect:
        if (!p.ftp())
            break;
        h.dialogs().openAnswers << firmware;
        h.click(p.selectFileButton());
        h.click(p.startUpgradeButton());
        if (road == Road::UpgradeThenCancel) {
            QTRY_VERIFY(p.cancelUpgradeButton()->isActive());
            QVERIFY(h.simulator().waitForCommand("STOR firmware.bin"));
            h.click(p.cancelUpgradeButton());
        } else if (road == Road::UpgradeThenDisconnect) {
            QVERIFY(h.simulator().waitForCommand("FWSTATUS"));
            QCOMPARE(h.activityMismatch("Verifying"), QString());
            h.click(p.connectButton());
        } else if (boxes.isEmpty()) {
            // A refusal shows nothing: wait until the client has nothing left to do.
            QVERIFY(h.simulator().waitForCommand("PCFWUPGD"));
            QTRY_VERIFY(p.ftp()->currentCommand() == FtpClient::None &&
                        !p.ftp()->hasPendingCommands());
        } else {
            // As long as a loaded machine (or wine) may take to get there.
            QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), boxes, 15000);
        }
        break;
    case Road::CaptureImage:
        QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
        h.click(p.captureImageButton());
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), boxes, 15000);
        break;
    case Road::CaptureLog:
        QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
        h.click(p.captureLogButton());
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), boxes, 15000);
        break;
    }

    // Whatever was still on its way arrives now, or never.
    QTest::qWait(300);
    QCOMPARE(h.boxes(), boxes);
    QCOMPARE(h.activityMismatch(stateAfter), QString());
    QVERIFY(!p.saveImageButton()->isVisible());
    QVERIFY(!p.saveLogButton()->isVisible());
    QVERIFY(!p.statusScreen()->previewShown);

    // What the device received: the image once at most, whole only where the row says so, and
    // FWSTATUS only after a whole image. Success is shown only for an image that arrived whole.
    QTRY_COMPARE(h.simulator().receivedCommands(), dialogue);
    const QStringList sent = h.simulator().receivedCommands();
    QVERIFY2(sent.count("STOR firmware.bin") <= 1, qPrintable(sent.join(", ")));
    const QByteArray stored = h.simulator().fileBytes("firmware.bin");
    if (wholeUpload) {
        QCOMPARE(stored.size(), QFile(firmware).size());
        // A link dropped as FWSTATUS goes out may never deliver it.
        QVERIFY(!sent.contains("FWSTATUS") ||
                sent.indexOf("STOR firmware.bin") < sent.indexOf("FWSTATUS"));
    } else {
        QVERIFY(stored.size() < QFile(firmware).size());
        QVERIFY2(!sent.contains("FWSTATUS"), qPrintable(sent.join(", ")));
    }
    for (const QString &box : h.boxes())
        QVERIFY2(!isSuccess(box) || wholeUpload, qPrintable(box));

    // The user's files and the last good captures are as they were.
    QCOMPARE(fileHash(firmware), firmwareHash);
    QCOMPARE(fileHash(earlierCapture), captureHash);
    for (const QString &path : {workingFrame, workingLog}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("last good capture\n"));
    }
    // Nothing but those files: no temporary file of a capture is left behind.
    QCOMPARE(QDir(h.workDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({"earlier.png", "firmware.bin", "zelkor_image.raw", "zelkor_log.txt"}));
    QCOMPARE(p.transferFilesHeld(), 0);
}

void tst_FaultMatrix::hang_cancelOrDisconnectStillEndIt_data()
{
    QTest::addColumn<QStringList>("simulatorArgs");
    QTest::addColumn<bool>("capture");       // the log, else an upgrade
    QTest::addColumn<bool>("afterLastByte"); // the hang starts once the device has every byte
    QTest::addColumn<bool>("cancel");        // Cancel Upgrade, else Disconnect

    // The window sets no limits of its own on these: its user ends them.
    QTest::newRow("stops reading an image the buffers hold, Cancel")
        << QStringList{"--stop-reading-after", "0"} << false << false << true;
    QTest::newRow("holds back the 226, Cancel")
        << QStringList{"--store-reply-delay", "600"} << false << true << true;
    QTest::newRow("150 again and again instead of the 226, Disconnect")
        << QStringList{"--preliminary-every", "0.3"} << false << true << false;
    QTest::newRow("reads 1 KiB a second, Cancel")
        << QStringList{"--read-trickle", "1"} << false << false << true;
    QTest::newRow("sends the log a byte a second, Disconnect")
        << QStringList{"--send-trickle", "1"} << true << false << false;
}

void tst_FaultMatrix::hang_cancelOrDisconnectStillEndIt()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(bool, capture);
    QFETCH(bool, afterLastByte);
    QFETCH(bool, cancel);

    WindowHarness h;
    QVERIFY(h.start(simulatorArgs));
    MainWindowProbe &p = h.probe();
    QVERIFY(h.connectAndLogIn());

    const QString firmware = h.workDir() + "/firmware.bin";
    {
        QFile file(firmware);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(afterLastByte ? 64 * 1024 : 8 * 1024 * 1024, 'z'));
    }
    if (capture) {
        QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
        h.click(p.captureLogButton());
        QVERIFY(h.simulator().waitForCommand("RETR zelkor_log.txt"));
    } else {
        h.dialogs().openAnswers << firmware;
        h.click(p.selectFileButton());
        h.click(p.startUpgradeButton());
        QVERIFY(h.simulator().waitForCommand("STOR firmware.bin"));
        if (afterLastByte)
            QTRY_COMPARE(h.simulator().fileBytes("firmware.bin").size(), 64 * 1024);
        QVERIFY(p.cancelUpgradeButton()->isActive());
    }

    h.click(cancel ? p.cancelUpgradeButton() : p.connectButton());
    QCOMPARE(h.activityMismatch("Disconnected"), QString());
    QVERIFY(!p.ftp());
    // The device was told the transfer ends, then the link went.
    QVERIFY(h.simulator().waitForCommand("ABOR"));
    QCOMPARE(h.boxes(), QStringList());
    QVERIFY(!h.simulator().receivedCommands().contains("FWSTATUS"));
    QCOMPARE(p.transferFilesHeld(), 0);
}

void tst_FaultMatrix::slowAlloAnswer_upgradeStillCompletes()
{
    // A device that erases its flash when ALLO announces the size answers long after a reply
    // would be due. Past the login the window waits as long as the link lives: with the reply
    // limit cut to 1 s, an answer after 3 s shows the same as one after minutes.
    WindowHarness h;
    QVERIFY(h.start({"--allo-delay", "3"}));
    MainWindowProbe &p = h.probe();
    QVERIFY(h.connectAndLogIn());
    p.ftp()->setReplyTimeout(1000);
    const QString firmware = h.workDir() + "/firmware.bin";
    {
        QFile file(firmware);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100000, 'f'));
    }
    h.dialogs().openAnswers << firmware;
    h.click(p.selectFileButton());
    h.click(p.startUpgradeButton());
    QVERIFY(h.simulator().waitForCommand("ALLO 100000"));
    QElapsedTimer sinceAllo;
    sinceAllo.start();
    QTRY_COMPARE_WITH_TIMEOUT(
        h.boxes(), QStringList{"Notification / Firmware Upgrade Successfully Done"}, 15000);
    // The answer did come after the reply limit, not within it.
    QVERIFY2(sinceAllo.elapsed() > 2000, qPrintable(QString::number(sinceAllo.elapsed())));
    QCOMPARE(h.activityMismatch("Finished"), QString());
}

QTEST_MAIN(tst_FaultMatrix)
#include "tst_faultmatrix.moc"
