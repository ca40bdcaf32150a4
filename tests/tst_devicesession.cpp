// The UI-free device session against the device simulator and, for the answers a real device
// should never give, the scripted in-process server: every outcome of the three jobs, aborts,
// and the files it must refuse to touch.

#include "device/devicesession.h"
#include "device/firmwareimage.h"
#include "device/firmwareplan.h"
#include "device/rawframe.h"
#include "support/devicesimulator.h"
#include "support/scriptedftpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

enum Job { Upgrade, ImageCapture, LogCapture };

constexpr int JobTimeoutMs = 30000;
const QByteArray OldLog("the log saved by an earlier capture\n");

QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xFF);
    return bytes;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A port with nothing behind it: taken from the system, then let go.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

DeviceEndpoint loopback(quint16 port)
{
    DeviceEndpoint endpoint;
    endpoint.host = QStringLiteral("127.0.0.1");
    endpoint.port = port;
    return endpoint;
}

// Every signal of one session, and the checks every job must pass whatever its outcome.
struct Watch
{
    explicit Watch(DeviceSession *session)
        : session(session), finished(session, &DeviceSession::finished),
          failed(session, &DeviceSession::failed), verdicts(session, &DeviceSession::verdict),
          images(session, &DeviceSession::imageReady), logs(session, &DeviceSession::logSaved),
          phases(session, &DeviceSession::phaseChanged)
    {
    }

    QList<DeviceSession::Phase> phaseList() const
    {
        QList<DeviceSession::Phase> list;
        for (const QList<QVariant> &args : phases)
            list << args.at(0).value<DeviceSession::Phase>();
        return list;
    }

    QPointer<DeviceSession> session;
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy verdicts;
    QSignalSpy images;
    QSignalSpy logs;
    QSignalSpy phases;
};

} // namespace

class TestDeviceSession : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void outcomes_data();
    void outcomes();
    void abortMidUpload_interruptedAndNoVerdictAsked();
    void abortBeforeStart_finishesOnce();
    void deletedFromFinished_goesCleanly();
    void firmwareChangingWhileSent_failsBeforeVerdict_data();
    void firmwareChangingWhileSent_failsBeforeVerdict();
    void expectedFirmware_otherImageIsFileErrorWithoutVerdict_data();
    void expectedFirmware_otherImageIsFileErrorWithoutVerdict();
    void refusedLocalFiles_data();
    void refusedLocalFiles();
    void hostileReplies_data();
    void hostileReplies();
    void abortWhileClosing_keepsTheVerdict();
    void sessionsSideBySide_eachItsOwnOutcome();

private:
    // Waits for finished(), then lets the session go: a second finished() would have to come
    // before the session is gone, so the count at that point is final.
    void runToEnd(Watch &watch);

    // A fresh directory for each case, so a leftover of one is never mistaken for another's.
    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestDeviceSession::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

void TestDeviceSession::runToEnd(Watch &watch)
{
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    QCOMPARE(watch.session->phase(), DeviceSession::Phase::Finished);
    QCOMPARE(watch.phaseList().last(), DeviceSession::Phase::Finished);
    watch.session->deleteLater();
    QTRY_VERIFY(watch.session.isNull());
    QCOMPARE(watch.finished.size(), 1);
}

void TestDeviceSession::outcomes_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<QStringList>("simOptions"); // {"-"}: nothing listening
    QTest::addColumn<int>("verdictTimeoutMs");
    QTest::addColumn<qint64>("logLimit"); // 0: the default
    QTest::addColumn<DeviceSession::Failure>("failure");
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<QString>("replyText");  // the device's own words with that code
    QTest::addColumn<QString>("messageHas"); // the step, where no reply names it
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("notSent");
    // Every command the device received, in order: no extra QUIT, TYPE, SIZE or connection.
    QTest::addColumn<QStringList>("dialogue");

    using F = DeviceSession::Failure;
    const QStringList none;
    const QStringList login{"USER anonymous", "PASS ******"};
    const QStringList uploadOpened =
        login + QStringList{"PCFWUPGD", "TYPE I", "PASV", "ALLO 1048576"};
    const QStringList verdictAsked = uploadOpened + QStringList{"STOR fw.bin", "FWSTATUS"};
    const QStringList quit{"QUIT"};
    const auto fetched = [&login](const QString &name) {
        return login + QStringList{"TYPE I", "SIZE " + name, "PASV", "RETR " + name, "QUIT"};
    };
    QTest::newRow("installed") << int(Upgrade) << none << 0 << qint64(0) << F::None << 214
                               << "Firmware upgrade done." << QString()
                               << QStringList{"PCFWUPGD", "STOR fw.bin", "FWSTATUS"} << none
                               << verdictAsked + quit;
    QTest::newRow("rejected (213)")
        << int(Upgrade) << QStringList{"--bad-image"} << 0 << qint64(0) << F::Rejected << 213
        << "Firmware image rejected."
        << "FWSTATUS" << QStringList{"STOR fw.bin", "FWSTATUS"} << none << verdictAsked + quit;
    QTest::newRow("upgrade refused")
        << int(Upgrade) << QStringList{"--refuse-upgrade"} << 0 << qint64(0) << F::UpgradeRefused
        << 550 << "Upgrade not possible now."
        << "PCFWUPGD" << QStringList{"PCFWUPGD"} << QStringList{"STOR fw.bin", "FWSTATUS"}
        << login + QStringList{"PCFWUPGD", "QUIT"};
    QTest::newRow("login refused")
        << int(Upgrade) << QStringList{"--refuse-login"} << 0 << qint64(0) << F::LoginRefused << 530
        << "Login refused by device."
        << "Login" << QStringList{"USER anonymous"} << QStringList{"PCFWUPGD"} << login + quit;
    QTest::newRow("nothing listening")
        << int(Upgrade) << QStringList{"-"} << 0 << qint64(0) << F::ConnectFailed << 0 << QString()
        << "Connecting to 127.0.0.1" << none << none << QStringList();
    QTest::newRow("drop mid-upload")
        << int(Upgrade) << QStringList{"--drop-after", "100000"} << 0 << qint64(0)
        << F::TransferFailed << 0 << QString() << "Sending fw.bin" << QStringList{"STOR fw.bin"}
        << QStringList{"FWSTATUS"} << uploadOpened + QStringList{"STOR fw.bin"};
    // A 226 before STOR's go-ahead is out of step: never a finished upload.
    QTest::newRow("stale 226 before the upload")
        << int(Upgrade) << QStringList{"--stale-226"} << 0 << qint64(0) << F::TransferFailed << 0
        << QString() << "Sending fw.bin" << QStringList{"ALLO 1048576"} << QStringList{"FWSTATUS"}
        << uploadOpened;
    QTest::newRow("stalled verdict")
        << int(Upgrade) << QStringList{"--no-verdict"} << 300 << qint64(0) << F::TimedOut << 0
        << QString() << "FWSTATUS" << QStringList{"FWSTATUS"} << none << verdictAsked;
    QTest::newRow("image") << int(ImageCapture) << none << 0 << qint64(0) << F::None << 0
                           << QString() << QString() << QStringList{"RETR zelkor_image.raw"} << none
                           << fetched("zelkor_image.raw");
    // Only one frame's bytes are kept; the rest is read and dropped.
    QTest::newRow("frame followed by 20 MB more")
        << int(ImageCapture) << QStringList{"--huge-frame", "20000000"} << 0 << qint64(0) << F::None
        << 0 << QString() << QString() << QStringList{"RETR zelkor_image.raw"} << none
        << fetched("zelkor_image.raw");
    QTest::newRow("missing frame")
        << int(ImageCapture) << QStringList{"--no-frame"} << 0 << qint64(0) << F::CaptureFailed
        << 550 << QString() << "Fetching zelkor_image.raw" << QStringList{"RETR zelkor_image.raw"}
        << none << fetched("zelkor_image.raw");
    QTest::newRow("short frame") << int(ImageCapture) << QStringList{"--short-frame"} << 0
                                 << qint64(0) << F::CaptureFailed << 0 << QString()
                                 << "1000 of 153600" << QStringList{"RETR zelkor_image.raw"} << none
                                 << fetched("zelkor_image.raw");
    QTest::newRow("log") << int(LogCapture) << none << 0 << qint64(0) << F::None << 0 << QString()
                         << QString() << QStringList{"RETR zelkor_log.txt"} << none
                         << fetched("zelkor_log.txt");
    QTest::newRow("log refused") << int(LogCapture) << QStringList{"--refuse-log"} << 0 << qint64(0)
                                 << F::CaptureFailed << 550 << "Log not available."
                                 << "Fetching zelkor_log.txt" << QStringList{"RETR zelkor_log.txt"}
                                 << none << fetched("zelkor_log.txt");
    QTest::newRow("log over its limit")
        << int(LogCapture) << none << 0 << qint64(100) << F::CaptureFailed << 0 << QString()
        << "100 bytes" << QStringList{"RETR zelkor_log.txt"} << none << fetched("zelkor_log.txt");
}

void TestDeviceSession::outcomes()
{
    QFETCH(int, job);
    QFETCH(QStringList, simOptions);
    QFETCH(int, verdictTimeoutMs);
    QFETCH(qint64, logLimit);
    QFETCH(DeviceSession::Failure, failure);
    QFETCH(int, replyCode);
    QFETCH(QString, replyText);
    QFETCH(QString, messageHas);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, notSent);
    QFETCH(QStringList, dialogue);

    DeviceSimulator sim;
    const bool listening = simOptions != QStringList{"-"};
    if (listening)
        QVERIFY(sim.start(simOptions));
    const quint16 port = listening ? sim.port() : closedPort();
    QVERIFY(port != 0);

    const QByteArray firmwareBytes = patternBytes(1 << 20);
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, firmwareBytes));
    const QString logTarget = m_tmp->filePath(QStringLiteral("device.log"));
    QVERIFY(writeBytes(logTarget, OldLog));

    QObject owner;
    auto *session = new DeviceSession(loopback(port), &owner);
    Watch watch(session);
    session->setVerdictTimeout(verdictTimeoutMs);
    if (logLimit > 0)
        session->setLogByteLimit(logLimit);
    if (job == Upgrade)
        session->startUpgrade(firmware);
    else if (job == ImageCapture)
        session->startImageCapture();
    else
        session->startLogCapture(logTarget);
    // Nothing happens before the event loop runs: the caller's connections come first.
    QCOMPARE(session->phase(), DeviceSession::Phase::Idle);

    const bool ok = failure == DeviceSession::Failure::None;
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    QCOMPARE(session->failure(), failure);
    QCOMPARE(session->succeeded(), ok);
    QCOMPARE(session->replyCode(), replyCode);
    // The text that goes with the code is the device's own; a row without one only needs some.
    if (!replyText.isNull())
        QCOMPARE(session->replyText(), replyText);
    QCOMPARE(session->replyText().isEmpty(), replyCode == 0);
    QCOMPARE(watch.failed.size(), ok ? 0 : 1);
    if (!ok) {
        const QString message = session->failureMessage();
        QCOMPARE(watch.failed.first().at(0).value<DeviceSession::Failure>(), failure);
        // The step, then the device's reply as it came, code and text together.
        QVERIFY2(message.contains(messageHas), qPrintable(message));
        if (replyCode != 0)
            QVERIFY2(
                message.contains(QStringLiteral("%1 %2").arg(replyCode).arg(session->replyText())),
                qPrintable(message));
        // The client's own name for the step would say it a second time.
        for (const char *doubled : {"Connecting to host failed", "Login failed",
                                    "Uploading file failed", "Downloading file failed"})
            QVERIFY2(!message.contains(QLatin1String(doubled)), qPrintable(message));
    } else {
        QVERIFY(session->failureMessage().isEmpty());
    }
    // A verdict is only ever the answer to FWSTATUS.
    if (replyCode == 213 || replyCode == 214) {
        QCOMPARE(watch.verdicts.size(), 1);
        QCOMPARE(watch.verdicts.first().at(0).toInt(), replyCode);
    } else {
        QCOMPARE(watch.verdicts.size(), 0);
    }

    if (job == Upgrade && ok)
        QCOMPARE(sim.fileBytes(QStringLiteral("fw.bin")), firmwareBytes);
    if (job == ImageCapture) {
        QCOMPARE(watch.images.size(), ok ? 1 : 0);
        if (ok)
            QCOMPARE(watch.images.first().at(0).value<QImage>(),
                     RawFrame::toImage(sim.frameBytes()));
    }
    if (job == LogCapture) {
        QCOMPARE(watch.logs.size(), ok ? 1 : 0);
        // The earlier file stays whole unless a whole log replaced it, and nothing is left
        // beside it.
        QCOMPARE(readBytes(logTarget), ok ? sim.logBytes() : OldLog);
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // Read once the link is closed, so the QUIT of a polite close is in.
    runToEnd(watch);
    const QStringList commands = sim.receivedCommands();
    QCOMPARE(commands, dialogue);
    for (const QString &command : sent)
        QVERIFY2(commands.contains(command), qPrintable(command));
    for (const QString &command : notSent)
        QVERIFY2(!commands.contains(command), qPrintable(command));
}

void TestDeviceSession::abortMidUpload_interruptedAndNoVerdictAsked()
{
    DeviceSimulator sim;
    QVERIFY(sim.start({QStringLiteral("--rate"), QStringLiteral("200000")}));
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, patternBytes(1 << 20)));

    QObject owner;
    auto *session = new DeviceSession(loopback(sim.port()), &owner);
    Watch watch(session);
    QSignalSpy progress(session, &DeviceSession::progress);
    session->startUpgrade(firmware);
    QTRY_VERIFY_WITH_TIMEOUT(session->bytesTransferred() > 0, JobTimeoutMs);
    QCOMPARE(session->phase(), DeviceSession::Phase::Uploading);
    QCOMPARE(session->bytesTotal(), qint64(1 << 20));

    session->abort();
    // The outcome is known at once; finished() comes from the event loop.
    QCOMPARE(session->failure(), DeviceSession::Failure::Interrupted);
    QVERIFY2(session->failureMessage().contains(QLatin1String("sending fw.bin")),
             qPrintable(session->failureMessage()));
    QCOMPARE(watch.finished.size(), 0);
    session->abort();
    QTRY_COMPARE(watch.finished.size(), 1);
    QCOMPARE(watch.failed.size(), 1);
    QVERIFY(!session->succeeded());
    QCOMPARE(watch.verdicts.size(), 0);
    // The link is gone with finished(), so nothing more can reach the device from here.
    QVERIFY(!sim.receivedCommands().contains(QStringLiteral("FWSTATUS")));
    QVERIFY(sim.fileBytes(QStringLiteral("fw.bin")).size() < (1 << 20));
    runToEnd(watch);
}

void TestDeviceSession::abortBeforeStart_finishesOnce()
{
    DeviceSimulator sim;
    QVERIFY(sim.start());
    QObject owner;
    auto *session = new DeviceSession(loopback(sim.port()), &owner);
    Watch watch(session);
    session->startImageCapture();
    session->abort();
    runToEnd(watch);
    QCOMPARE(watch.failed.size(), 1);
    QCOMPARE(watch.images.size(), 0);
    QVERIFY(sim.receivedCommands().isEmpty());
}

void TestDeviceSession::deletedFromFinished_goesCleanly()
{
    // Front ends let a session go as soon as it has finished; the client may still be on its
    // way out then.
    DeviceSimulator sim;
    QVERIFY(sim.start());
    auto *session = new DeviceSession(loopback(sim.port()));
    QPointer<DeviceSession> guard(session);
    QSignalSpy images(session, &DeviceSession::imageReady);
    connect(session, &DeviceSession::finished, this, [session] { delete session; });
    session->startImageCapture();
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), JobTimeoutMs);
    QCOMPARE(images.size(), 1);
    QVERIFY(sim.waitForCommand(QStringLiteral("QUIT")));
}

void TestDeviceSession::firmwareChangingWhileSent_failsBeforeVerdict_data()
{
    QTest::addColumn<qint64>("sizeThen"); // the file's size once the upload has begun
    QTest::addColumn<bool>("planned");    // held to a run's plan, so hashed as it is sent

    for (const bool planned : {false, true}) {
        const char *how = planned ? "planned" : "unplanned";
        QTest::addRow("%s: cut short", how) << qint64(300000) << planned;
        QTest::addRow("%s: grown by a byte", how) << qint64((1 << 20) + 1) << planned;
    }
}

void TestDeviceSession::firmwareChangingWhileSent_failsBeforeVerdict()
{
    // A file cut short or grown after it was chosen must not reach FWSTATUS, even where the
    // client and the device are content with what arrived, however the bytes leave the file.
    QFETCH(qint64, sizeThen);
    QFETCH(bool, planned);
    DeviceSimulator sim;
    QVERIFY(sim.start());
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, patternBytes(1 << 20)));

    QObject owner;
    auto *session = new DeviceSession(loopback(sim.port()), &owner);
    Watch watch(session);
    if (planned) {
        QFile file(firmware);
        QVERIFY(file.open(QIODevice::ReadOnly));
        session->setExpectedFirmware(
            std::make_shared<FirmwarePlan>(file.size(), FirmwareImage::identityOf(file)));
    }
    connect(session, &DeviceSession::phaseChanged, this, [&](DeviceSession::Phase phase) {
        if (phase == DeviceSession::Phase::Uploading)
            QFile::resize(firmware, sizeThen);
    });
    session->startUpgrade(firmware);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    // Held to a plan, the file is no longer the one checked before the run.
    QCOMPARE(session->failure(),
             planned ? DeviceSession::Failure::FileError : DeviceSession::Failure::TransferFailed);
    QVERIFY(!session->succeeded());
    QVERIFY(!sim.receivedCommands().contains(QStringLiteral("FWSTATUS")));
    runToEnd(watch);
}

void TestDeviceSession::expectedFirmware_otherImageIsFileErrorWithoutVerdict_data()
{
    QTest::addColumn<bool>("digestKnown");  // the plan's digest was taken before the run
    QTest::addColumn<QByteArray>("onDisk"); // the file when the job begins
    QTest::addColumn<DeviceSession::Failure>("failure");
    QTest::addColumn<bool>("stored"); // the device received an upload

    const QByteArray checked = patternBytes(1 << 20);
    QByteArray swapped = checked;
    swapped[500000] = char(swapped.at(500000) ^ 0x01);
    using F = DeviceSession::Failure;
    for (const bool known : {true, false}) {
        const char *plan = known ? "digest known" : "digest settled by the upload";
        QTest::addRow("%s: the image checked", plan) << known << checked << F::None << true;
        // Another valid image of the same size: only the digest of the bytes sent, or the
        // file's change since it was measured, tells.
        QTest::addRow("%s: same size, other bytes", plan)
            << known << swapped << F::FileError << true;
        QTest::addRow("%s: one byte short", plan)
            << known << checked.left(checked.size() - 1) << F::FileError << false;
        QTest::addRow("%s: one byte over", plan) << known << checked + "x" << F::FileError << false;
    }
}

void TestDeviceSession::expectedFirmware_otherImageIsFileErrorWithoutVerdict()
{
    QFETCH(bool, digestKnown);
    QFETCH(QByteArray, onDisk);
    QFETCH(DeviceSession::Failure, failure);
    QFETCH(bool, stored);

    DeviceSimulator sim;
    QVERIFY(sim.start());
    const QByteArray checked = patternBytes(1 << 20);
    const QByteArray checkedSha256 = QCryptographicHash::hash(checked, QCryptographicHash::Sha256);
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    // The plan was made from `checked`; the file was written over afterwards, unless it holds
    // the same bytes.
    QVERIFY(writeBytes(firmware, checked));
    std::optional<FirmwareImage::Identity> measured;
    {
        QFile file(firmware);
        QVERIFY(file.open(QIODevice::ReadOnly));
        measured = FirmwareImage::identityOf(file);
        QVERIFY(measured);
    }
    if (onDisk != checked) {
        QVERIFY(writeBytes(firmware, onDisk));
        // Within one clock tick a rewrite can keep the times; a second later it cannot.
        QFile file(firmware);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(1),
                                 QFileDevice::FileModificationTime));
    }
    const auto plan = std::make_shared<FirmwarePlan>(checked.size(), measured,
                                                     digestKnown ? checkedSha256 : QByteArray());

    QObject owner;
    auto *session = new DeviceSession(loopback(sim.port()), &owner);
    Watch watch(session);
    session->setExpectedFirmware(plan);
    session->startUpgrade(firmware);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    QCOMPARE(session->failure(), failure);
    const QStringList commands = sim.receivedCommands();
    QCOMPARE(commands.contains(QStringLiteral("FWSTATUS")),
             failure == DeviceSession::Failure::None);
    QCOMPARE(commands.contains(QStringLiteral("STOR fw.bin")), stored);
    // The digest is always that of the bytes that went out.
    QCOMPARE(session->sentSha256(),
             stored ? QCryptographicHash::hash(onDisk, QCryptographicHash::Sha256) : QByteArray());
    if (failure != DeviceSession::Failure::None)
        QVERIFY2(session->failureMessage().contains(!stored       ? "checked before the run"
                                                    : digestKnown ? "SHA-256"
                                                                  : "changed"),
                 qPrintable(session->failureMessage()));
    // An upload that counts settles the run's digest; one that does not leaves it unknown.
    QCOMPARE(plan->sha256(),
             digestKnown || failure == DeviceSession::Failure::None ? checkedSha256 : QByteArray());
    runToEnd(watch);
}

void TestDeviceSession::refusedLocalFiles_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<DeviceSession::Failure>("failure");

    using F = DeviceSession::Failure;
    QTest::newRow("firmware missing") << int(Upgrade) << "missing" << F::FileError;
    QTest::newRow("firmware empty") << int(Upgrade) << "empty" << F::FileError;
    QTest::newRow("firmware a directory") << int(Upgrade) << "directory" << F::FileError;
    QTest::newRow("firmware name with LF") << int(Upgrade) << "linefeed" << F::FileError;
#ifdef Q_OS_UNIX
    // Opened without care, a FIFO blocks in the kernel for good and /dev/zero never ends.
    QTest::newRow("firmware a FIFO") << int(Upgrade) << "fifo" << F::FileError;
    QTest::newRow("firmware a device node") << int(Upgrade) << "/dev/zero" << F::FileError;
    QTest::newRow("log target a symlink") << int(LogCapture) << "symlink" << F::SaveFailed;
#endif
    QTest::newRow("log target a directory") << int(LogCapture) << "directory" << F::SaveFailed;
}

void TestDeviceSession::refusedLocalFiles()
{
    QFETCH(int, job);
    QFETCH(QString, kind);
    QFETCH(DeviceSession::Failure, failure);

    DeviceSimulator sim;
    QVERIFY(sim.start());

    QString path = m_tmp->filePath(QStringLiteral("local"));
    const QString victim = m_tmp->filePath(QStringLiteral("victim"));
    QVERIFY(writeBytes(victim, OldLog));
    if (kind == QLatin1String("empty")) {
        QVERIFY(writeBytes(path, QByteArray()));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(m_tmp->path()).mkpath(path));
    } else if (kind == QLatin1String("linefeed")) {
        if (QSysInfo::productType() == QLatin1String("windows"))
            QSKIP("Windows file names cannot hold a line feed");
        path = m_tmp->filePath(QStringLiteral("fw\n.bin"));
        QVERIFY(writeBytes(path, patternBytes(1000)));
    } else if (kind == QLatin1String("/dev/zero")) {
        path = kind;
#ifdef Q_OS_UNIX
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("symlink")) {
        QVERIFY(QFile::link(victim, path));
#endif
    }

    QObject owner;
    auto *session = new DeviceSession(loopback(sim.port()), &owner);
    Watch watch(session);
    if (job == Upgrade)
        session->startUpgrade(path);
    else
        session->startLogCapture(path);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    QCOMPARE(session->failure(), failure);
    QVERIFY(!session->failureMessage().isEmpty());
    // Refused before anything went to the device, and no file of the user's was touched.
    QVERIFY(!watch.phaseList().contains(DeviceSession::Phase::Connecting));
    QCOMPARE(readBytes(victim), OldLog);
    runToEnd(watch);
    QVERIFY(sim.receivedCommands().isEmpty());
}

void TestDeviceSession::hostileReplies_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<DeviceSession::Failure>("failure");
    QTest::addColumn<int>("stores"); // STOR commands the server must have seen
    QTest::addColumn<QString>("messageHas");
    QTest::addColumn<int>("replyCode"); // the reply that decided, with its text; 0: none

    using F = DeviceSession::Failure;
    QTest::newRow("214 to PCFWUPGD is no verdict") << QByteArray("early-214") << F::UpgradeRefused
                                                   << 0 << "PCFWUPGD): 214 Done already" << 214;
    // The client sets no limit on raw commands; the session must, for unattended runs.
    QTest::newRow("silent on PCFWUPGD")
        << QByteArray("silent-request") << F::TimedOut << 0 << "No answer to PCFWUPGD" << 0;
    QTest::newRow("200 to FWSTATUS starts no second upload")
        << QByteArray("late-200") << F::UnexpectedReply << 1 << "FWSTATUS without a verdict: 200"
        << 200;
    QTest::newRow("endless 120 greetings")
        << QByteArray("greeting-120") << F::ConnectFailed << 0 << "within 2 s of connecting" << 0;
    QTest::newRow("greeting refused (421)")
        << QByteArray("greeting-421") << F::ConnectFailed << 0 << "Connecting to 127.0.0.1:" << 421;
    QTest::newRow("silent after the verdict")
        << QByteArray("silent-quit") << F::None << 1 << QString() << 214;
    QTest::newRow("link lost awaiting the verdict")
        << QByteArray("hang-up") << F::LinkLost << 1 << "waiting for the verdict" << 0;
}

void TestDeviceSession::hostileReplies()
{
    QFETCH(QByteArray, fault);
    QFETCH(DeviceSession::Failure, failure);
    QFETCH(int, stores);
    QFETCH(QString, messageHas);
    QFETCH(int, replyCode);

    ScriptedFtpServer server;
    QVERIFY(server.listen());
    server.handlers.insert("PCFWUPGD", [&](const QByteArray &) {
        if (fault != "silent-request")
            server.reply(fault == "early-214" ? "214 Done already\r\n" : "200 Ready\r\n");
    });
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) {
        if (fault == "hang-up")
            server.closeControl();
        else
            server.reply(fault == "late-200" ? "200 Ready again\r\n" : "214 Installed\r\n");
    });
    if (fault == "silent-quit")
        server.handlers.insert("QUIT", [](const QByteArray &) {});
    if (fault == "greeting-120")
        server.greeting = QList<QByteArray>(500, "120 Wait a little\r\n");
    if (fault == "greeting-421")
        server.greeting = {"421 Too many technicians\r\n"};

    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, patternBytes(50000)));
    QObject owner;
    auto *session = new DeviceSession(loopback(server.port()), &owner);
    Watch watch(session);
    session->setConnectTimeout(2000);
    session->setRequestTimeout(500);
    session->startUpgrade(firmware);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished.size(), 1, JobTimeoutMs);
    QCOMPARE(session->failure(), failure);
    QVERIFY2(session->failureMessage().contains(messageHas), qPrintable(session->failureMessage()));
    QCOMPARE(session->replyCode(), replyCode);
    QCOMPARE(session->replyText().isEmpty(), replyCode == 0);
    if (replyCode != 0 && failure != DeviceSession::Failure::None)
        QVERIFY2(session->failureMessage().contains(
                     QStringLiteral("%1 %2").arg(replyCode).arg(session->replyText())),
                 qPrintable(session->failureMessage()));
    QCOMPARE(session->succeeded(), failure == DeviceSession::Failure::None);
    QCOMPARE(watch.verdicts.size(), failure == DeviceSession::Failure::None ? 1 : 0);
    int seen = 0;
    for (const QByteArray &line : server.commands())
        seen += line.startsWith("STOR ") ? 1 : 0;
    QCOMPARE(seen, stores);
    runToEnd(watch);
}

void TestDeviceSession::abortWhileClosing_keepsTheVerdict()
{
    // The 214 has arrived and the device says nothing to QUIT: an abort then ends the wait but
    // takes nothing from the outcome.
    ScriptedFtpServer server;
    QVERIFY(server.listen());
    server.handlers.insert("PCFWUPGD", [&](const QByteArray &) { server.reply("200 Ready\r\n"); });
    server.handlers.insert("FWSTATUS",
                           [&](const QByteArray &) { server.reply("214 Installed\r\n"); });
    server.handlers.insert("QUIT", [](const QByteArray &) {});
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, patternBytes(5000)));

    QObject owner;
    auto *session = new DeviceSession(loopback(server.port()), &owner);
    Watch watch(session);
    session->startUpgrade(firmware);
    QTRY_COMPARE_WITH_TIMEOUT(session->phase(), DeviceSession::Phase::Closing, JobTimeoutMs);
    QTRY_VERIFY(server.received("QUIT"));
    session->abort();
    QTRY_COMPARE(watch.finished.size(), 1);
    QVERIFY(session->succeeded());
    QCOMPARE(session->failure(), DeviceSession::Failure::None);
    QCOMPARE(watch.failed.size(), 0);
    QCOMPARE(watch.verdicts.size(), 1);
    runToEnd(watch);
}

void TestDeviceSession::sessionsSideBySide_eachItsOwnOutcome()
{
    // Four devices in one simulator, device 2 rejecting its image, all driven from one thread:
    // the uploads overlap and each session reports its own device's answer.
    constexpr int Devices = 4;
    DeviceSimulator sim;
    QVERIFY(sim.startDevices(Devices, {QStringLiteral("--fault-devices"), QStringLiteral("2"),
                                       QStringLiteral("--bad-image"), QStringLiteral("--rate"),
                                       QStringLiteral("400000")}));
    const QByteArray firmwareBytes = patternBytes(400000);
    const QString firmware = m_tmp->filePath(QStringLiteral("fw.bin"));
    QVERIFY(writeBytes(firmware, firmwareBytes));

    QObject owner;
    QList<DeviceSession *> sessions;
    std::vector<std::unique_ptr<Watch>> watches;
    int uploading = 0;
    int mostUploading = 0;
    for (int i = 0; i < Devices; ++i) {
        auto *session = new DeviceSession(loopback(sim.ports().at(i)), &owner);
        connect(session, &DeviceSession::phaseChanged, this, [&](DeviceSession::Phase phase) {
            if (phase == DeviceSession::Phase::Uploading)
                mostUploading = qMax(mostUploading, ++uploading);
            else if (phase == DeviceSession::Phase::Verifying)
                --uploading;
        });
        watches.push_back(std::make_unique<Watch>(session));
        sessions << session;
        session->startUpgrade(firmware);
    }
    for (const auto &watch : watches)
        QTRY_COMPARE_WITH_TIMEOUT(watch->finished.size(), 1, JobTimeoutMs);

    QCOMPARE(mostUploading, Devices);
    for (int i = 0; i < Devices; ++i) {
        const bool rejected = i == 2;
        QCOMPARE(sessions.at(i)->succeeded(), !rejected);
        QCOMPARE(sessions.at(i)->replyCode(), rejected ? 213 : 214);
        QCOMPARE(sim.deviceFileBytes(i, QStringLiteral("fw.bin")), firmwareBytes);
        QCOMPARE(sim.receivedCommands(i).count(QStringLiteral("FWSTATUS")), 1);
    }
    for (const auto &watch : watches)
        runToEnd(*watch);
}

QTEST_GUILESS_MAIN(TestDeviceSession)
#include "tst_devicesession.moc"
