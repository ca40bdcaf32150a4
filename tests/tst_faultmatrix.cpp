// Every fault the device simulator can play, met through the window: the box the user sees,
// the buttons afterwards, no success reported that did not happen, and no file of the user's
// damaged.

#include "items/ornbutton.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"
#include "support/windowharness.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

class tst_FaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void fault_isReportedAndHarmless_data();
    void fault_isReportedAndHarmless();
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

    const QString sendError = "Data Send Error / Data Send Request not successful";
    const QString captureFailed = "Notification / Capture Request Failed";

    QTest::newRow("refused login") << QStringList{"--refuse-login"} << Road::Upgrade
                                   << QStringList{"Connection Error / Login not successful"}
                                   << "Disconnected";
    QTest::newRow("refused PCFWUPGD") << QStringList{"--refuse-upgrade"} << Road::Upgrade
                                      << QStringList{} << "Requested";
    for (int bytes : {1, 65536, 1000000}) {
        QTest::addRow("drop after %d bytes", bytes)
            << QStringList{"--drop-after", QString::number(bytes)} << Road::Upgrade
            << QStringList{sendError} << "Upload failed";
    }
    QTest::newRow("slow transfer, then Cancel")
        << QStringList{"--rate", "200000"} << Road::UpgradeThenCancel << QStringList{}
        << "Disconnected";
    QTest::newRow("stalled FWSTATUS, then Disconnect")
        << QStringList{"--no-verdict"} << Road::UpgradeThenDisconnect << QStringList{}
        << "Disconnected";
    QTest::newRow("bad image") << QStringList{"--bad-image"} << Road::Upgrade
                               << QStringList{"Notification / Firmware Upgrade Unsuccessful"}
                               << "Finished";
    QTest::newRow("no frame") << QStringList{"--no-frame"} << Road::CaptureImage
                              << QStringList{captureFailed} << "Capture failed";
    QTest::newRow("short frame")
        << QStringList{"--short-frame"} << Road::CaptureImage
        << QStringList{"Notification / The captured image is incomplete: 1000 of 153600 bytes "
                       "arrived."}
        << "Idle";
    QTest::newRow("550 on the log") << QStringList{"--refuse-log"} << Road::CaptureLog
                                    << QStringList{captureFailed} << "Capture failed";
}

void tst_FaultMatrix::fault_isReportedAndHarmless()
{
    QFETCH(QStringList, simulatorArgs);
    QFETCH(Road, road);
    QFETCH(QStringList, boxes);
    QFETCH(QString, stateAfter);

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
            file.write(QByteArray(32768, char('a' + i % 26)) + "\r\n\0\n");
    }
    const QByteArray firmwareHash = fileHash(firmware);
    const QByteArray captureHash = fileHash(earlierCapture);

    h.click(p.connectButton());
    if (simulatorArgs.contains("--refuse-login")) {
        QTRY_COMPARE(h.boxes(), boxes);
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
            QTRY_VERIFY(p.cancelUpgradeButton()->active);
            QVERIFY(h.simulator().waitForCommand("STOR firmware.bin"));
            h.click(p.cancelUpgradeButton());
        } else if (road == Road::UpgradeThenDisconnect) {
            QVERIFY(h.simulator().waitForCommand("FWSTATUS"));
            QCOMPARE(h.activityMismatch("Verifying"), QString());
            h.click(p.connectButton());
        } else if (boxes.isEmpty()) {
            // A refusal shows nothing: wait until the client has nothing left to do.
            QVERIFY(h.simulator().waitForCommand("PCFWUPGD"));
            QTRY_VERIFY(p.ftp()->currentCommand() == FtpClient::None
                        && !p.ftp()->hasPendingCommands());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(h.boxes(), boxes, 15000);
        }
        break;
    case Road::CaptureImage:
        QTest::keyClick(&h.window(), Qt::Key_R, Qt::ShiftModifier);
        h.click(p.captureImageButton());
        QTRY_COMPARE(h.boxes(), boxes);
        break;
    case Road::CaptureLog:
        QTest::keyClick(&h.window(), Qt::Key_L, Qt::ShiftModifier);
        h.click(p.captureLogButton());
        QTRY_COMPARE(h.boxes(), boxes);
        break;
    }

    // Whatever was still on its way arrives now, or never.
    QTest::qWait(300);
    QCOMPARE(h.boxes(), boxes);
    for (const QString &box : h.boxes())
        QVERIFY2(!isSuccess(box) || simulatorArgs.isEmpty(), qPrintable(box));
    QCOMPARE(h.activityMismatch(stateAfter), QString());
    QVERIFY(!p.saveImageButton()->isVisible());
    QVERIFY(!p.saveLogButton()->isVisible());
    QVERIFY(!p.statusScreen()->previewShown);
    if (road == Road::UpgradeThenCancel || road == Road::Upgrade) {
        // A failed or abandoned upload never ends as a complete file on the device.
        QVERIFY(h.simulator().fileBytes("firmware.bin").size() < QFile(firmware).size()
                || simulatorArgs.contains("--bad-image"));
    }
    QCOMPARE(fileHash(firmware), firmwareHash);
    QCOMPARE(fileHash(earlierCapture), captureHash);
}

QTEST_MAIN(tst_FaultMatrix)
#include "tst_faultmatrix.moc"
