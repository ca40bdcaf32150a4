// zelkorctl as a process, against the device simulator on loopback: exit codes, the JSON Lines
// on stdout, the files that reach the devices and the user, several devices at once, Ctrl+C,
// and command lines that must be refused before anything is sent.

#include "ctl/commandline.h"
#include "device/rawframe.h"
#include "support/devicesimulator.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <signal.h>

namespace {

constexpr int RunTimeoutMs = 60000;

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> lines; // stdout parsed as JSON Lines
    QList<QJsonObject> results;
    bool jsonOnly = true; // every stdout line was a JSON object
};

QString label(const DeviceSimulator &device)
{
    return QStringLiteral("127.0.0.1:%1").arg(device.port());
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 0x9e3779b9u ^ quint32(size);
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

void parseOutput(Run &run)
{
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            run.jsonOnly = false;
            continue;
        }
        run.lines << doc.object();
        if (doc.object().value(QLatin1String("event")).toString() == QLatin1String("result"))
            run.results << doc.object();
    }
}

} // namespace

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
    void fleetCapturesIntoADirectory();
    void reportForPeopleWhenNotATerminal();
    void interruptMidUpload_data();
    void interruptMidUpload();
    void usageErrorsSendNothing_data();
    void usageErrorsSendNothing();
    void helpVersionAndNoWidgets();
    void deviceNamesInReportsAndFiles_data();
    void deviceNamesInReportsAndFiles();
    void hostileDeviceEndsInSeconds_data();
    void hostileDeviceEndsInSeconds();

private:
    // Runs the tool to its end. ZELKOR_DEVICE always points at a simulator on loopback, so that
    // a run that wrongly ignored its --device options could never reach the built-in address.
    Run run(const QStringList &args, const QString &deviceOverride = QString());
    QString writeFirmware(const QString &name, const QByteArray &bytes);
    static QJsonObject resultFor(const Run &run, const QString &device);

    QTemporaryDir m_dir;
    // Where ZELKOR_DEVICE points unless a test says otherwise; it must never hear from a run
    // that was refused.
    DeviceSimulator m_guard;
};

void tst_Zelkorctl::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(QStringLiteral(ZELKORCTL_PROGRAM)).isExecutable());
    QVERIFY(m_guard.start());
}

Run tst_Zelkorctl::run(const QStringList &args, const QString &deviceOverride)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"),
               deviceOverride.isNull() ? label(m_guard) : deviceOverride);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral(ZELKORCTL_PROGRAM), args);
    Run result;
    if (!process.waitForFinished(RunTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        qWarning("zelkorctl did not finish in time");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    parseOutput(result);
    return result;
}

QString tst_Zelkorctl::writeFirmware(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

QJsonObject tst_Zelkorctl::resultFor(const Run &run, const QString &device)
{
    QJsonObject found;
    int count = 0;
    for (const QJsonObject &result : run.results) {
        if (result.value(QLatin1String("device")).toString() == device) {
            found = result;
            ++count;
        }
    }
    return count == 1 ? found : QJsonObject();
}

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
    QTest::newRow("dropped mid-upload")
        << QStringList{"--drop-after", "300000"} << QStringList() << 1 << "transfer-failed" << 0
        << QString() << false << false;
    QTest::newRow("no verdict") << QStringList{"--no-verdict"}
                                << QStringList{"--verdict-timeout", "1"} << 1 << "timed-out" << 0
                                << QString() << true << true;
    QTest::newRow("nothing listening") << QStringList() << QStringList() << 1 << "connect-failed"
                                       << 0 << QString() << false << false;
}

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

    const QByteArray image = randomBytes(1000003);
    const QString firmware = writeFirmware(QStringLiteral("fw-outcome.bin"), image);
    QVERIFY(!firmware.isEmpty());

    DeviceSimulator device;
    QVERIFY(device.start(faults));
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
        QVERIFY(result.value("text").isNull());
    } else {
        QCOMPARE(result.value("text").toString(), text);
        const QString detail = result.value("detail").toString();
        QVERIFY2(detail.contains(QStringLiteral("%1 %2").arg(reply).arg(text)), qPrintable(detail));
    }
    QCOMPARE(result.value("size").toInteger(), image.size());
    QCOMPARE(
        result.value("sha256").toString(),
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    const QDateTime started =
        QDateTime::fromString(result.value("started").toString(), Qt::ISODateWithMs);
    QVERIFY(started.isValid());
    QCOMPARE(started.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 120);
    QVERIFY(result.value("seconds").toDouble() >= 0);
    if (!result.value("ok").toBool())
        QVERIFY2(!result.value("detail").toString().isEmpty(), "a failure says why");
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
    QCOMPARE(device.receivedCommands().contains(QStringLiteral("FWSTATUS")), statusAsked);
}

void tst_Zelkorctl::captures_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("png") << "capture-image"
                         << "frame.png" << QStringList() << "saved";
    QTest::newRow("bmp") << "capture-image"
                         << "frame.BMP" << QStringList() << "saved";
    QTest::newRow("jpeg") << "capture-image"
                          << "frame.jpeg" << QStringList() << "saved";
    QTest::newRow("log") << "capture-log"
                         << "device.log" << QStringList() << "saved";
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

    if (!writable) {
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!result.value("detail").toString().isEmpty());
        return;
    }
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    if (!saved) {
        QCOMPARE(bytes, before);
        QVERIFY(result.value("file").isNull());
        return;
    }
    QCOMPARE(QFileInfo(result.value("file").toString()).canonicalFilePath(),
             QFileInfo(path).canonicalFilePath());
    if (command == QLatin1String("capture-log")) {
        QCOMPARE(bytes, device.logBytes());
        return;
    }
    const QImage expected = RawFrame::toImage(device.frameBytes());
    QImage image;
    QVERIFY(image.loadFromData(bytes));
    QCOMPARE(image.size(), expected.size());
    if (out.endsWith(QLatin1String(".jpeg")))
        return; // lossy: right size and a picture is what can be asked
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
}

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
    QVERIFY(rejecting.startDevices(4, {"--bad-image", "--fault-devices", "1,2"}));
    QVERIFY(refusing.startDevices(3, {"--refuse-upgrade", "--fault-devices", "0"}));
    QVERIFY(gone.start());
    const QString goneLabel = label(gone);
    gone.stop();

    struct Expected
    {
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
    QStringList args{"--json", "--jobs", "3", "--device", goneLabel};
    for (const Expected &e : expected)
        args << "--device" << QStringLiteral("127.0.0.1:%1").arg(e.simulator->ports().at(e.device));

    const Run r = run(args + QStringList{"upgrade", firmware});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.jsonOnly);
    QCOMPARE(r.results.size(), expected.size() + 1);
    QCOMPARE(resultFor(r, goneLabel).value("outcome").toString(), QStringLiteral("connect-failed"));
    for (const Expected &e : expected) {
        const QString name = QStringLiteral("127.0.0.1:%1").arg(e.simulator->ports().at(e.device));
        const QJsonObject result = resultFor(r, name);
        QVERIFY2(result.value("outcome").toString() == e.outcome, qPrintable(name));
        QCOMPARE(result.value("ok").toBool(), e.outcome == QLatin1String("installed"));
        const bool reached = e.outcome != QLatin1String("upgrade-refused");
        QCOMPARE(e.simulator->deviceFileBytes(e.device, QStringLiteral("fw-fleet.bin")) == image,
                 reached);
        QCOMPARE(e.simulator->receivedCommands(e.device).contains(QStringLiteral("FWSTATUS")),
                 reached);
    }
}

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
    QCOMPARE(QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(firstFile).fileName()});

    const Run images =
        run({"--device", label(first), "--device", label(second), "capture-image", outDir.path()});
    QCOMPARE(images.exitCode, 0);
    for (const DeviceSimulator *device : {&first, &second}) {
        QImage image(
            outDir.filePath(QStringLiteral("127.0.0.1_%1-zelkor_image.png").arg(device->port())));
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
                 RawFrame::toImage(device->frameBytes()).convertToFormat(QImage::Format_RGB32));
    }
}

void tst_Zelkorctl::reportForPeopleWhenNotATerminal()
{
    const QString firmware = writeFirmware(QStringLiteral("fw-people.bin"), randomBytes(5000));
    DeviceSimulator good;
    DeviceSimulator refusing;
    QVERIFY(good.start());
    QVERIFY(refusing.start({"--refuse-upgrade"}));

    const Run r = run({"upgrade", firmware, "--device", label(good), "--device", label(refusing)});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.out.contains('\x1b'), "nothing is redrawn when stdout is not a terminal");
    const QString text = QString::fromLocal8Bit(r.out);
    // One line per device as it finishes, then the table.
    QVERIFY(text.contains(QRegularExpression(
        QStringLiteral("^%1: installed after ").arg(QRegularExpression::escape(label(good))),
        QRegularExpression::MultilineOption)));
    const int table = text.indexOf(QRegularExpression(
        QStringLiteral("^DEVICE +OUTCOME +SECONDS +DETAIL$"), QRegularExpression::MultilineOption));
    QVERIFY(table > 0);
    const QString rows = text.mid(table);
    QVERIFY(rows.contains(QRegularExpression(
        QStringLiteral("^%1 +installed ").arg(QRegularExpression::escape(label(good))),
        QRegularExpression::MultilineOption)));
    // A failure names the device, the step and the device's own reply.
    const QRegularExpression refusedRow(QStringLiteral("^%1 +upgrade-refused +[0-9.]+ +(.*)$")
                                            .arg(QRegularExpression::escape(label(refusing))),
                                        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = refusedRow.match(rows);
    QVERIFY2(match.hasMatch(), qPrintable(rows));
    QVERIFY2(match.captured(1).contains(QLatin1String("PCFWUPGD")), qPrintable(match.captured(1)));
    QVERIFY2(match.captured(1).contains(QLatin1String("550")), qPrintable(match.captured(1)));
    QVERIFY2(match.captured(1).contains(QLatin1String("Upgrade not possible now")),
             qPrintable(match.captured(1)));
}

void tst_Zelkorctl::interruptMidUpload_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("lastCommand"); // what the device has heard when the signal comes

    // 4 MB at 400 kB/s: the upload is still on its way when the signal comes.
    const QStringList slow{"--rate", "400000"};
    QTest::newRow("SIGINT mid-upload") << int(SIGINT) << slow << "STOR fw-slow.bin";
    QTest::newRow("SIGTERM mid-upload") << int(SIGTERM) << slow << "STOR fw-slow.bin";
    // The image is in, the device is silent: no verdict, so no "installed".
    QTest::newRow("SIGINT awaiting the verdict")
        << int(SIGINT) << QStringList{"--no-verdict"} << "FWSTATUS";
}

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
    QVERIFY(slow.waitForCommand(lastCommand));
    Run r;
    if (midUpload)
        QTRY_VERIFY_WITH_TIMEOUT(
            (r.out += process.readAllStandardOutput()).contains("\"progress\""), 10000);
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);

    r.out += process.readAllStandardOutput();
    parseOutput(r);
    QVERIFY(r.jsonOnly);
    QCOMPARE(resultFor(r, label(slow)).value("outcome").toString(), QStringLiteral("interrupted"));
    QCOMPARE(resultFor(r, label(queued)).value("outcome").toString(),
             QStringLiteral("interrupted"));
    QCOMPARE(slow.receivedCommands().contains(QStringLiteral("FWSTATUS")), !midUpload);
    QVERIFY2(queued.receivedCommands().isEmpty(), "a device not yet started hears nothing");
}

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
    QTest::newRow("same device, port written and not")
        << QStringList{"--device", "127.0.0.1", "--device", "127.0.0.1:2100", "upgrade", "fw.bin"}
        << QString() << "twice";
    QTest::newRow("malformed --device")
        << QStringList{"--device", "127.0.0.1:0", "upgrade", "fw.bin"} << QString() << "--device";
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
    QTest::newRow("several devices, OUT not a directory")
        << QStringList{"--device", guard, "--device", "127.0.0.1:1", "capture-log", "out.txt"}
        << QString() << "directory";
    QTest::newRow("OUT in a missing folder")
        << QStringList{"capture-log", "nowhere/out.txt"} << QString() << "does not exist";
    QTest::newRow("OUT a symbolic link")
        << QStringList{"capture-log", "link.txt"} << QString() << "symbolic link";
    QTest::newRow("a device's file in OUT a symbolic link")
        << QStringList{"--device", guard, "--device", "127.0.0.1:1", "capture-log", "trap"}
        << QString() << "symbolic link";
    QTest::newRow("same device in two IPv6 spellings")
        << QStringList{"--device", "[::ffff:127.0.0.1]:1",
                       "--device", "[0:0:0:0:0:ffff:7f00:1]:1",
                       "upgrade",  "fw.bin"}
        << QString() << "twice";
    QTest::newRow("jobs zero") << QStringList{"--jobs", "0", "upgrade", "fw.bin"} << QString()
                               << "--jobs";
    QTest::newRow("verdict timeout not a number")
        << QStringList{"--verdict-timeout", "soon", "upgrade", "fw.bin"} << QString()
        << "--verdict-timeout";
    QTest::newRow("verdict timeout zero")
        << QStringList{"--verdict-timeout", "0", "upgrade", "fw.bin"} << QString()
        << "--verdict-timeout";
}

void tst_Zelkorctl::usageErrorsSendNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, deviceOverride);
    QFETCH(QString, says);

    QVERIFY(!writeFirmware(QStringLiteral("fw.bin"), randomBytes(1000)).isEmpty());
    QVERIFY(!writeFirmware(QStringLiteral("empty.bin"), QByteArray()).isEmpty());
    const QString locked = writeFirmware(QStringLiteral("locked.bin"), randomBytes(10));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    const QString target = m_dir.filePath(QStringLiteral("elsewhere.txt"));
    QFile::remove(m_dir.filePath(QStringLiteral("link.txt")));
    QVERIFY(QFile::link(target, m_dir.filePath(QStringLiteral("link.txt"))));
    QDir(m_dir.path()).mkpath(QStringLiteral("trap"));
    const QString trapLink = m_dir.filePath(QStringLiteral("trap/127.0.0.1_1-zelkor_log.txt"));
    QFile::remove(trapLink);
    QVERIFY(QFile::link(target, trapLink));
    if (QFile(locked).open(QIODevice::ReadOnly) &&
        QTest::currentDataTag() == QByteArray("unreadable firmware"))
        QSKIP("running with the power to read any file");

    args.replaceInStrings(QStringLiteral("@guard"), label(m_guard));
    const Run r = run(args, deviceOverride);
    QCOMPARE(r.exitCode, 2);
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
    QVERIFY(help.out.startsWith("Usage: zelkorctl [--device HOST[:PORT]]... [--jobs N] [--json] "
                                "[--verdict-timeout SECONDS] COMMAND ..."));
    for (const char *word : {"upgrade FIRMWARE", "capture-image OUT", "capture-log OUT", "130"})
        QVERIFY2(help.out.contains(word), word);

    const Run version = run({"--version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("zelkorctl " ZELKOR_VERSION "\n"));

    // The console tool runs where no window system is installed: it must not pull in Widgets.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(ZELKORCTL_PROGRAM)});
    QVERIFY(ldd.waitForFinished(10000));
    const QByteArray libraries = ldd.readAllStandardOutput();
    QVERIFY(libraries.contains("libQt6Core"));
    QVERIFY2(!libraries.toLower().contains("widgets"), libraries.constData());
}

void tst_Zelkorctl::deviceNamesInReportsAndFiles_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("fileStem");

    QTest::newRow("IPv4") << "127.0.0.1:2101"
                          << "127.0.0.1:2101"
                          << "127.0.0.1_2101";
    QTest::newRow("default port") << "127.0.0.1"
                                  << "127.0.0.1:2100"
                                  << "127.0.0.1_2100";
    QTest::newRow("host name, case folded in files") << "Zelkor-Line-7:2100"
                                                     << "Zelkor-Line-7:2100"
                                                     << "zelkor-line-7_2100";
    // No ':' '[' ']' in a file name, no leading '-' or '.', one spelling per address.
    QTest::newRow("IPv6 loopback") << "[::1]:2100"
                                   << "[::1]:2100"
                                   << "0000-0000-0000-0000-0000-0000-0000-0001_2100";
    QTest::newRow("IPv6 written long") << "[0:0:0:0:0:0:0:1]:21"
                                       << "[0:0:0:0:0:0:0:1]:21"
                                       << "0000-0000-0000-0000-0000-0000-0000-0001_21";
}

void tst_Zelkorctl::deviceNamesInReportsAndFiles()
{
    QFETCH(QString, given);
    QFETCH(QString, label);
    QFETCH(QString, fileStem);

    QString why;
    const std::optional<DeviceEndpoint> device = DeviceEndpoint::parse(given, &why);
    QVERIFY2(device, qPrintable(why));
    QCOMPARE(device->label(), label);
    QCOMPARE(CommandLine::fileStem(*device), fileStem);
}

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
    QTest::newRow("holds back the upload's 226") << QStringList{"--store-reply-delay", "600"}
                                                 << "upgrade" << qint64(64 * 1024) << "timed-out"
                                                 << "of its last byte";
    QTest::newRow("150 every second instead of the 226")
        << QStringList{"--preliminary-every", "1"} << "upgrade" << qint64(64 * 1024) << "timed-out"
        << "of its last byte";
    QTest::newRow("reads 1 KiB every 2 s") << QStringList{"--read-trickle", "2"} << "upgrade"
                                           << qint64(32 * 1024 * 1024) << "transfer-failed"
                                           << "below the minimum of 1024 bytes/s";
    QTest::newRow("sends the log a byte a second")
        << QStringList{"--send-trickle", "1"} << "capture-log" << qint64(0) << "capture-failed"
        << "below the minimum of 1024 bytes/s";
    // Not hangs, but ends the receipt must not call a success.
    QTest::newRow("log cut short, then a close")
        << QStringList{"--cut-log", "close"} << "capture-log" << qint64(0) << "capture-failed"
        << "bytes it announced";
    QTest::newRow("unasked 214 with the upload's 226, then 213")
        << QStringList{"--verdict-with-226"} << "upgrade" << qint64(64 * 1024) << "link-lost"
        << "out of step";
}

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
    QString target;
    if (command == QLatin1String("upgrade")) {
        target = writeFirmware(QStringLiteral("fw-hostile.bin"), randomBytes(firmwareSize));
        QVERIFY(!target.isEmpty());
    } else {
        target = m_dir.filePath(QStringLiteral("hostile-log.txt"));
        QFile::remove(target);
    }

    QElapsedTimer clock;
    clock.start();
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
    QVERIFY2(took < 20000, qPrintable(QString::number(took)));
    if (command != QLatin1String("upgrade"))
        QVERIFY(!QFileInfo::exists(target));
}

QTEST_GUILESS_MAIN(tst_Zelkorctl)
#include "tst_zelkorctl.moc"
