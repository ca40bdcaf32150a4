// zelkorctl as a process, against the device simulator on loopback: exit codes, the JSON Lines
// on stdout, the files that reach the devices and the user, several devices at once, Ctrl+C,
// and command lines that must be refused before anything is sent.

#include "ctl/commandline.h"
#include "ctl/fleetrunner.h"
#include "ctl/jsonlinesreporter.h"
#include "ctl/terminaltext.h"
#include "device/capturefile.h"
#include "device/rawframe.h"
#include "support/devicesimulator.h"
#include "support/scriptedftpserver.h"
#include "support/smallfilesystem.h"
#include "support/zelkorctlprocess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <unistd.h>

using namespace ZelkorctlProcess;

// Runs the built zelkorctl as a child process against simulated devices on loopback and compares
// three accounts of each run: the exit code, the parsed output and what the devices themselves
// received. Tests that need nothing from a run until it ends go through run(). Those that must act
// while it works, by a signal, a rename or a closed pipe, drive a QProcess themselves, collect its
// output in a Run and call parseOutput() once that output is complete. The temporary folder and
// the guard simulator are shared by every test, and a few slots call the escaping functions
// directly, without a process.
class tst_Zelkorctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void upgradeOutcomes_data();
    void upgradeOutcomes();
    void captures_data();
    void captures();
    void fleetGivesEachDeviceItsOwnResult();
    void firmwareReplacedMidRun_data();
    void firmwareReplacedMidRun();
    void fleetCapturesIntoADirectory();
    void reportForPeopleWhenNotATerminal();
    void interruptMidUpload_data();
    void interruptMidUpload();
    void usageErrorsSendNothing_data();
    void usageErrorsSendNothing();
    void helpVersionAndNoWidgets();
    void hostileDeviceEndsInSeconds_data();
    void hostileDeviceEndsInSeconds();

    // What reaches people and scripts when devices or readers misbehave.
    void deviceWordsShownEscaped_data();
    void deviceWordsShownEscaped();
    void hostileRepliesLeaveTheTerminalAlone();
    void receiptsCarryNoRawControls_data();
    void receiptsCarryNoRawControls();
    void unreadStdoutHoldsNoDeviceNorSignal();
    void lostOutputIsSaid_data();
    void lostOutputIsSaid();
    void jobsHeldUnderTheFileLimit_data();
    void jobsHeldUnderTheFileLimit();
    void captureFolderMovedMidRun();
    void endlessFrameFailsTheCapture();

private:
    // Runs the tool to its end. ZELKOR_DEVICE always points at a simulator on loopback, so that
    // a run that wrongly ignored its --device options could never reach the built-in address.
    Run run(const QStringList &args, const QString &deviceOverride = QString());
    // Callers treat an empty path as a failed write and check for it before the run.
    QString writeFirmware(const QString &name, const QByteArray &bytes);
    static QJsonObject resultFor(const Run &run, const QString &device);

    // Shared by all tests and kept until the test object goes, so files of earlier tests are still
    // there; tests that need a name to be absent remove it first.
    QTemporaryDir m_dir;
    // Where ZELKOR_DEVICE points unless a test says otherwise; it must never hear from a run
    // that was refused.
    DeviceSimulator m_guard;
};

// Qt Test calls this before the other slots and runs none of them if it fails, so a missing
// program or simulator shows up once here instead of in every row.
void tst_Zelkorctl::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // ZELKORCTL_PROGRAM is a path compiled into the test; this catches a build in which the tool
    // is absent or not executable.
    QVERIFY(QFileInfo(QStringLiteral(ZELKORCTL_PROGRAM)).isExecutable());
    QVERIFY(m_guard.start());
}

// A null deviceOverride means the guard simulator. The test is for null, not for empty, so an
// empty but non-null string would be handed on as the value of ZELKOR_DEVICE. m_dir goes along
// because usageErrorsSendNothing() names its files relative to it, as in "fw.bin".
Run tst_Zelkorctl::run(const QStringList &args, const QString &deviceOverride)
{
    return ZelkorctlProcess::run(args, m_dir.path(),
                                 deviceOverride.isNull() ? label(m_guard) : deviceOverride);
}

QString tst_Zelkorctl::writeFirmware(const QString &name, const QByteArray &bytes)
{
    return writeFile(m_dir.path(), name, bytes);
}

QJsonObject tst_Zelkorctl::resultFor(const Run &run, const QString &device)
{
    return run.resultFor(device);
}

// A row gives the simulator's faults, extra options for the tool and the receipt expected from
// them. Reply 0 goes with a null text: no reply of the device decided that outcome.
void tst_Zelkorctl::upgradeOutcomes_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("reply");
    QTest::addColumn<QString>("text"); // the device's words with that reply; null: none
    QTest::addColumn<bool>("imageArrives");
    QTest::addColumn<bool>("statusAsked");

    QTest::newRow("installed") << QStringList() << QStringList() << 0 << "installed" << 214
                               << "Firmware upgrade done." << true << true;
    QTest::newRow("rejected") << QStringList{"--bad-image"} << QStringList() << 1 << "rejected"
                              << 213 << "Firmware image rejected." << true << true;
    QTest::newRow("upgrade refused")
        << QStringList{"--refuse-upgrade"} << QStringList() << 1 << "upgrade-refused" << 550
        << "Upgrade not possible now." << false << false;
    QTest::newRow("login refused")
        << QStringList{"--refuse-login"} << QStringList() << 1 << "login-refused" << 530
        << "Login refused by device." << false << false;
    // The device hangs up after 300000 of the 1000003 bytes, so the image never arrives whole and
    // FWSTATUS must not be sent.
    QTest::newRow("dropped mid-upload")
        << QStringList{"--drop-after", "300000"} << QStringList() << 1 << "transfer-failed" << 0
        << QString() << false << false;
    // The image arrives and FWSTATUS is asked, but no answer comes. The one-second limit keeps the
    // row short.
    QTest::newRow("no verdict") << QStringList{"--no-verdict"}
                                << QStringList{"--verdict-timeout", "1"} << 1 << "timed-out" << 0
                                << QString() << true << true;
    // Has no fault to pass on: upgradeOutcomes() recognises the outcome name and stops the
    // simulator before the run.
    QTest::newRow("nothing listening") << QStringList() << QStringList() << 1 << "connect-failed"
                                       << 0 << QString() << false << false;
}

// Checks one receipt against what the simulator saw. With a single device the exit code and the
// receipt's "ok" must agree: 0 goes with true, 1 with false.
void tst_Zelkorctl::upgradeOutcomes()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, extraArgs);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(int, reply);
    QFETCH(QString, text);
    QFETCH(bool, imageArrives);
    QFETCH(bool, statusAsked);

    // The size is odd, so it does not divide into blocks of an even size, and a last partial block
    // that went missing would show in the comparison with the device's copy.
    const QByteArray image = randomBytes(1000003);
    const QString firmware = writeFirmware(QStringLiteral("fw-outcome.bin"), image);
    QVERIFY(!firmware.isEmpty());

    DeviceSimulator device;
    QVERIFY(device.start(faults));
    // Read before the simulator may be stopped, so the address of the closed port is still at hand
    // for the command line and for finding the receipt.
    const QString name = label(device);
    if (outcome == QLatin1String("connect-failed"))
        device.stop(); // its port is free now, and nothing listens there

    const Run r =
        run(QStringList{"--json", "--device", name} + extraArgs + QStringList{"upgrade", firmware});
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.jsonOnly, r.out.constData());
    QCOMPARE(r.results.size(), 1);
    const QJsonObject result = resultFor(r, name);
    QCOMPARE(result.value("command").toString(), QStringLiteral("upgrade"));
    QCOMPARE(result.value("outcome").toString(), outcome);
    QCOMPARE(result.value("ok").toBool(), exitCode == 0);
    QCOMPARE(result.value("reply").toInt(), reply);
    // The receipt keeps the device's own words, and the detail for people quotes them with
    // the code.
    if (text.isNull()) {
        // The field must be null here rather than an empty string, so that a reader can tell "no
        // reply" from a reply without words.
        QVERIFY(result.value("text").isNull());
    } else {
        QCOMPARE(result.value("text").toString(), text);
        const QString detail = result.value("detail").toString();
        // For the rejected row this looks for "213 Firmware image rejected." inside the detail.
        QVERIFY2(detail.contains(QStringLiteral("%1 %2").arg(reply).arg(text)), qPrintable(detail));
    }
    // The image the device was sent: all of it, or the part that went out before the upload
    // failed; the image as measured when nothing went out, its digest unknown (null) while no
    // upload has read it whole.
    const qint64 size = result.value("size").toInteger();
    // Two sizes are allowed: the whole image, 1000003, or exactly the number of bytes the receipt
    // says went out. Any other number would describe neither the file nor the transfer.
    QVERIFY2(size == image.size() || size == result.value("bytes").toInteger(),
             qPrintable(QString::number(size)));
    // A broken-off upload names no digest: what left this machine may all sit in socket
    // buffers the device never read, so `bytes` can reach the size without the device having it.
    if (outcome == QLatin1String("transfer-failed"))
        QVERIFY(result.value("sha256").isNull());
    // When a digest is given, it has to belong to the first "size" bytes of the image. With size
    // 1000003 image.left() gives the whole image; with a smaller size, just the part that was
    // sent.
    if (result.value("sha256").isNull())
        QVERIFY2(result.value("bytes").toInteger() <= image.size(), qPrintable(outcome));
    else
        QCOMPARE(
            result.value("sha256").toString(),
            QString::fromLatin1(
                QCryptographicHash::hash(image.left(size), QCryptographicHash::Sha256).toHex()));
    const QDateTime started =
        QDateTime::fromString(result.value("started").toString(), Qt::ISODateWithMs);
    QVERIFY(started.isValid());
    // The time must be written as UTC, so receipts from machines in different zones can be
    // compared.
    QCOMPARE(started.timeSpec(), Qt::UTC);
    // Two minutes either way leave room for a slow machine while still catching a local time
    // labelled as UTC in zones whole or half hours away.
    QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 120);
    QVERIFY(result.value("seconds").toDouble() >= 0);
    if (!result.value("ok").toBool())
        QVERIFY2(!result.value("detail").toString().isEmpty(), "a failure says why");
    // Progress lines share stdout with the results. Each must name its device, because lines of
    // several devices may interleave, and must not run past its own total.
    for (const QJsonObject &line : r.lines) {
        if (line.value("event").toString() != QLatin1String("progress"))
            continue;
        QCOMPARE(line.value("device").toString(), name);
        QVERIFY(line.value("bytes").toInteger() <= line.value("total").toInteger());
    }

    if (imageArrives) {
        QCOMPARE(result.value("bytes").toInteger(), image.size());
        QVERIFY(device.fileBytes(QStringLiteral("fw-outcome.bin")) == image);
    }
    // Checked in both directions: the command must be there when a verdict was due and absent when
    // the upgrade ended earlier.
    QCOMPARE(device.receivedCommands().contains(QStringLiteral("FWSTATUS")), statusAsked);
}

// The form of "out" steers the test: a relative name is placed in a fresh folder with a file
// already in it, while an absolute one marks a place where nothing can be written.
void tst_Zelkorctl::captures_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("png") << "capture-image"
                         << "frame.png" << QStringList() << "saved";
    // The upper-case suffix must select the format just as the lower-case one does.
    QTest::newRow("bmp") << "capture-image"
                         << "frame.BMP" << QStringList() << "saved";
    QTest::newRow("jpeg") << "capture-image"
                          << "frame.jpeg" << QStringList() << "saved";
    QTest::newRow("log") << "capture-log"
                         << "device.log" << QStringList() << "saved";
    // The three faults that follow make the device fail to deliver, in contrast to the /proc rows
    // further down, where the capture succeeds and the save does not. The receipts keep these
    // apart as capture-failed and save-failed.
    QTest::newRow("no frame") << "capture-image"
                              << "frame.png" << QStringList{"--no-frame"} << "capture-failed";
    QTest::newRow("short frame") << "capture-image"
                                 << "frame.png" << QStringList{"--short-frame"} << "capture-failed";
    QTest::newRow("log refused") << "capture-log"
                                 << "device.log" << QStringList{"--refuse-log"} << "capture-failed";
    // A folder nobody may create files in, not even root: the capture arrives, the save fails.
    QTest::newRow("image, folder not writable")
        << "capture-image"
        << "/proc/zelkor-frame.png" << QStringList() << "save-failed";
    QTest::newRow("log, folder not writable")
        << "capture-log"
        << "/proc/zelkor-log.txt" << QStringList() << "save-failed";
}

// Follows a capture into the user's file. Every row in a writable folder starts with content
// already there, so a save has to replace it and a failure has to leave it byte for byte.
void tst_Zelkorctl::captures()
{
    QFETCH(QString, command);
    QFETCH(QString, out);
    QFETCH(QStringList, faults);
    QFETCH(QString, outcome);

    DeviceSimulator device;
    QVERIFY(device.start(faults));
    // The user's file is there before the run; a failed capture must leave it as it was.
    QTemporaryDir outDir;
    const bool writable = !QDir::isAbsolutePath(out);
    const QString path = writable ? outDir.filePath(out) : out;
    const QByteArray before("the user's own file\n");
    if (writable) {
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(before);
    }

    const Run r = run({"--json", "--device", label(device), command, path});
    const bool saved = outcome == QLatin1String("saved");
    QCOMPARE(r.exitCode, saved ? 0 : 1);
    QVERIFY(r.jsonOnly);
    const QJsonObject result = resultFor(r, label(device));
    QCOMPARE(result.value("outcome").toString(), outcome);
    QCOMPARE(result.value("command").toString(), command);

    // With /proc there is no earlier file to compare, so the check is that nothing appeared and
    // that the receipt says why.
    if (!writable) {
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!result.value("detail").toString().isEmpty());
        return;
    }
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    // A receipt that named a file here would point at the user's old content as if it were the
    // capture, hence the null.
    if (!saved) {
        QCOMPARE(bytes, before);
        QVERIFY(result.value("file").isNull());
        return;
    }
    // Both paths are resolved first, so a temporary folder reached through a symbolic link does
    // not make equal files look different.
    QCOMPARE(QFileInfo(result.value("file").toString()).canonicalFilePath(),
             QFileInfo(path).canonicalFilePath());
    // A log is not converted on the way, so the file must equal the device's bytes exactly.
    if (command == QLatin1String("capture-log")) {
        QCOMPARE(bytes, device.logBytes());
        return;
    }
    // The simulator's raw frame is turned into a picture by RawFrame, and the saved file is
    // decoded again and held against it.
    const QImage expected = RawFrame::toImage(device.frameBytes());
    QImage image;
    QVERIFY(image.loadFromData(bytes));
    QCOMPARE(image.size(), expected.size());
    if (out.endsWith(QLatin1String(".jpeg")))
        return; // lossy: right size and a picture is what can be asked
    // QImage counts pictures of different pixel formats as different, and a decoder may choose
    // another format than RawFrame did, so both are brought to RGB32 before comparing.
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
}

// Shows that results do not leak from one device to another when some install, some reject, some
// refuse and one cannot be reached, all within a single run.
void tst_Zelkorctl::fleetGivesEachDeviceItsOwnResult()
{
    const QByteArray image = randomBytes(700001);
    const QString firmware = writeFirmware(QStringLiteral("fw-fleet.bin"), image);
    QVERIFY(!firmware.isEmpty());

    // Two simulators of several devices each, faults on some of them, and a port where nothing
    // listens; fewer jobs than devices, so devices also start as others end.
    DeviceSimulator rejecting;
    DeviceSimulator refusing;
    DeviceSimulator gone;
    // Fault indexes count from 0: of the four devices here 1 and 2 reject the image while 0 and 3
    // install it. In the next simulator device 0 refuses and 1 and 2 install. The expected table
    // below repeats this split and must change with it.
    QVERIFY(rejecting.startDevices(4, {"--bad-image", "--fault-devices", "1,2"}));
    QVERIFY(refusing.startDevices(3, {"--refuse-upgrade", "--fault-devices", "0"}));
    QVERIFY(gone.start());
    // The label is taken while the simulator runs; stopping it afterwards leaves an address at
    // which nothing answers.
    const QString goneLabel = label(gone);
    gone.stop();

    struct Expected
    {
        // Points at the simulators declared above, which outlive the list; nothing is owned here.
        const DeviceSimulator *simulator;
        int device;
        QString outcome;
    };
    const QList<Expected> expected = {
        {&rejecting, 0, "installed"},      {&rejecting, 1, "rejected"},
        {&rejecting, 2, "rejected"},       {&rejecting, 3, "installed"},
        {&refusing, 0, "upgrade-refused"}, {&refusing, 1, "installed"},
        {&refusing, 2, "installed"},
    };
    // Eight devices, 4 + 3 + 1, share three jobs, so at least five of them can start only when
    // another has ended.
    QStringList args{"--json", "--jobs", "3", "--device", goneLabel};
    for (const Expected &e : expected)
        args << "--device" << QStringLiteral("127.0.0.1:%1").arg(e.simulator->ports().at(e.device));

    const Run r = run(args + QStringList{"upgrade", firmware});
    // One failed device is enough for exit code 1, even though four of the eight installed.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.jsonOnly);
    QCOMPARE(r.results.size(), expected.size() + 1);
    QCOMPARE(resultFor(r, goneLabel).value("outcome").toString(), QStringLiteral("connect-failed"));
    for (const Expected &e : expected) {
        const QString name = QStringLiteral("127.0.0.1:%1").arg(e.simulator->ports().at(e.device));
        const QJsonObject result = resultFor(r, name);
        QVERIFY2(result.value("outcome").toString() == e.outcome, qPrintable(name));
        QCOMPARE(result.value("ok").toBool(), e.outcome == QLatin1String("installed"));
        // A device that rejects the image has still received it and been asked for its verdict;
        // only the refusing one stops before the upload. Both facts are therefore expected to
        // follow the same flag.
        const bool reached = e.outcome != QLatin1String("upgrade-refused");
        QCOMPARE(e.simulator->deviceFileBytes(e.device, QStringLiteral("fw-fleet.bin")) == image,
                 reached);
        QCOMPARE(e.simulator->receivedCommands(e.device).contains(QStringLiteral("FWSTATUS")),
                 reached);
    }
}

// The first size equals that of the original, 600001 bytes, so a check of the length alone would
// miss the swap; the other two change the length upwards and downwards.
void tst_Zelkorctl::firmwareReplacedMidRun_data()
{
    QTest::addColumn<qint64>("newSize");
    QTest::newRow("another image of the same size") << qint64(600001);
    QTest::newRow("a larger image") << qint64(900007);
    QTest::newRow("a smaller image") << qint64(300007);
}

// The image is measured once, when the run starts, and every receipt names it; a device whose
// upload would send anything else ends as a file error, without a verdict asked.
void tst_Zelkorctl::firmwareReplacedMidRun()
{
    QFETCH(qint64, newSize);
    const QByteArray image = randomBytes(600001);
    QByteArray other = randomBytes(newSize);
    // Inverting the first byte guarantees a difference even where the sizes are equal, so the two
    // digests cannot match.
    other[0] = char(~image[0]); // never the same bytes, whatever the size
    const QString firmware = writeFirmware(QStringLiteral("fw-swap.bin"), image);
    QVERIFY(!firmware.isEmpty());

    // One device at a time, each transfer paced, so the swap lands between devices.
    constexpr int devices = 4;
    DeviceSimulator fleet;
    // At 1.5 MB/s an image of 600001 bytes takes about 0.4 s, which leaves time to act after the
    // first result while later devices still wait.
    QVERIFY(fleet.startDevices(devices, {"--rate", "1500000"}));
    QStringList args{"--json", "--jobs", "1"};
    for (const quint16 port : fleet.ports())
        args << "--device" << QStringLiteral("127.0.0.1:%1").arg(port);

    // Driven by hand because run() returns at the end of the process, and the file has to be
    // replaced before that.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELKORCTL_PROGRAM), args + QStringList{"upgrade", firmware});
    // A failed check returns from the test at once; this still ends the child then. After a normal
    // exit it has nothing left to kill.
    const auto stopProcess = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    // Collects stdout in pieces: what arrives up to the first result is kept, the rest is added
    // after the exit, and only the joined text is parsed.
    Run r;
    // Replaced as an editor or a build would: a new file renamed over the old name.
    QTRY_VERIFY_WITH_TIMEOUT((r.out += process.readAllStandardOutput()).contains("\"result\""),
                             20000);
    // Written in full under another name first, so the tool never meets a half-written image under
    // the name it was given.
    const QString replacement = writeFirmware(QStringLiteral("fw-swap.bin.new"), other);
    QVERIFY(!replacement.isEmpty());
    // The POSIX call replaces an existing name in one step, whereas QFile::rename() refuses when
    // the target exists.
    QVERIFY(::rename(QFile::encodeName(replacement).constData(),
                     QFile::encodeName(firmware).constData()) == 0);

    QVERIFY(process.waitForFinished(RunTimeoutMs));
    r.out += process.readAllStandardOutput();
    r.exitCode = process.exitCode();
    parseOutput(r);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.jsonOnly);
    QCOMPARE(r.results.size(), devices);

    const QString oldSha =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    // Also serves as the expected index: with one job the devices run in order, so the installed
    // ones must form an unbroken run from the start. Installed, file-error, installed would fail
    // at index 2, where the count is still 1.
    int installed = 0;
    for (int i = 0; i < devices; ++i) {
        const QString name = QStringLiteral("127.0.0.1:%1").arg(fleet.ports().at(i));
        const QJsonObject result = resultFor(r, name);
        const QString outcome = result.value("outcome").toString();
        const bool asked = fleet.receivedCommands(i).contains(QStringLiteral("FWSTATUS"));
        if (outcome == QLatin1String("installed")) {
            // Before the swap: the device holds the image the receipt names.
            QCOMPARE(installed, i);
            ++installed;
            QVERIFY(asked);
            QCOMPARE(fleet.deviceFileBytes(i, QStringLiteral("fw-swap.bin")), image);
            QCOMPARE(result.value("size").toInteger(), image.size());
            QCOMPARE(result.value("sha256").toString(), oldSha);
        } else {
            // After it: nothing is installed on a receipt's word, and no verdict was asked.
            QVERIFY2(outcome == QLatin1String("file-error"), qPrintable(name + ' ' + outcome));
            QVERIFY2(!asked, qPrintable(fleet.receivedCommands(i).join(QLatin1Char(','))));
            // A changed file is the run's fault and not the device's verdict, so the receipt must
            // be a failure and give its reason.
            QVERIFY(!result.value("ok").toBool());
            QVERIFY(!result.value("detail").toString().isEmpty());
            // The receipt names what went out, never the image measured at the start.
            if (result.value("bytes").toInteger() > 0)
                QVERIFY(result.value("sha256").toString() != oldSha);
        }
    }
    // With four devices, one or two may be installed. None would mean the run failed before the
    // swap; three or four would mean it ended too late to prove anything, since at least two
    // devices should meet the new file.
    QVERIFY2(installed >= 1 && installed < devices - 1,
             qPrintable(QStringLiteral("%1 installed").arg(installed)));
}

// With a directory as OUT, each device gets a file of its own, named after its address, and a
// device that fails must not leave one.
void tst_Zelkorctl::fleetCapturesIntoADirectory()
{
    DeviceSimulator first;
    DeviceSimulator second;
    QVERIFY(first.start());
    QVERIFY(second.start({"--refuse-log"}));
    QTemporaryDir outDir;

    const Run r = run({"--json", "--device", label(first), "--device", label(second), "capture-log",
                       outDir.path()});
    QCOMPARE(r.exitCode, 1);
    const QString firstFile =
        outDir.filePath(QStringLiteral("127.0.0.1_%1-zelkor_log.txt").arg(first.port()));
    QCOMPARE(resultFor(r, label(first)).value("outcome").toString(), QStringLiteral("saved"));
    QCOMPARE(resultFor(r, label(second)).value("outcome").toString(),
             QStringLiteral("capture-failed"));
    QFile log(firstFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), first.logBytes());
    // Hidden files are listed too, so a temporary file left behind for either device would be
    // noticed beside the one log.
    QCOMPARE(QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(firstFile).fileName()});

    // The second simulator refuses logs but not frames, so this run succeeds for both devices and
    // exits with 0.
    const Run images =
        run({"--device", label(first), "--device", label(second), "capture-image", outDir.path()});
    QCOMPARE(images.exitCode, 0);
    for (const DeviceSimulator *device : {&first, &second}) {
        QImage image(
            outDir.filePath(QStringLiteral("127.0.0.1_%1-zelkor_image.png").arg(device->port())));
        // PNG loses nothing, so the pixels must match the device's frame exactly once the formats
        // agree.
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
                 RawFrame::toImage(device->frameBytes()).convertToFormat(QImage::Format_RGB32));
    }
}

// Covers the output without --json, captured through a pipe. It also places the options after the
// command and its argument, an order the tool has to accept.
void tst_Zelkorctl::reportForPeopleWhenNotATerminal()
{
    const QString firmware = writeFirmware(QStringLiteral("fw-people.bin"), randomBytes(5000));
    DeviceSimulator good;
    DeviceSimulator refusing;
    QVERIFY(good.start());
    QVERIFY(refusing.start({"--refuse-upgrade"}));

    const Run r = run({"upgrade", firmware, "--device", label(good), "--device", label(refusing)});
    QCOMPARE(r.exitCode, 1);
    // Cursor movement and redrawing start with the escape character, so its absence shows that the
    // plain form was chosen.
    QVERIFY2(!r.out.contains('\x1b'), "nothing is redrawn when stdout is not a terminal");
    const QString text = QString::fromLocal8Bit(r.out);
    // One line per device as it finishes, then the table.
    QVERIFY(text.contains(QRegularExpression(
        QStringLiteral("^%1: installed after ").arg(QRegularExpression::escape(label(good))),
        QRegularExpression::MultilineOption)));
    const int table = text.indexOf(QRegularExpression(
        QStringLiteral("^DEVICE +OUTCOME +SECONDS +DETAIL$"), QRegularExpression::MultilineOption));
    // Greater than 0 rather than 0 itself, because the lines reported per device have to come
    // before the table; a missing header gives -1 and fails as well.
    QVERIFY(table > 0);
    // Cut at the header so that the lines above it cannot satisfy the checks meant for the table.
    const QString rows = text.mid(table);
    QVERIFY(rows.contains(QRegularExpression(
        QStringLiteral("^%1 +installed ").arg(QRegularExpression::escape(label(good))),
        QRegularExpression::MultilineOption)));
    // A failure names the device, the step and the device's own reply.
    const QRegularExpression refusedRow(QStringLiteral("^%1 +upgrade-refused +[0-9.]+ +(.*)$")
                                            .arg(QRegularExpression::escape(label(refusing))),
                                        QRegularExpression::MultilineOption);
    // The captured group is the DETAIL column, which keeps the next three checks from being met by
    // text elsewhere in the row.
    const QRegularExpressionMatch match = refusedRow.match(rows);
    QVERIFY2(match.hasMatch(), qPrintable(rows));
    QVERIFY2(match.captured(1).contains(QLatin1String("PCFWUPGD")), qPrintable(match.captured(1)));
    QVERIFY2(match.captured(1).contains(QLatin1String("550")), qPrintable(match.captured(1)));
    QVERIFY2(match.captured(1).contains(QLatin1String("Upgrade not possible now")),
             qPrintable(match.captured(1)));
}

// The last command tells the test when to send the signal and, by its STOR prefix, whether the
// upload or the verdict is being interrupted.
void tst_Zelkorctl::interruptMidUpload_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("lastCommand"); // what the device has heard when the signal comes

    // 4 MB at 400 kB/s: the upload is still on its way when the signal comes.
    const QStringList slow{"--rate", "400000"};
    // At this rate the whole image would take about ten seconds.
    QTest::newRow("SIGINT mid-upload") << int(SIGINT) << slow << "STOR fw-slow.bin";
    QTest::newRow("SIGTERM mid-upload") << int(SIGTERM) << slow << "STOR fw-slow.bin";
    // The image is in, the device is silent: no verdict, so no "installed".
    QTest::newRow("SIGINT awaiting the verdict")
        << int(SIGINT) << QStringList{"--no-verdict"} << "FWSTATUS";
}

// One job and two devices: the first is busy when the signal comes, the second has not been
// started. Both need a receipt, or a script reading the output could not account for the second.
void tst_Zelkorctl::interruptMidUpload()
{
    QFETCH(int, signalNumber);
    QFETCH(QStringList, faults);
    QFETCH(QString, lastCommand);
    const bool midUpload = lastCommand.startsWith(QLatin1String("STOR"));

    const QString firmware = writeFirmware(QStringLiteral("fw-slow.bin"), randomBytes(4000000));
    DeviceSimulator slow;
    DeviceSimulator queued;
    QVERIFY(slow.start(faults));
    QVERIFY(queued.start());

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELKORCTL_PROGRAM),
                  {"--json", "--jobs", "1", "--device", label(slow), "--device", label(queued),
                   "upgrade", firmware});
    // Waiting for the device to hear the command fixes the moment of the signal without guessing
    // at a delay.
    QVERIFY(slow.waitForCommand(lastCommand));
    Run r;
    // STOR alone does not show that data moves; a progress line does. The verdict row needs no
    // such wait, since FWSTATUS comes after the upload.
    if (midUpload)
        QTRY_VERIFY_WITH_TIMEOUT(
            (r.out += process.readAllStandardOutput()).contains("\"progress\""), 10000);
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(process.waitForFinished(15000));
    // A process that died of the signal would be reported as a crash, so this shows that the tool
    // caught it and closed down by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // 130 is 128 + 2, the shell's number for SIGINT; the tool gives the same code for SIGTERM.
    QCOMPARE(process.exitCode(), 130);

    r.out += process.readAllStandardOutput();
    parseOutput(r);
    QVERIFY(r.jsonOnly);
    QCOMPARE(resultFor(r, label(slow)).value("outcome").toString(), QStringLiteral("interrupted"));
    QCOMPARE(resultFor(r, label(queued)).value("outcome").toString(),
             QStringLiteral("interrupted"));
    // Interrupted during the upload, the tool must not go on to ask for a verdict; in the other
    // case the question had already been sent.
    QCOMPARE(slow.receivedCommands().contains(QStringLiteral("FWSTATUS")), !midUpload);
    QVERIFY2(queued.receivedCommands().isEmpty(), "a device not yet started hears nothing");
}

// Every row must end with exit code 2 and with "says" somewhere on stderr. The text is kept to a
// telling fragment, so the rest of a message can be reworded without touching the table.
void tst_Zelkorctl::usageErrorsSendNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("deviceOverride"); // null: the guard simulator
    QTest::addColumn<QString>("says");

    const QString guard = QStringLiteral("@guard"); // replaced by the guard's address
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate", "upgrade", "fw.bin"} << QString() << "frobnicate";
    QTest::newRow("no command") << QStringList() << QString() << "command";
    QTest::newRow("unknown command") << QStringList{"flash", "fw.bin"} << QString() << "flash";
    QTest::newRow("missing firmware argument") << QStringList{"upgrade"} << QString() << "FIRMWARE";
    QTest::newRow("extra argument")
        << QStringList{"upgrade", "fw.bin", "more"} << QString() << "more";
    QTest::newRow("missing file") << QStringList{"upgrade", "no-such.bin"} << QString()
                                  << "no such file";
    QTest::newRow("directory as firmware")
        << QStringList{"upgrade", "."} << QString() << "not a regular file";
    QTest::newRow("empty firmware") << QStringList{"upgrade", "empty.bin"} << QString() << "empty";
    QTest::newRow("unreadable firmware")
        << QStringList{"upgrade", "locked.bin"} << QString() << "locked.bin";
    QTest::newRow("same device twice")
        << QStringList{"--device", guard, "--device", guard, "upgrade", "fw.bin"} << QString()
        << "twice";
    // The same device twice because a missing port means 2100; duplicates are therefore judged
    // after defaults are filled in.
    QTest::newRow("same device, port written and not")
        << QStringList{"--device", "127.0.0.1", "--device", "127.0.0.1:2100", "upgrade", "fw.bin"}
        << QString() << "twice";
    QTest::newRow("malformed --device")
        << QStringList{"--device", "127.0.0.1:0", "upgrade", "fw.bin"} << QString() << "--device";
    // Above 65535, so no port at all. The message has to name the variable, since the user typed
    // no --device that could be blamed.
    QTest::newRow("malformed ZELKOR_DEVICE")
        << QStringList{"upgrade", "fw.bin"} << "127.0.0.1:99999"
        << "ZELKOR_DEVICE";
    QTest::newRow("ZELKOR_DEVICE with a line feed")
        << QStringList{"upgrade", "fw.bin"} << "127.0.0.1\n"
        << "ZELKOR_DEVICE";
    QTest::newRow("bad image suffix")
        << QStringList{"capture-image", "frame.gif"} << QString() << "suffix";
    QTest::newRow("no image suffix")
        << QStringList{"capture-image", "frame"} << QString() << "suffix";
    // One file cannot take the captures of two devices, so with several of them OUT has to be a
    // directory.
    QTest::newRow("several devices, OUT not a directory")
        << QStringList{"--device", guard, "--device", "127.0.0.1:1", "capture-log", "out.txt"}
        << QString() << "directory";
    QTest::newRow("OUT in a missing folder")
        << QStringList{"capture-log", "nowhere/out.txt"} << QString() << "does not exist";
    QTest::newRow("OUT a symbolic link")
        << QStringList{"capture-log", "link.txt"} << QString() << "symbolic link";
    // OUT itself is an ordinary directory here; the link sits inside it, under the name that the
    // device at port 1 would get.
    QTest::newRow("a device's file in OUT a symbolic link")
        << QStringList{"--device", guard, "--device", "127.0.0.1:1", "capture-log", "trap"}
        << QString() << "symbolic link";
    QTest::newRow("same device in two IPv6 spellings")
        << QStringList{"--device", "[::ffff:127.0.0.1]:1",
                       "--device", "[0:0:0:0:0:ffff:7f00:1]:1",
                       "upgrade",  "fw.bin"}
        << QString() << "[0:0:0:0:0:ffff:7f00:1]:1 reach the same device (127.0.0.1:1)";
    // The texts differ, and only the resolved address shows that they are the same device.
    QTest::newRow("one device as a name and as its address")
        << QStringList{"--device", "127.0.0.1:1", "--device", "localhost:1", "upgrade", "fw.bin"}
        << QString() << "--device 127.0.0.1:1 and --device localhost:1 reach the same device";
    QTest::newRow("one device as IPv4 and as IPv4-mapped IPv6")
        << QStringList{"--device", "[::ffff:127.0.0.1]:1", "--device", "127.0.0.1:1", "upgrade",
                       "fw.bin"}
        << QString() << "reach the same device (127.0.0.1:1)";
    QTest::newRow("jobs zero") << QStringList{"--jobs", "0", "upgrade", "fw.bin"} << QString()
                               << "--jobs";
    QTest::newRow("verdict timeout not a number")
        << QStringList{"--verdict-timeout", "soon", "upgrade", "fw.bin"} << QString()
        << "--verdict-timeout";
    QTest::newRow("verdict timeout zero")
        << QStringList{"--verdict-timeout", "0", "upgrade", "fw.bin"} << QString()
        << "--verdict-timeout";
}

// Prepares the files the rows refer to and then checks that a refused command line leaves no
// trace: nothing on stdout, nothing heard by the guard and no file created.
void tst_Zelkorctl::usageErrorsSendNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, deviceOverride);
    QFETCH(QString, says);

    QVERIFY(!writeFirmware(QStringLiteral("fw.bin"), randomBytes(1000)).isEmpty());
    QVERIFY(!writeFirmware(QStringLiteral("empty.bin"), QByteArray()).isEmpty());
    const QString locked = writeFirmware(QStringLiteral("locked.bin"), randomBytes(10));
    // Left writable but not readable, so the next row can write the file again while the tool
    // cannot open it.
    QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    // Never created by the test. The links below point at it, so if it exists after a run,
    // something was written through a link.
    const QString target = m_dir.filePath(QStringLiteral("elsewhere.txt"));
    // QFile::link() does not replace an existing name, and this function runs once per row, so the
    // link of the previous row goes first. Removing a link leaves its target alone.
    QFile::remove(m_dir.filePath(QStringLiteral("link.txt")));
    QVERIFY(QFile::link(target, m_dir.filePath(QStringLiteral("link.txt"))));
    QDir(m_dir.path()).mkpath(QStringLiteral("trap"));
    const QString trapLink = m_dir.filePath(QStringLiteral("trap/127.0.0.1_1-zelkor_log.txt"));
    QFile::remove(trapLink);
    QVERIFY(QFile::link(target, trapLink));
    // Permissions do not stop root from reading, so the one row that depends on them is skipped
    // there; the others do not need the file to be unreadable.
    if (QFile(locked).open(QIODevice::ReadOnly) &&
        QTest::currentDataTag() == QByteArray("unreadable firmware"))
        QSKIP("running with the power to read any file");

    // Rows without the placeholder pass through unchanged. The guard's port is chosen at run time,
    // which is why the table holds a marker.
    args.replaceInStrings(QStringLiteral("@guard"), label(m_guard));
    const Run r = run(args, deviceOverride);
    QCOMPARE(r.exitCode, 2);
    // Messages belong on stderr, so a script reading stdout as JSON Lines meets no stray text.
    QVERIFY2(r.out.isEmpty(), r.out.constData());
    QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
    QVERIFY2(m_guard.receivedCommands().isEmpty(),
             qPrintable(m_guard.receivedCommands().join(QLatin1Char(','))));
    QVERIFY(!QFileInfo::exists(target));
}

void tst_Zelkorctl::helpVersionAndNoWidgets()
{
    const Run help = run({"--help"});
    QCOMPARE(help.exitCode, 0);
    // Compared from the very first character, so a change to the usage lines has to be made here
    // too.
    QVERIFY(help.out.startsWith("Usage: zelkorctl [--device HOST[:PORT]]... [--devices-from FILE] "
                                "[--jobs N] [--json]\n"));
    QVERIFY(help.out.contains("[--verdict-timeout SECONDS]\n"));
    // Spot checks for commands, exit codes and options that users rely on finding in the help; a
    // missing one is named in the failure.
    for (const char *word :
         {"upgrade FIRMWARE", "capture-image OUT", "capture-log OUT", "130", "4 a canary failed",
          "5 --max-failures", "--retry-delay SECONDS", "--skip-installed-max-age DURATION",
          "matched by address only", "With --sha256 and --skip-installed: which would upgrade"})
        QVERIFY2(help.out.contains(word), word);

    const Run version = run({"--version"});
    QCOMPARE(version.exitCode, 0);
    // The version is joined to the text at compile time, so test and tool must be built with the
    // same value.
    QCOMPARE(version.out, QByteArray("zelkorctl " ZELKOR_VERSION "\n"));

    // The console tool runs where no window system is installed: it must not pull in Widgets.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(ZELKORCTL_PROGRAM)});
    QVERIFY(ldd.waitForFinished(10000));
    const QByteArray libraries = ldd.readAllStandardOutput();
    // Shows that ldd produced a real list. Without it, an empty output would pass the check for
    // Widgets below.
    QVERIFY(libraries.contains("libQt6Core"));
    QVERIFY2(!libraries.toLower().contains("widgets"), libraries.constData());
}

void tst_Zelkorctl::deviceWordsShownEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain text and tab kept")
        << QString::fromUtf8("550 Fichier \xc3\xa9\tabsent \\ ok")
        << QString::fromUtf8("550 Fichier \xc3\xa9\tabsent \\ ok");
    // In order: set the window title, write to the clipboard, and ask for the cursor position,
    // which a terminal answers as if the user had typed it.
    QTest::newRow("escape: title, clipboard, cursor report")
        << QStringLiteral("\x1b]2;t\x07\x1b]52;c;eA==\x07\x1b[6n")
        << QStringLiteral("\\x1b]2;t\\x07\\x1b]52;c;eA==\\x07\\x1b[6n");
    QTest::newRow("clear screen, home")
        << QStringLiteral("\x1b[2J\x1b[H") << QStringLiteral("\\x1b[2J\\x1b[H");
    QTest::newRow("line controls")
        << QStringLiteral("a\rb\nc\x08") << QStringLiteral("a\\x0db\\x0ac\\x08");
    // Built from QChar values, so the NUL is a character of the string and not its end.
    QTest::newRow("NUL and DEL") << QString(QChar(0)) + QChar(0x7f) << QStringLiteral("\\x00\\x7f");
    QTest::newRow("C1 CSI and OSC") << QString(QChar(0x9b)) + QChar(0x9d) + QChar(0x80)
                                    << QStringLiteral("\\u009b\\u009d\\u0080");
    // U+202A and U+202E are the two ends of one range, as U+2066 and U+2069 are of the next.
    QTest::newRow("bidirectional embeddings and overrides")
        << QString(QChar(0x202a)) + QChar(0x202e) << QStringLiteral("\\u202a\\u202e");
    QTest::newRow("bidirectional isolates")
        << QString(QChar(0x2066)) + QChar(0x2069) << QStringLiteral("\\u2066\\u2069");
    // Each of these sits just outside an escaped range, for example 0x7e before DEL and 0xa0 after
    // the last C1 control, so a bound that is off by one fails here.
    QTest::newRow("neighbours of the controls kept")
        << QString(QChar(0x20)) + QChar(0x7e) + QChar(0xa0) + QChar(0x2029) + QChar(0x206a)
        << QString(QChar(0x20)) + QChar(0x7e) + QChar(0xa0) + QChar(0x2029) + QChar(0x206a);
}

void tst_Zelkorctl::deviceWordsShownEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(TerminalText::escape(text), shown);
}

// Runs the tool in a real terminal emulator, tmux, and asks tmux afterwards whether title,
// clipboard or screen were touched by the device's reply.
void tst_Zelkorctl::hostileRepliesLeaveTheTerminalAlone()
{
    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        QSKIP("tmux is not installed");
    ScriptedFtpServer device;
    QVERIFY(device.listen());
    // Needed by the reply below, which forges a result line for this very address. The adjacent
    // string literals there have to stay split: a hex escape takes in every hex digit that
    // follows, so "\x9b" joined to "2J" would be read as 9b2.
    const QByteArray at = "127.0.0.1:" + QByteArray::number(device.port());
    // Retitles the terminal, sets its clipboard, asks it to type, clears the screen and draws
    // a forged result where the real one would be.
    const QByteArray hostile = "\x1b]2;pwned-title\x07\x1b]52;c;cHduZWQ=\x07\x1b[6n\x1b[2J\x1b[H"
                               "\xc2\x9b"
                               "2J\xe2\x80\xae" +
                               at + ": installed after 0.01 s";
    // The handlers run in this test's own event loop, so the device answers only while the test
    // waits in a QTRY macro.
    device.handlers.insert("PCFWUPGD", [&](const QByteArray &) { device.reply("200 Ready\r\n"); });
    // 213 is a rejection, so the true result is a failure with exit code 1, the opposite of the
    // "installed" forged in its text.
    device.handlers.insert("FWSTATUS",
                           [&](const QByteArray &) { device.reply("213 " + hostile + "\r\n"); });
    const QString firmware = writeFirmware(QStringLiteral("fw-tty.bin"), randomBytes(5000));

    // A server of its own per run: one still shutting down must not take the next one's session.
    const QString socket = QStringLiteral("zelkorctl-test-%1-%2")
                               .arg(QCoreApplication::applicationPid())
                               .arg(QRandomGenerator::global()->generate(), 0, 16);
    // Talks to a private tmux server and ignores the user's configuration, so neither an open
    // session nor personal settings affect the result. A call that hangs for ten seconds is
    // killed, and whatever it printed is returned.
    const auto tmux = [&](const QStringList &args) {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{"-L", socket, "-f", "/dev/null"} + args);
        if (!process.waitForFinished(10000))
            process.kill();
        return process.readAllStandardOutput();
    };
    // Takes the server down on every way out of the test, including a failed check.
    const auto cleanup = qScopeGuard([&] { tmux({"kill-server"}); });
    // The pane lives a bounded time whatever happens to the test.
    const QString command =
        QStringLiteral("ZELKOR_DEVICE=%1 timeout 30 '%2' --device %1 upgrade '%3'; "
                       "echo ZELKORCTL-EXIT=$?; sleep 60")
            .arg(QString::fromLatin1(at), QStringLiteral(ZELKORCTL_PROGRAM), firmware);
    // The pane is titled and the clipboard opened to programs before the device says anything:
    // its words come only once this test's event loop runs.
    tmux({"new-session", "-d", "-x", "200", "-y", "40", command, ";", "set", "-g", "set-clipboard",
          "on", ";", "select-pane", "-T", "zelkorctl-test"});
    const QByteArray title = "zelkorctl-test\n";
    // Confirms that the title was set before the device speaks; otherwise the same comparison
    // after the run would prove nothing.
    QCOMPARE(tmux({"display", "-p", "#{pane_title}"}), title);

    QByteArray screen;
    // Captures the pane afresh on each try and keeps the last picture for the checks and messages
    // that follow.
    QTRY_VERIFY_WITH_TIMEOUT((screen = tmux({"capture-pane", "-p"})).contains("ZELKORCTL-EXIT="),
                             30000);
    // Makes sure the device was really asked and so sent its reply; an early failure would leave
    // the screen clean for the wrong reason.
    QVERIFY2(device.received("FWSTATUS"), screen.constData());
    QVERIFY2(screen.contains("ZELKORCTL-EXIT=1"), screen.constData());
    QCOMPARE(tmux({"display", "-p", "#{pane_title}"}), title);
    // With set-clipboard on, tmux keeps clipboard text sent by a program as a paste buffer, so an
    // empty list means that the sequence never took effect.
    QCOMPARE(tmux({"list-buffers"}), QByteArray());
    // Nothing was cleared: the run's first line still heads the screen, and the device's words
    // stand inside its result, escaped, never as a line of their own.
    QVERIFY2(screen.startsWith("upgrade "), screen.constData());
    QVERIFY2(screen.contains("213 \\x1b]2;pwned-title\\x07\\x1b]52;c;cHduZWQ=\\x07\\x1b[6n"
                             "\\x1b[2J\\x1b[H\\u009b2J\\u202e" +
                             at + ": installed"),
             screen.constData());
    // Someone scanning the start of lines must not find a success for this device.
    for (const QByteArray &line : screen.split('\n'))
        QVERIFY2(!line.startsWith(at + ": installed"), screen.constData());
}

void tst_Zelkorctl::receiptsCarryNoRawControls_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("DEL") << QStringLiteral("a") + QChar(0x7f) + QStringLiteral("b");
    QTest::newRow("C1 CSI, OSC, first and last")
        << QString(QChar(0x9b)) + QStringLiteral("2J") + QChar(0x9d) + QChar(0x80) + QChar(0x9f);
    // U+061C, U+200E and U+200F are single marks rather than ranges. They must be escaped in
    // receipts along with the ranges around them.
    QTest::newRow("bidirectional marks, embeddings, overrides, isolates")
        << QString(QChar(0x061c)) + QChar(0x200e) + QChar(0x200f) + QChar(0x202a) + QChar(0x202e) +
               QChar(0x2066) + QChar(0x2069) + QStringLiteral("gpj.exe");
    // These characters are not escaped for the terminal's sake, and the quote and backslash
    // already need JSON's own escaping, which the extra step must not disturb.
    QTest::newRow("neighbours kept, quote and backslash")
        << QString(QChar(0xa0)) + QChar(0x2029) + QChar(0x206a) + QStringLiteral("\"\\ ") +
               QChar(0xe9);
}

void tst_Zelkorctl::receiptsCarryNoRawControls()
{
    QFETCH(QString, text);

    // The device's words go into the receipt as it said them, but every character a terminal
    // would act on is written as \uXXXX: `cat receipts.jsonl` shows them, never obeys them.
    ScriptedFtpServer device;
    QVERIFY(device.listen());
    const QString at = QStringLiteral("127.0.0.1:%1").arg(device.port());
    device.handlers.insert("PCFWUPGD", [&](const QByteArray &) { device.reply("200 Ready\r\n"); });
    device.handlers.insert(
        "FWSTATUS", [&](const QByteArray &) { device.reply("213 " + text.toUtf8() + "\r\n"); });
    const QString firmware = writeFirmware(QStringLiteral("fw-json.bin"), randomBytes(5000));
    // Progress is switched off because the receipt is what matters here; the 213 in the reply
    // gives exit code 1.
    const Run r = run({"--json", "--no-progress", "--device", at, "upgrade", firmware});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.jsonOnly);
    // Goes through the whole output, line ends included, so isHiddenControl() must not count a
    // line feed.
    for (const QChar c : QString::fromUtf8(r.out))
        QVERIFY2(!TerminalText::isHiddenControl(c.unicode()),
                 qPrintable(QString::number(c.unicode(), 16)));
    // Read back, the words are the device's own.
    QCOMPARE(resultFor(r, at).value("text").toString(), text);
    const QByteArray escaped = JsonLinesReporter::escapeHiddenControls(
        QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    QCOMPARE(QJsonDocument::fromJson(escaped).array().first().toString(), text);
}

namespace {

// Starts zelkorctl with its stdout on `fd` (when >= 0) or closed (-2).
void startWithStdout(QProcess &process, const QStringList &args, int fd, const QString &device)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), device);
    process.setProcessEnvironment(env);
    // Runs in the child after QProcess has set up its channels and before the program is loaded,
    // so it is limited to plain system calls such as dup2 and close. Any other value, such as the
    // -1 passed by some callers, leaves stdout as QProcess arranged it.
    process.setChildProcessModifier([fd] {
        if (fd >= 0)
            ::dup2(fd, STDOUT_FILENO);
        else if (fd == -2)
            ::close(STDOUT_FILENO);
    });
    process.start(QStringLiteral(ZELKORCTL_PROGRAM), args);
}

} // namespace

void tst_Zelkorctl::unreadStdoutHoldsNoDeviceNorSignal()
{
    // Twenty receipts, one device at a time, into a pipe that takes a few: a tool that waited
    // for the reader would stop after the first ones.
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(20));
    const QString firmware = writeFirmware(QStringLiteral("fw-pipe.bin"), randomBytes(2000));
    int fds[2];
    // O_CLOEXEC keeps the original descriptors out of the tool. The copy that dup2 makes on stdout
    // does not inherit the flag and stays open there, so the tool holds just the one end it
    // should.
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    // fds[1] is set to -1 once it has been closed below, so that end is not closed a second time
    // here.
    const auto closePipe = qScopeGuard([&] {
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    });
    // Shrinks the pipe to one page of 4096 bytes so that it fills after a few receipts; the
    // default size could swallow the output of the whole run.
    QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 4096) > 0);

    QProcess process;
    startWithStdout(process,
                    QStringList{"--json", "--jobs", "1"} + deviceArgs(fleet) +
                        QStringList{"upgrade", firmware},
                    fds[1], label(m_guard));
    // The child has its own copy of the write end by now, so the test can give up its own. The
    // read end stays open but unread, which makes the pipe full rather than broken.
    QVERIFY(process.waitForStarted());
    ::close(fds[1]);
    fds[1] = -1;
    // All twenty devices being asked for their verdict shows that the jobs went on while the
    // output was stuck.
    QTRY_VERIFY_WITH_TIMEOUT(everyDeviceHeard(fleet, QStringLiteral("FWSTATUS")), 30000);
    // The tool has not given up on the reader by itself: it is still there with output to deliver
    // when the signal is sent.
    QVERIFY(process.state() == QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    // The signal has to end the wait for a reader that never reads; a blocking write would hold
    // the tool past these five seconds.
    QVERIFY(process.waitForFinished(5000));
    qDebug("SIGTERM to exit: %lld ms", clock.elapsed());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The interruption decides the exit code, 130, although output was lost as well; the loss is
    // told on stderr.
    QCOMPARE(process.exitCode(), 130);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("the output could not be written"), err.constData());
}

// Four ways in which stdout can fail: writes refused by a special file, no room on a real
// filesystem, no descriptor at all, and a reader that leaves early.
void tst_Zelkorctl::lostOutputIsSaid_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("/dev/full") << "full device";
    QTest::newRow("a full disk") << "full disk";
    QTest::newRow("stdout closed") << "closed";
    QTest::newRow("| head -c 10") << "head";
}

void tst_Zelkorctl::lostOutputIsSaid()
{
    QFETCH(QString, where);
    // The second device's verdict comes late, after head has gone.
    DeviceSimulator fleet;
    // Only device 1 is slow, by half a second, and with one job it runs last.
    QVERIFY(fleet.startDevices(2, {"--store-reply-delay", "0.5", "--fault-devices", "1"}));
    const QString firmware = writeFirmware(QStringLiteral("fw-lost.bin"), randomBytes(2000));
    const QStringList args =
        QStringList{"--json", "--jobs", "1"} + deviceArgs(fleet) + QStringList{"upgrade", firmware};

    // Destruction goes in reverse order, so the process ends first, then the filesystem object and
    // last the directory it was mounted on.
    QTemporaryDir mountPoint;
    SmallFilesystem filesystem;
    QProcess process;
    if (where == QLatin1String("full device")) {
        // Writing to /dev/full always fails with "no space left on device", which needs no special
        // rights to set up.
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
        startWithStdout(process, args, -1, label(m_guard));
    } else if (where == QLatin1String("full disk")) {
        QVERIFY(mountPoint.isValid());
        // Mounting may not be permitted where the tests run; that row is skipped then and the
        // others still count.
        if (!filesystem.mount(mountPoint.path()))
            QSKIP(SmallFilesystem::skipMessage());
        // Filled before the tool starts, so the receipts find no room from the beginning.
        QVERIFY(filesystem.fill());
        process.setStandardOutputFile(mountPoint.filePath(QStringLiteral("receipts.jsonl")));
        startWithStdout(process, args, -1, label(m_guard));
    } else if (where == QLatin1String("closed")) {
        startWithStdout(process, args, -2, label(m_guard));
    } else {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
        process.setProcessEnvironment(env);
        // After -c and its script, bash takes the next argument as $0, here the program, and the
        // rest as "$@". Without pipefail the status would be that of head, which succeeds, and the
        // tool's own code would be lost.
        process.start(QStringLiteral("bash"),
                      QStringList{"-c", "set -o pipefail; \"$0\" \"$@\" | head -c 10 >/dev/null",
                                  QStringLiteral(ZELKORCTL_PROGRAM)} +
                          args);
    }
    QVERIFY(process.waitForFinished(RunTimeoutMs));
    const QByteArray err = process.readAllStandardError();
    // In the pipe row this process is bash, so the tool dying of SIGPIPE would appear as exit code
    // 141, 128 + 13, and be caught by the next check.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Both devices install, so 3 can come from nothing but the lost output; it keeps that case
    // apart from 1, a failed device.
    QVERIFY2(process.exitCode() == 3, err.constData());
    QVERIFY2(err.contains("zelkorctl: the output could not be written"), err.constData());
    // Every device was seen through to its verdict before the tool said so.
    QVERIFY(everyDeviceHeard(fleet, QStringLiteral("FWSTATUS")));
}

// With 64:64 there is no room to raise the limit, so the tool has to run fewer devices at once and
// say so. With 64:1024 it can raise its own soft limit and has no reason for a notice.
void tst_Zelkorctl::jobsHeldUnderTheFileLimit_data()
{
    QTest::addColumn<QString>("limit"); // prlimit's soft:hard
    QTest::addColumn<bool>("capped");
    QTest::newRow("hard limit low: jobs capped") << "64:64" << true;
    QTest::newRow("soft limit low: raised to the hard one") << "64:1024" << false;
}

// Asks for 512 jobs with 40 devices, more than 64 open files can serve if all run together.
// Running out of descriptors would show as failed devices.
void tst_Zelkorctl::jobsHeldUnderTheFileLimit()
{
    QFETCH(QString, limit);
    QFETCH(bool, capped);
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
        QSKIP("prlimit is not installed");
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(40));
    const QString firmware = writeFirmware(QStringLiteral("fw-limit.bin"), randomBytes(200000));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    // prlimit sets the limits and then becomes the given program, so the exit code and the output
    // are those of zelkorctl.
    process.start(QStringLiteral("prlimit"),
                  QStringList{"--nofile=" + limit, QStringLiteral(ZELKORCTL_PROGRAM), "--json",
                              "--jobs", "512"} +
                      deviceArgs(fleet) + QStringList{"upgrade", firmware});
    QVERIFY(process.waitForFinished(RunTimeoutMs));
    Run r;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    parseOutput(r);
    QVERIFY2(r.exitCode == 0, r.out.constData());
    // Every device must have its receipt: holding jobs back may delay devices but not drop them.
    QCOMPARE(r.results.size(), 40);
    for (const QJsonObject &result : std::as_const(r.results))
        QCOMPARE(result.value("outcome").toString(), QStringLiteral("installed"));
    // Compared with the flag, so a notice in the raised case is as much a failure as its absence
    // in the capped one.
    QCOMPARE(r.err.contains("zelkorctl: at most "), capped);
    if (capped)
        QVERIFY2(r.err.contains("devices at once: the limit on open files is 64"),
                 r.err.constData());
}

void tst_Zelkorctl::captureFolderMovedMidRun()
{
    // 600 kB at 200 kB/s: the folder moves while the log is on its way.
    DeviceSimulator slow;
    // At this pace the log takes about three seconds, which is the time available for the move.
    QVERIFY(slow.start({"--huge-log", "600000", "--rate", "200000"}));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("logs")));

    QProcess process;
    // An existing directory as OUT makes the tool choose the file name itself, even for a single
    // device.
    startWithStdout(process,
                    {"--json", "--device", label(slow), "capture-log", dir.filePath("logs")}, -1,
                    label(m_guard));
    // Once the device has been asked for the log, the tool has accepted its destination, so the
    // rename falls into the transfer and not before it.
    QVERIFY(slow.waitForCommand(QStringLiteral("RETR zelkor_log.txt")));
    // From here the path given on the command line no longer exists, so a save that looked it up
    // again at the end would fail or create it anew.
    QVERIFY(QDir(dir.path()).rename(QStringLiteral("logs"), QStringLiteral("moved")));
    QVERIFY(process.waitForFinished(RunTimeoutMs));
    Run r;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    parseOutput(r);
    QVERIFY2(r.exitCode == 0, r.out.constData());
    QCOMPARE(resultFor(r, label(slow)).value("outcome").toString(), QStringLiteral("saved"));

    // The whole log landed in the folder where it now is, and nothing was left behind.
    const QString name =
        DeviceEndpoint::parse(label(slow), nullptr)->fileStem() + QStringLiteral("-zelkor_log.txt");
    // A folder "logs" made again by the tool would appear here as a second entry.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("moved")});
    // Hidden entries count as well, so a temporary file left beside the finished log would fail
    // the comparison.
    QCOMPARE(QDir(dir.filePath("moved"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{name});
    QCOMPARE(QFileInfo(dir.filePath("moved/" + name)).size(), qint64(600000));
}

void tst_Zelkorctl::endlessFrameFailsTheCapture()
{
    // A frame answer of 4 GiB, generated as it goes: read only up to the bound, then given up.
    DeviceSimulator endless;
    // Widened to 64 bits before the shift, because 4 << 30 is 4294967296 and does not fit an int.
    QVERIFY(endless.start({"--huge-frame", QString::number(qint64(4) << 30)}));
    const QString out = m_dir.filePath(QStringLiteral("endless.png"));
    const Run r = run({"--json", "--device", label(endless), "capture-image", out});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = resultFor(r, label(endless));
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("capture-failed"));
    // The detail has to name the limit itself, so the user can see that the size and not the link
    // ended the capture.
    QVERIFY2(
        result.value("detail").toString().contains(QString::number(DeviceRules::frameAnswerLimit)),
        r.out.constData());
    // Up to 4 MiB beyond the limit are tolerated for data that was already on its way when the
    // tool stopped reading.
    QVERIFY(result.value("bytes").toInteger() <= DeviceRules::frameAnswerLimit + 4 * 1024 * 1024);
    // A capture that was given up must not leave a partial picture under the requested name.
    QVERIFY(!QFileInfo::exists(out));
}

// Pairs a misbehaving device with the outcome and the part of the explanation that tells this
// ending from similar ones. Several rows share an outcome, so the detail is what shows that the
// right limit was hit.
void tst_Zelkorctl::hostileDeviceEndsInSeconds_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("command");
    QTest::addColumn<qint64>("firmwareSize");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("detail"); // a part of the receipt's detail

    // Each hang with limits of a few seconds; the simulator waits a second where the devices
    // met in the field waited twenty.
    QTest::newRow("stops reading an image the socket buffers hold")
        << QStringList{"--stop-reading-after", "0"} << "upgrade" << qint64(64 * 1024) << "timed-out"
        << "of its last byte";
    QTest::newRow("stops reading an image the socket buffers cannot hold")
        << QStringList{"--stop-reading-after", "0"} << "upgrade" << qint64(16 * 1024 * 1024)
        << "transfer-failed"
        << "moved 0 bytes";
    // The reply would come after ten minutes, far beyond the limits the test sets.
    QTest::newRow("holds back the upload's 226") << QStringList{"--store-reply-delay", "600"}
                                                 << "upgrade" << qint64(64 * 1024) << "timed-out"
                                                 << "of its last byte";
    // A preliminary reply each second must not restart the wait, or a device could hold its job
    // for ever without answering.
    QTest::newRow("150 every second instead of the 226")
        << QStringList{"--preliminary-every", "1"} << "upgrade" << qint64(64 * 1024) << "timed-out"
        << "of its last byte";
    // 1 KiB every two seconds is 512 bytes/s, half the minimum. Some bytes keep moving, so a limit
    // on complete silence might never apply.
    QTest::newRow("reads 1 KiB every 2 s") << QStringList{"--read-trickle", "2"} << "upgrade"
                                           << qint64(32 * 1024 * 1024) << "transfer-failed"
                                           << "below the minimum of 1024 bytes/s";
    // The same rule in the other direction: one byte a second is not silence, yet far below 1024
    // bytes/s.
    QTest::newRow("sends the log a byte a second")
        << QStringList{"--send-trickle", "1"} << "capture-log" << qint64(0) << "capture-failed"
        << "below the minimum of 1024 bytes/s";
    // Not hangs, but ends the receipt must not call a success.
    QTest::newRow("log cut short, then a close")
        << QStringList{"--cut-log", "close"} << "capture-log" << qint64(0) << "capture-failed"
        << "bytes it announced";
    // The 214 arrives before FWSTATUS was sent, so it cannot be its answer. Taking it for one
    // would report an image as installed that the device goes on to reject with 213.
    QTest::newRow("unasked 214 with the upload's 226, then 213")
        << QStringList{"--verdict-with-226"} << "upgrade" << qint64(64 * 1024) << "link-lost"
        << "out of step";
}

// Runs one row with both time limits at two seconds and checks how it ended, how long it took and
// what was claimed about the bytes.
void tst_Zelkorctl::hostileDeviceEndsInSeconds()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, command);
    QFETCH(qint64, firmwareSize);
    QFETCH(QString, outcome);
    QFETCH(QString, detail);

    DeviceSimulator device;
    QVERIFY(device.start(faults));
    const QString name = label(device);
    // Means two things: the image to send for an upgrade, the file to write for a capture.
    QString target;
    if (command == QLatin1String("upgrade")) {
        target = writeFirmware(QStringLiteral("fw-hostile.bin"), randomBytes(firmwareSize));
        QVERIFY(!target.isEmpty());
    } else {
        target = m_dir.filePath(QStringLiteral("hostile-log.txt"));
        // Another row uses the same name, so it is cleared to let the check at the end speak for
        // this run alone.
        QFile::remove(target);
    }

    QElapsedTimer clock;
    clock.start();
    // Both limits go to every command, the captures included, so the command line needs no case of
    // its own.
    const Run r = run({"--json", "--device", name, "--verdict-timeout", "2", "--stall-timeout", "2",
                       command, target});
    const qint64 took = clock.elapsed();
    qInfo("ended in %.1f s", took / 1000.0);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.results.size(), 1);
    const QJsonObject result = resultFor(r, name);
    QCOMPARE(result.value("outcome").toString(), outcome);
    QVERIFY2(result.value("detail").toString().contains(detail),
             qPrintable(result.value("detail").toString()));
    // Well above the two-second limits, to allow for slow machines, but low enough to catch a wait
    // that no limit ends.
    QVERIFY2(took < 20000, qPrintable(QString::number(took)));
    // A log that was cut short or given up must not be left under the requested name as if it were
    // complete.
    if (command != QLatin1String("upgrade"))
        QVERIFY(!QFileInfo::exists(target));
    // An upload the device stopped taking: neither the progress nor the receipt claims the
    // bytes that sat in this machine's buffers, and the receipt names no digest.
    if (outcome == QLatin1String("transfer-failed")) {
        QVERIFY(result.value("sha256").isNull());
        // Strictly less: a count equal to the firmware's size would claim a complete upload to a
        // device that did not take it.
        QVERIFY2(result.value("bytes").toInteger() < firmwareSize, r.out.constData());
        for (const QJsonObject &line : r.lines)
            if (line.value("event").toString() == QLatin1String("progress"))
                QVERIFY2(line.value("bytes").toInteger() < firmwareSize, r.out.constData());
    }
}

// Runs without a GUI application or display; QImage, used here to decode and compare pictures,
// does not need one.
QTEST_GUILESS_MAIN(tst_Zelkorctl)
#include "tst_zelkorctl.moc"
