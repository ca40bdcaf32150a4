// zelkorctl rolling an image out over a fleet, as a process against the device simulator on
// loopback: devices from an inventory, canaries and the failure budget, retries, the image's
// SHA-256 named in advance, reruns that leave installed devices alone, and stalled transfers.

#include "support/devicesimulator.h"
#include "support/scriptedftpserver.h"
#include "support/zelkorctlprocess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ZelkorctlProcess;

class tst_FleetRollout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void inventory_data();
    void inventory();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void canaryFailureSkipsTheRest_data();
    void canaryFailureSkipsTheRest();
    void failureBudgetSkipsTheRest();
    void retries_data();
    void retries();
    void retrySucceedsOnASecondAttempt();
    void uploadEndings_data();
    void uploadEndings();
    void threadLimitLeavesEveryReceipt_data();
    void threadLimitLeavesEveryReceipt();
    void skipInstalledSaysWhatItMatched_data();
    void skipInstalledSaysWhatItMatched();
    void connectTimeoutBoundsEachAttempt();
    void interruptEndsTheWaitBeforeARetry();
    void rerunLeavesInstalledDevicesAlone();
    void receiptsDecideWhichDevicesAreLeftAlone();
    void stalledTransferFails_data();
    void stalledTransferFails();
    void fleetOf64StopsWhereItShould_data();
    void fleetOf64StopsWhereItShould();

private:
    Run run(const QStringList &args, const QByteArray &input = QByteArray());
    QString write(const QString &name, const QByteArray &bytes);
    // "127.0.0.1:<port>" of each device of a simulator.
    static QStringList labels(const DeviceSimulator &fleet);
    // The lines of an inventory naming every device of a simulator.
    static QByteArray inventoryOf(const DeviceSimulator &fleet);
    static QString sha256Hex(const QByteArray &bytes);
    static QJsonObject summaryOf(const Run &run);

    QTemporaryDir m_dir;
    // Where ZELKOR_DEVICE points: it must never hear from a run that names its devices.
    DeviceSimulator m_guard;
    QByteArray m_image;
    QString m_firmware;
};

void tst_FleetRollout::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_guard.start());
    m_image = randomBytes(150001);
    m_firmware = write(QStringLiteral("fw.bin"), m_image);
    QVERIFY(!m_firmware.isEmpty());
}

Run tst_FleetRollout::run(const QStringList &args, const QByteArray &input)
{
    return ZelkorctlProcess::run(args, m_dir.path(), label(m_guard), input);
}

QString tst_FleetRollout::write(const QString &name, const QByteArray &bytes)
{
    return writeFile(m_dir.path(), name, bytes);
}

QStringList tst_FleetRollout::labels(const DeviceSimulator &fleet)
{
    QStringList names;
    for (const quint16 port : fleet.ports())
        names << QStringLiteral("127.0.0.1:%1").arg(port);
    return names;
}

QByteArray tst_FleetRollout::inventoryOf(const DeviceSimulator &fleet)
{
    return labels(fleet).join(QLatin1Char('\n')).toUtf8() + '\n';
}

QString tst_FleetRollout::sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject tst_FleetRollout::summaryOf(const Run &run)
{
    // The summary closes the output: nothing comes after it.
    if (run.lines.isEmpty() ||
        run.lines.constLast().value("event").toString() != QLatin1String("summary"))
        return QJsonObject();
    return run.lines.constLast();
}

void tst_FleetRollout::inventory_data()
{
    // %1, %2, %3: the ports of three devices. "order": the devices as they must be worked on
    // (one at a time, so their results come in that order); empty when the run is refused.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("order");
    QTest::addColumn<QString>("says");

    QTest::newRow("comments, blanks, CR LF")
        << QByteArray("# line 3\n\n   127.0.0.1:%1   # first\r\n\t127.0.0.1:%2\t#second\n"
                      "#127.0.0.1:%3\n\n127.0.0.1:%3\n")
        << false << QStringList() << QList<int>{0, 1, 2} << QString();
    QTest::newRow("after the --device ones")
        << QByteArray("127.0.0.1:%3\n127.0.0.1:%1") << false << QStringList{"--device", "%2"}
        << QList<int>{1, 2, 0} << QString();
    QTest::newRow("from stdin") << QByteArray("127.0.0.1:%2\n# no more\n127.0.0.1:%1\n") << true
                                << QStringList() << QList<int>{1, 0} << QString();
    QTest::newRow("malformed line")
        << QByteArray("127.0.0.1:%1\n# fine so far\n127.0.0.1:99999\n") << false << QStringList()
        << QList<int>() << "inventory.txt:3: device \"127.0.0.1:99999\" is malformed";
    QTest::newRow("'#' not after whitespace is no comment")
        << QByteArray("127.0.0.1:%1#first\n") << false << QStringList() << QList<int>()
        << "inventory.txt:1: device \"127.0.0.1:%1#first\" is malformed";
    QTest::newRow("twice in the file")
        << QByteArray("127.0.0.1:%1\n127.0.0.1:%2\n\n127.0.0.1:%1\n") << false << QStringList()
        << QList<int>()
        << "inventory.txt:4: device 127.0.0.1:%1 is given twice (also at "
           "inventory.txt:1)";
    QTest::newRow("in the file and by --device")
        << QByteArray("127.0.0.1:%2\n127.0.0.1:%1\n") << false << QStringList{"--device", "%1"}
        << QList<int>()
        << "inventory.txt:2: device 127.0.0.1:%1 is given twice (also by "
           "--device 127.0.0.1:%1)";
    QTest::newRow("one device in two spellings")
        << QByteArray("[::ffff:127.0.0.1]:%1\n127.0.0.1:%1\n") << false << QStringList()
        << QList<int>()
        << "inventory.txt:2: 127.0.0.1:%1 reaches the same device as "
           "[::ffff:127.0.0.1]:%1 (inventory.txt:1)";
    QTest::newRow("stdin names each line")
        << QByteArray("127.0.0.1:%1\n127.0.0.1:0\n") << true << QStringList() << QList<int>()
        << "stdin:2: device \"127.0.0.1:0\" is malformed";
    // Never the built-in address nor ZELKOR_DEVICE instead.
    QTest::newRow("no device in it") << QByteArray("# all retired\n\n") << false << QStringList()
                                     << QList<int>() << "names no device";
    QTest::newRow("given twice") << QByteArray("127.0.0.1:%1\n") << false
                                 << QStringList{"--devices-from", "inventory.txt"} << QList<int>()
                                 << "more than once";
}

void tst_FleetRollout::inventory()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, fromStdin);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, order);
    QFETCH(QString, says);

    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(3));
    const auto ports = [&](QString s) {
        for (int i = 0; i < 3; ++i)
            s.replace(QStringLiteral("%%1").arg(i + 1), QString::number(fleet.ports().at(i)));
        return s;
    };
    QVERIFY(
        !write(QStringLiteral("inventory.txt"), ports(QString::fromUtf8(text)).toUtf8()).isEmpty());
    QStringList args{"--json", "--jobs", "1"};
    for (const QString &option : std::as_const(options))
        args << (option.startsWith(QLatin1Char('%')) ? QStringLiteral("127.0.0.1:") + ports(option)
                                                     : option);
    args << "--devices-from" << (fromStdin ? QStringLiteral("-") : QStringLiteral("inventory.txt"))
         << "upgrade" << m_firmware;
    const Run r = run(args, fromStdin ? ports(QString::fromUtf8(text)).toUtf8() : QByteArray());

    if (order.isEmpty()) {
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(ports(says).toUtf8()), r.err.constData());
        QVERIFY(r.out.isEmpty());
        for (int i = 0; i < 3; ++i)
            QVERIFY(fleet.receivedCommands(i).isEmpty());
    } else {
        QCOMPARE(r.exitCode, 0);
        QStringList done;
        for (const QJsonObject &result : r.results)
            done << result.value("device").toString();
        QStringList expected;
        for (const int i : std::as_const(order))
            expected << labels(fleet).at(i);
        QCOMPARE(done, expected);
    }
    QVERIFY(m_guard.receivedCommands().isEmpty());
}

void tst_FleetRollout::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");

    const QString other = sha256Hex(m_image + 'x');
    QTest::newRow("--sha256 of another image")
        << QStringList{"--sha256", other, "upgrade", "fw.bin"}
        << "its SHA-256 is " + sha256Hex(m_image) + ", not the " + other;
    QTest::newRow("--sha256 too short")
        << QStringList{"--sha256", sha256Hex(m_image).left(63), "upgrade", "fw.bin"}
        << "--sha256 wants 64 hexadecimal digits";
    QTest::newRow("--sha256 not hexadecimal")
        << QStringList{"--sha256", sha256Hex(m_image).left(63) + 'g', "upgrade", "fw.bin"}
        << "--sha256 wants 64 hexadecimal digits";
    QTest::newRow("--sha256 with a capture")
        << QStringList{"--sha256", sha256Hex(m_image), "capture-log", "log.txt"}
        << "--sha256 is for upgrade and probe only";
    QTest::newRow("--skip-installed missing")
        << QStringList{"--skip-installed", "no-such.jsonl", "upgrade", "fw.bin"}
        << "--skip-installed 'no-such.jsonl': cannot read it";
    QTest::newRow("--skip-installed from stdin")
        << QStringList{"--skip-installed", "-", "upgrade", "fw.bin"} << "not stdin";
    // A receipt file with a line of a layout this zelkorctl does not know is refused whole: that
    // line is neither trusted nor passed over.
    const QString installedLine =
        QStringLiteral("{\"event\":\"result\",\"schema\":%1,\"device\":\"127.0.0.1:9\","
                       "\"command\":\"upgrade\",\"ok\":true,\"outcome\":\"installed\","
                       "\"sha256\":\"%2\"}\n");
    for (const auto &[name, schema] : {std::pair{"newer", "2"}, std::pair{"text", "\"1\""}}) {
        const QString receipts =
            write(QStringLiteral("schema-%1.jsonl").arg(QLatin1String(name)),
                  (installedLine.arg(QStringLiteral("1"), sha256Hex(m_image)) +
                   installedLine.arg(QLatin1String(schema), sha256Hex(m_image)))
                      .toUtf8());
        QTest::addRow("--skip-installed of a %s schema", name)
            << QStringList{"--sha256", sha256Hex(m_image), "--skip-installed",
                           receipts,   "upgrade",          "fw.bin"}
            << "': line 2 is of receipt schema ";
    }
    QTest::newRow("--skip-installed with a capture")
        << QStringList{"--skip-installed", "fw.bin", "capture-image", "frame.png"}
        << "--skip-installed is for upgrade and probe only";
    QTest::newRow("probe --skip-installed without --sha256")
        << QStringList{"--skip-installed", "fw.bin", "probe"}
        << "probe --skip-installed wants --sha256 HEX";
    QTest::newRow("probe --sha256 without --skip-installed")
        << QStringList{"--sha256", sha256Hex(m_image), "probe"}
        << "probe takes --sha256 only with --skip-installed";
    QTest::newRow("--canary 0") << QStringList{"--canary", "0", "upgrade", "fw.bin"}
                                << "--canary wants a whole number of at least 1";
    QTest::newRow("--max-failures not a number")
        << QStringList{"--max-failures", "few", "upgrade", "fw.bin"} << "--max-failures wants";
    QTest::newRow("--retries negative")
        << QStringList{"--retries", "-1", "upgrade", "fw.bin"} << "--retries wants";
    QTest::newRow("--connect-timeout zero")
        << QStringList{"--connect-timeout", "0", "upgrade", "fw.bin"} << "--connect-timeout wants";
    QTest::newRow("--stall-timeout not a number")
        << QStringList{"--stall-timeout", "long", "upgrade", "fw.bin"} << "--stall-timeout wants";
}

void tst_FleetRollout::refusedBeforeAnythingIsSent()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);

    DeviceSimulator device;
    QVERIFY(device.start());
    const Run r = run(QStringList{"--device", label(device)} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
    QVERIFY(device.receivedCommands().isEmpty());
    QVERIFY(m_guard.receivedCommands().isEmpty());
}

void tst_FleetRollout::canaryFailureSkipsTheRest_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("JSON Lines") << true;
    QTest::newRow("for people") << false;
}

void tst_FleetRollout::canaryFailureSkipsTheRest()
{
    QFETCH(bool, json);

    // The second canary refuses; four at once would have started the rest already.
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(6, {"--fault-devices", "1", "--refuse-upgrade"}));
    QVERIFY(!write(QStringLiteral("line.txt"), inventoryOf(fleet)).isEmpty());
    const QStringList names = labels(fleet);
    QStringList args{"--canary", "2", "--jobs", "4", "--devices-from", "line.txt"};
    if (json)
        args.prepend("--json");
    const Run r = run(args + QStringList{"upgrade", m_firmware});

    QCOMPARE(r.exitCode, 4);
    QCOMPARE(fleet.receivedCommands(0).count(QStringLiteral("FWSTATUS")), 1);
    QVERIFY(fleet.receivedCommands(1).contains(QStringLiteral("PCFWUPGD")));
    for (int i = 2; i < 6; ++i)
        QVERIFY2(fleet.receivedCommands(i).isEmpty(),
                 qPrintable(fleet.receivedCommands(i).join(QLatin1Char(','))));
    if (!json) {
        QVERIFY2(r.out.endsWith(QStringLiteral("1 of 6 succeeded; canary %1 failed: 4 devices "
                                               "skipped (canary-failed, exit status 4; "
                                               "zelkorctl %2)\n")
                                    .arg(names.at(1), QStringLiteral(ZELKOR_VERSION))
                                    .toUtf8()),
                 r.out.constData());
        return;
    }
    QVERIFY(r.jsonOnly);
    QCOMPARE(r.results.size(), 6);
    QCOMPARE(r.resultFor(names.at(0)).value("outcome").toString(), QStringLiteral("installed"));
    QCOMPARE(r.resultFor(names.at(1)).value("outcome").toString(),
             QStringLiteral("upgrade-refused"));
    for (int i = 2; i < 6; ++i) {
        const QJsonObject result = r.resultFor(names.at(i));
        QCOMPARE(result.value("outcome").toString(), QStringLiteral("skipped"));
        QCOMPARE(result.value("ok").toBool(true), false);
        QCOMPARE(result.value("attempts").toInt(-1), 0);
        QVERIFY(result.value("started").isNull());
        QCOMPARE(result.value("detail").toString(),
                 QStringLiteral("not started: canary %1 failed").arg(names.at(1)));
    }
    const QJsonObject summary = summaryOf(r);
    QCOMPARE(summary.value("command").toString(), QStringLiteral("upgrade"));
    QCOMPARE(summary.value("devices").toInt(), 6);
    QCOMPARE(summary.value("ok").toInt(), 1);
    QCOMPARE(summary.value("failed").toInt(), 1);
    QCOMPARE(summary.value("skipped").toInt(), 4);
    QCOMPARE(summary.value("stopped").toString(), QStringLiteral("canary"));
    QCOMPARE(summary.value("status").toString(), QStringLiteral("canary-failed"));
    QCOMPARE(summary.value("exit").toInt(), 4);
    QCOMPARE(summary.value("version").toString(), QStringLiteral(ZELKOR_VERSION));
}

void tst_FleetRollout::failureBudgetSkipsTheRest()
{
    // One at a time: the second failure is the fourth device, and nothing starts after it.
    // The device an earlier run installed counts as neither.
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(8, {"--fault-devices", "1,3,5", "--refuse-upgrade"}));
    const QStringList names = labels(fleet);
    const QString receipts =
        write(QStringLiteral("budget.jsonl"),
              QStringLiteral("{\"event\":\"result\",\"device\":\"%1\",\"ok\":true,\"outcome\":"
                             "\"installed\",\"sha256\":\"%2\"}\n")
                  .arg(names.at(2), sha256Hex(m_image))
                  .toUtf8());
    QVERIFY(!write(QStringLiteral("budget.txt"), inventoryOf(fleet)).isEmpty());
    const Run r = run({"--json", "--jobs", "1", "--max-failures", "2", "--skip-installed", receipts,
                       "--devices-from", "budget.txt", "upgrade", m_firmware});

    QCOMPARE(r.exitCode, 5);
    const QStringList expected{"installed",       "upgrade-refused", "already-installed",
                               "upgrade-refused", "skipped",         "skipped",
                               "skipped",         "skipped"};
    for (int i = 0; i < 8; ++i) {
        const QJsonObject result = r.resultFor(names.at(i));
        QCOMPARE(result.value("outcome").toString(), expected.at(i));
        if (i == 2 || i >= 4)
            QVERIFY2(fleet.receivedCommands(i).isEmpty(),
                     qPrintable(fleet.receivedCommands(i).join(QLatin1Char(','))));
        if (i >= 4)
            QCOMPARE(result.value("detail").toString(),
                     QStringLiteral("not started: 2 devices failed (--max-failures 2)"));
    }
    const QJsonObject summary = summaryOf(r);
    QCOMPARE(summary.value("ok").toInt(), 2);
    QCOMPARE(summary.value("failed").toInt(), 2);
    QCOMPARE(summary.value("skipped").toInt(), 4);
    QCOMPARE(summary.value("stopped").toString(), QStringLiteral("max-failures"));
    QCOMPARE(summary.value("status").toString(), QStringLiteral("max-failures"));
}

void tst_FleetRollout::retries_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("command"); // the device heard it `attempts` times

    QTest::newRow("refused each time, tried again")
        << QStringList{"--refuse-upgrade"} << QStringList{"--retries", "1"} << "upgrade-refused"
        << 2 << "PCFWUPGD";
    // The device read every byte of the image, then dropped the link before its answer: it may
    // hold the image.
    QTest::newRow("dropped with the whole image out, never again")
        << QStringList{"--drop-after", "150001"} << QStringList{"--retries", "1"}
        << "transfer-failed" << 1 << "STOR fw.bin";
    // The device says who may log in: asking again changes nothing.
    QTest::newRow("530 to the login, never again")
        << QStringList{"--refuse-login"} << QStringList{"--retries", "2"} << "login-refused" << 1
        << "USER anonymous";
    QTest::newRow("no retries asked")
        << QStringList{"--refuse-upgrade"} << QStringList() << "upgrade-refused" << 1 << "PCFWUPGD";
    // Once FWSTATUS is out the device may be installing: never a second image.
    QTest::newRow("no verdict in time, never again")
        << QStringList{"--no-verdict"} << QStringList{"--retries", "2", "--verdict-timeout", "1"}
        << "timed-out" << 1 << "FWSTATUS";
    QTest::newRow("213, never again") << QStringList{"--bad-image"} << QStringList{"--retries", "2"}
                                      << "rejected" << 1 << "STOR fw.bin";
}

void tst_FleetRollout::retries()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, options);
    QFETCH(QString, outcome);
    QFETCH(int, attempts);
    QFETCH(QString, command);

    DeviceSimulator device;
    QVERIFY(device.start(faults));
    const Run r = run(QStringList{"--json", "--retry-delay", "0.1", "--device", label(device)} +
                      options + QStringList{"upgrade", m_firmware});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = r.resultFor(label(device));
    QCOMPARE(result.value("outcome").toString(), outcome);
    QCOMPARE(result.value("attempts").toInt(), attempts);
    QCOMPARE(device.receivedCommands().count(command), attempts);
    // Not tried again though retries were left: the receipt says why.
    const int asked = options.contains(QStringLiteral("--retries"))
                          ? options.at(options.indexOf(QStringLiteral("--retries")) + 1).toInt()
                          : 0;
    if (attempts <= asked)
        QVERIFY2(result.value("detail").toString().contains(QLatin1String("not tried again: ")),
                 qPrintable(result.value("detail").toString()));
    QCOMPARE(device.receivedCommands().count(QStringLiteral("USER anonymous")), attempts);
}

void tst_FleetRollout::retrySucceedsOnASecondAttempt()
{
    // A device that turns the first upgrade request away (busy) and takes the second.
    ScriptedFtpServer device;
    QVERIFY(device.listen());
    int requests = 0;
    device.handlers.insert("PCFWUPGD", [&](const QByteArray &) {
        device.reply(++requests == 1 ? "450 Busy, not now\r\n" : "200 Ready\r\n");
    });
    device.handlers.insert("FWSTATUS",
                           [&](const QByteArray &) { device.reply("214 Installed\r\n"); });
    const QString name = QStringLiteral("127.0.0.1:%1").arg(device.port());

    // The device lives in this process: the tool runs beside the event loop.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELKORCTL_PROGRAM),
                  {"--json", "--retries", "3", "--retry-delay", "1", "--device", name, "upgrade",
                   m_firmware});
    const auto cleanup = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 30000);
    Run r;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    parseOutput(r);
    QCOMPARE(r.exitCode, 0);
    const QJsonObject result = r.resultFor(name);
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("installed"));
    QCOMPARE(result.value("attempts").toInt(), 2);
    QCOMPARE(requests, 2);
    QCOMPARE(device.commands().count("STOR fw.bin"), 1);
    // The back-off lies between the attempts: at least the --retry-delay less a quarter.
    QVERIFY2(result.value("seconds").toDouble() >= 0.75,
             qPrintable(QString::number(result.value("seconds").toDouble())));
}

namespace {

// How a hostile device ends an upload once it has taken `after` bytes of it.
enum class Ending {
    ResetControl, // the control connection reset
    CloseControl, // the control connection closed
    Reply421,     // 421, then the control connection closed
    Reply426,     // the data connection reset, then 426
    Silent,       // no final reply at all
};

// A reset instead of a close: no FIN, an RST.
void resetSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    const linger option{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket->abort();
}

} // namespace

void tst_FleetRollout::uploadEndings_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("wholeImage"); // the device ends it after the last byte
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("attempts");

    QTest::newRow("control reset after the last byte")
        << int(Ending::ResetControl) << true << "transfer-failed" << 1;
    QTest::newRow("control closed after the last byte")
        << int(Ending::CloseControl) << true << "transfer-failed" << 1;
    QTest::newRow("421 after the last byte")
        << int(Ending::Reply421) << true << "transfer-failed" << 1;
    QTest::newRow("426 with a reset after the last byte")
        << int(Ending::Reply426) << true << "transfer-failed" << 1;
    QTest::newRow("226 held past --verdict-timeout")
        << int(Ending::Silent) << true << "timed-out" << 1;
    // Far more than the sockets hold: most of the image never left, so it is sent again, as
    // often as --retries allows.
    QTest::newRow("426 with a reset at 1 MB of 24")
        << int(Ending::Reply426) << false << "transfer-failed" << 3;
}

void tst_FleetRollout::uploadEndings()
{
    QFETCH(int, ending);
    QFETCH(bool, wholeImage);
    QFETCH(QString, outcome);
    QFETCH(int, attempts);

    const QByteArray image = wholeImage ? m_image : randomBytes(24 << 20);
    const QString firmware = wholeImage ? m_firmware : write(QStringLiteral("big.bin"), image);
    QVERIFY(!firmware.isEmpty());
    const qint64 endAt = wholeImage ? image.size() : (1 << 20);

    ScriptedFtpServer device;
    QVERIFY(device.listen());
    device.dataReceiveBuffer = 64 * 1024;
    device.handlers.insert("PCFWUPGD", [&](const QByteArray &) { device.reply("200 Ready\r\n"); });
    device.handlers.insert("FWSTATUS",
                           [&](const QByteArray &) { device.reply("214 Installed\r\n"); });
    device.handlers.insert("STOR", [&](const QByteArray &) {
        device.whenDataConnected([&] {
            QTcpSocket *data = device.dataSocket();
            device.reply("150 Ok to send data\r\n");
            auto taken = std::make_shared<qint64>(0);
            auto ended = std::make_shared<bool>(false);
            const auto take = [&device, data, taken, ended, ending, endAt] {
                *taken += data->readAll().size();
                if (*ended || *taken < endAt)
                    return;
                *ended = true;
                switch (Ending(ending)) {
                case Ending::ResetControl:
                    resetSocket(device.controlSocket());
                    break;
                case Ending::CloseControl:
                    device.closeControl();
                    break;
                case Ending::Reply421:
                    device.reply("421 Service closing\r\n");
                    device.closeControl();
                    break;
                case Ending::Reply426:
                    device.resetData();
                    device.reply("426 Connection reset; transfer aborted\r\n");
                    break;
                case Ending::Silent:
                    break;
                }
            };
            connect(data, &QIODevice::readyRead, &device, take);
            connect(data, &QAbstractSocket::disconnected, &device, take);
            take();
        });
    });
    const QString name = QStringLiteral("127.0.0.1:%1").arg(device.port());
    const Run r = run({"--json", "--no-progress", "--retries", "2", "--retry-delay", "0.1",
                       "--verdict-timeout", "1", "--device", name, "upgrade", firmware});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = r.resultFor(name);
    QCOMPARE(result.value("outcome").toString(), outcome);
    QCOMPARE(result.value("attempts").toInt(), attempts);
    QCOMPARE(device.commands().count("PCFWUPGD"), attempts);
    QVERIFY(!device.received("FWSTATUS"));
    // A broken-off upload names no image; its bytes count what left, never more than the image.
    QVERIFY(result.value("sha256").isNull());
    QCOMPARE(result.value("size").toInteger(), qint64(image.size()));
    QVERIFY(result.value("bytes").toInteger() <= image.size());
    if (wholeImage)
        QVERIFY2(result.value("detail").toString().contains(
                     QLatin1String("not tried again: every byte of the image went out")),
                 qPrintable(result.value("detail").toString()));
    else
        QVERIFY2(result.value("bytes").toInteger() < image.size(),
                 qPrintable(QString::number(result.value("bytes").toInteger())));
}

void tst_FleetRollout::threadLimitLeavesEveryReceipt_data()
{
    QTest::addColumn<int>("tasks");
    // One: not a single thread beside the main one; a few: fewer than the devices.
    QTest::newRow("no thread at all") << 1;
    QTest::newRow("three tasks") << 3;
}

void tst_FleetRollout::threadLimitLeavesEveryReceipt()
{
    QFETCH(int, tasks);

    // Sixteen devices at once, each sent an image large enough to be hashed beside the send,
    // under a limit on processes and threads set in the child before zelkorctl starts. Root
    // is above that limit, so the child runs as a user id of its own: the limit counts every
    // process of the user, and nobody's (an FTP server's helpers in a test beside this one)
    // would take the only place.
    const uid_t loneUser = uid_t(4000000 + QCoreApplication::applicationPid() % 1000000);
    constexpr int devices = 16;
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(devices));
    QTemporaryDir open(QDir::tempPath() + QStringLiteral("/zelkor-nproc-XXXXXX"));
    QVERIFY(open.isValid());
    QVERIFY(QFile::setPermissions(open.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
    const QByteArray image = randomBytes(1 << 20);
    const QString firmware = writeFile(open.path(), QStringLiteral("fw.bin"), image);
    QVERIFY(QFile::setPermissions(firmware, QFileDevice::ReadOwner | QFileDevice::ReadOther));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    // Under the sanitizers, LeakSanitizer's check at exit needs a thread of its own, which this
    // limit refuses: it would fail the run after every receipt was written.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(open.path());
    process.setChildProcessModifier([tasks, loneUser] {
        const rlimit limit{rlim_t(tasks), rlim_t(tasks)};
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(loneUser) != 0))
            ::_exit(120);
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(121);
        if (::geteuid() == 0 && ::setuid(loneUser) != 0)
            ::_exit(122);
    });
    process.start(QStringLiteral(ZELKORCTL_PROGRAM),
                  QStringList{"--json", "--no-progress", "--jobs", "16"} + deviceArgs(fleet) +
                      QStringList{"upgrade", firmware});
    const auto cleanup = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
    Run r;
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    parseOutput(r);
    QVERIFY2(r.exitCode == 0,
             qPrintable(QStringLiteral("exit status %1 (%2): %3")
                            .arg(r.exitCode)
                            .arg(process.errorString(), QString::fromUtf8(r.err))));
    QCOMPARE(r.results.size(), devices);
    for (const QString &name : labels(fleet)) {
        const QJsonObject result = r.resultFor(name);
        QCOMPARE(result.value("outcome").toString(), QStringLiteral("installed"));
        QCOMPARE(result.value("sha256").toString(), sha256Hex(image));
    }
    QCOMPARE(summaryOf(r).value("ok").toInt(), devices);
}

void tst_FleetRollout::skipInstalledSaysWhatItMatched_data()
{
    QTest::addColumn<QString>("receiptTime"); // "started" of the earlier receipt; empty: none
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("leftAlone");

    const QString hourAgo =
        QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODateWithMs);
    const QString weekAgo = QDateTime::currentDateTimeUtc().addDays(-7).toString(Qt::ISODateWithMs);
    QTest::newRow("any age") << weekAgo << QStringList() << true;
    QTest::newRow("younger than the limit")
        << hourAgo << QStringList{"--skip-installed-max-age", "1d"} << true;
    QTest::newRow("older than the limit")
        << weekAgo << QStringList{"--skip-installed-max-age", "2d"} << false;
    QTest::newRow("no time, with a limit")
        << QString() << QStringList{"--skip-installed-max-age", "12h"} << false;
}

void tst_FleetRollout::skipInstalledSaysWhatItMatched()
{
    QFETCH(QString, receiptTime);
    QFETCH(QStringList, options);
    QFETCH(bool, leftAlone);

    DeviceSimulator device;
    QVERIFY(device.start());
    const QString started =
        receiptTime.isEmpty()
            ? QString()
            : QStringLiteral(",\"started\":\"%1\",\"seconds\":2.5").arg(receiptTime);
    const QString receipts =
        write(QStringLiteral("aged.jsonl"),
              QStringLiteral("{\"event\":\"result\",\"device\":\"%1\",\"ok\":true,\"outcome\":"
                             "\"installed\",\"sha256\":\"%2\"%3}\n")
                  .arg(label(device), sha256Hex(m_image), started)
                  .toUtf8());
    const Run r = run(QStringList{"--json", "--skip-installed", receipts} + options +
                      QStringList{"--device", label(device), "upgrade", m_firmware});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject result = r.resultFor(label(device));
    QCOMPARE(device.receivedCommands().isEmpty(), leftAlone);
    if (!leftAlone) {
        QCOMPARE(result.value("outcome").toString(), QStringLiteral("installed"));
        return;
    }
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("already-installed"));
    QCOMPARE(result.value("matched").toString(), QStringLiteral("address"));
    const QDateTime at =
        QDateTime::fromString(result.value("installed_at").toString(), Qt::ISODateWithMs);
    QCOMPARE(at, QDateTime::fromString(receiptTime, Qt::ISODateWithMs).addMSecs(2500));
    QVERIFY2(result.value("detail").toString().contains(QLatin1String("matched by address only")),
             qPrintable(result.value("detail").toString()));

    // People read it too; and a rerun on this receipt carries the install's time on.
    const Run people = run(QStringList{"--skip-installed", receipts} + options +
                           QStringList{"--device", label(device), "upgrade", m_firmware});
    QVERIFY2(people.out.contains("matched by address only"), people.out.constData());
    const QString again = write(QStringLiteral("aged-again.jsonl"), r.out);
    const Run rerun = run(QStringList{"--json", "--skip-installed", again} + options +
                          QStringList{"--device", label(device), "upgrade", m_firmware});
    QCOMPARE(rerun.resultFor(label(device)).value("installed_at"), result.value("installed_at"));
    QVERIFY(device.receivedCommands().isEmpty());
}

void tst_FleetRollout::connectTimeoutBoundsEachAttempt()
{
    // A device that keeps saying it is busy and never greets: each attempt ends at the limit,
    // well before the default minute each.
    DeviceSimulator device;
    QVERIFY(device.start({"--busy-greeting"}));
    const Run r = run({"--json", "--retries", "1", "--retry-delay", "0.1", "--connect-timeout", "1",
                       "--device", label(device), "upgrade", m_firmware});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = r.resultFor(label(device));
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("connect-failed"));
    QCOMPARE(result.value("attempts").toInt(), 2);
    QVERIFY2(result.value("detail").toString().contains("within 1 s of connecting"),
             qPrintable(result.value("detail").toString()));
    QVERIFY(device.receivedCommands().isEmpty());
}

void tst_FleetRollout::interruptEndsTheWaitBeforeARetry()
{
    DeviceSimulator device;
    QVERIFY(device.start({"--refuse-upgrade"}));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    // Five retries would wait a minute in all.
    process.start(QStringLiteral(ZELKORCTL_PROGRAM),
                  {"--retries", "5", "--device", label(device), "upgrade", m_firmware});
    const auto cleanup = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    // The second pause is 3 s at least.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += process.readAllStandardOutput()).contains("attempt 2 of 6, again in"), 20000);
    QVERIFY2(out.contains(": upgrade-refused after"), out.constData());
    ::kill(pid_t(process.processId()), SIGINT);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(process.waitForFinished(10000));
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    out += process.readAllStandardOutput();
    QCOMPARE(process.exitCode(), 130);
    QVERIFY2(out.contains("interrupted waiting to try again after upgrade-refused"),
             out.constData());
    QCOMPARE(device.receivedCommands().count(QStringLiteral("PCFWUPGD")), 2);
}

void tst_FleetRollout::rerunLeavesInstalledDevicesAlone()
{
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(3, {"--fault-devices", "1", "--refuse-upgrade"}));
    const QStringList names = labels(fleet);
    QVERIFY(!write(QStringLiteral("rerun.txt"), inventoryOf(fleet)).isEmpty());
    const QStringList args{"--json", "--devices-from", "rerun.txt", "upgrade", m_firmware};
    const Run first = run(args);
    QCOMPARE(first.exitCode, 1);
    const QString receipts = write(QStringLiteral("rerun.jsonl"), first.out);
    QVERIFY(!receipts.isEmpty());

    // The rerun goes to the device that failed only, and so does the one after it, whose
    // receipts hold the rerun's too.
    for (int round = 2; round <= 3; ++round) {
        QList<qsizetype> heard;
        for (int i = 0; i < 3; ++i)
            heard << fleet.receivedCommands(i).size();
        const Run again = run(QStringList{"--skip-installed", receipts} + args);
        QCOMPARE(again.exitCode, 1);
        for (const int i : {0, 2}) {
            const QJsonObject result = again.resultFor(names.at(i));
            QCOMPARE(result.value("outcome").toString(), QStringLiteral("already-installed"));
            QVERIFY(result.value("ok").toBool());
            QCOMPARE(result.value("attempts").toInt(-1), 0);
            QCOMPARE(result.value("sha256").toString(), sha256Hex(m_image));
            QCOMPARE(fleet.receivedCommands(i).size(), heard.at(i));
        }
        QCOMPARE(again.resultFor(names.at(1)).value("outcome").toString(),
                 QStringLiteral("upgrade-refused"));
        QVERIFY(fleet.receivedCommands(1).size() > heard.at(1));
        // Appended as a script keeping its receipts would.
        QFile file(receipts);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(again.out), again.out.size());
    }
}

void tst_FleetRollout::receiptsDecideWhichDevicesAreLeftAlone()
{
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(5));
    const QStringList names = labels(fleet);
    const QList<quint16> ports = fleet.ports();
    const QString sha = sha256Hex(m_image);
    const QString other = sha256Hex(m_image + 'x');
    const auto line = [](const QString &device, const QString &outcome, const QString &sha256) {
        return QStringLiteral("{\"event\":\"result\",\"device\":\"%1\",\"command\":\"upgrade\","
                              "\"ok\":%2,\"outcome\":\"%3\",\"sha256\":\"%4\"}\n")
            .arg(device,
                 outcome == QLatin1String("installed") ? QStringLiteral("true")
                                                       : QStringLiteral("false"),
                 outcome, sha256);
    };
    QString text;
    text += QStringLiteral("not JSON at all\n[1,2]\n\n");
    // 0: installed with this image, in upper case and in another spelling of its address.
    text += line(QStringLiteral("[::ffff:127.0.0.1]:%1").arg(ports.at(0)),
                 QStringLiteral("installed"), sha.toUpper());
    // 1: installed, then rejected: the last line counts.
    text += line(names.at(1), QStringLiteral("installed"), sha);
    text += line(names.at(1), QStringLiteral("rejected"), sha);
    // 2: installed with another image.
    text += line(names.at(2), QStringLiteral("installed"), other);
    // 3: failed, then installed; a progress line after its result changes nothing.
    text += line(names.at(3), QStringLiteral("transfer-failed"), sha);
    text += line(names.at(3), QStringLiteral("installed"), sha);
    text +=
        QStringLiteral("{\"event\":\"progress\",\"device\":\"%1\",\"bytes\":1}\n").arg(names.at(3));
    // ... nor does a later probe or capture of it.
    for (const char *command : {"probe", "capture-log"})
        text += QStringLiteral("{\"event\":\"result\",\"device\":\"%1\",\"command\":\"%2\","
                               "\"ok\":true,\"outcome\":\"%3\"}\n")
                    .arg(names.at(3), QLatin1String(command),
                         QLatin1String(qstrcmp(command, "probe") == 0 ? "reachable" : "saved"));
    // 4: no line of its own.
    const QString receipts = write(QStringLiteral("crafted.jsonl"), text.toUtf8());
    QVERIFY(!receipts.isEmpty());

    // A probe given the image's digest reads them the same way: the devices an upgrade would
    // leave alone are not contacted, the others are probed.
    const QList<bool> leftAlone{true, false, false, true, false};
    const Run probe = run(QStringList{"--json", "--sha256", sha, "--skip-installed", receipts} +
                          deviceArgs(fleet) + QStringList{"probe"});
    QCOMPARE(probe.exitCode, 0);
    for (int i = 0; i < 5; ++i) {
        const QJsonObject result = probe.resultFor(names.at(i));
        QCOMPARE(result.value("outcome").toString(), leftAlone.at(i)
                                                         ? QStringLiteral("already-installed")
                                                         : QStringLiteral("reachable"));
        QCOMPARE(fleet.receivedCommands(i).isEmpty(), leftAlone.at(i));
        if (leftAlone.at(i)) {
            QCOMPARE(result.value("sha256").toString(), sha);
            QCOMPARE(result.value("matched").toString(), QStringLiteral("address"));
            QVERIFY(result.contains("installed_at"));
        }
        QVERIFY(!fleet.receivedCommands(i).contains(QStringLiteral("STOR")));
    }

    const Run r = run(QStringList{"--json", "--skip-installed", receipts} + deviceArgs(fleet) +
                      QStringList{"upgrade", m_firmware});
    QCOMPARE(r.exitCode, 0);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(r.resultFor(names.at(i)).value("outcome").toString(),
                 leftAlone.at(i) ? QStringLiteral("already-installed")
                                 : QStringLiteral("installed"));
        QCOMPARE(fleet.receivedCommands(i).isEmpty(), leftAlone.at(i));
    }
    QCOMPARE(summaryOf(r).value("ok").toInt(), 5);
}

void tst_FleetRollout::stalledTransferFails_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("detail");

    // Past what the kernel's socket buffers take, so a device that stops reading stops the
    // upload.
    QTest::newRow("device stops reading, no rate asked")
        << QStringList{"--stop-reading-after", "100000"}
        << QStringList{"--min-rate", "0", "--stall-timeout", "1"} << "upgrade"
        << "transfer-failed"
        << "moved no byte in";
    // Counted as it arrives, so the pace is even.
    QTest::newRow("device sends below the rate")
        << QStringList{"--huge-log", "50000000", "--rate", "20000"}
        << QStringList{"--min-rate", "100000", "--stall-timeout", "1"} << "capture-log"
        << "capture-failed"
        << "below the minimum of 100000 bytes/s";
    QTest::newRow("device sends a byte now and then, no rate asked")
        << QStringList{"--send-trickle", "2"}
        << QStringList{"--min-rate", "0", "--stall-timeout", "1"} << "capture-log"
        << "capture-failed"
        << "moved no byte in";
}

void tst_FleetRollout::stalledTransferFails()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, options);
    QFETCH(QString, command);
    QFETCH(QString, outcome);
    QFETCH(QString, detail);

    const QString big = write(QStringLiteral("fw-big.bin"), randomBytes(24 * 1024 * 1024));
    QVERIFY(!big.isEmpty());
    DeviceSimulator device;
    QVERIFY(device.start(faults));
    const QString target = command == QLatin1String("upgrade")
                               ? big
                               : QDir(m_dir.path()).filePath(QStringLiteral("stalled-log.txt"));
    QElapsedTimer clock;
    clock.start();
    const Run r = run(QStringList{"--json", "--device", label(device)} + options +
                      QStringList{command, target});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = r.resultFor(label(device));
    QCOMPARE(result.value("outcome").toString(), outcome);
    QVERIFY2(result.value("detail").toString().contains(detail),
             qPrintable(result.value("detail").toString()));
    QVERIFY(!device.receivedCommands().contains(QStringLiteral("FWSTATUS")));
}

void tst_FleetRollout::fleetOf64StopsWhereItShould_data()
{
    QTest::addColumn<QString>("faulty");
    QTest::addColumn<QString>("stopped");
    QTest::addColumn<int>("ok");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("says"); // %1: the first faulty device

    QTest::newRow("a canary fails") << "1,40"
                                    << "canary" << 1 << 1 << "canary %1 failed";
    QTest::newRow("the failure budget is spent")
        << "10,20,30,40,50"
        << "max-failures" << -1 << 3 << "3 devices failed (--max-failures 3)";
}

void tst_FleetRollout::fleetOf64StopsWhereItShould()
{
    QFETCH(QString, faulty);
    QFETCH(QString, stopped);
    QFETCH(int, ok);
    QFETCH(int, failed);
    QFETCH(QString, says);

    constexpr int devices = 64;
    DeviceSimulator fleet;
    QVERIFY(fleet.startDevices(devices, {"--fault-devices", faulty, "--refuse-upgrade"}));
    const QStringList names = labels(fleet);
    QList<int> faults;
    for (const QString &number : faulty.split(QLatin1Char(',')))
        faults << number.toInt();
    if (says.contains(QLatin1String("%1")))
        says = says.arg(names.at(faults.first()));
    QVERIFY(!write(QStringLiteral("fleet64.txt"),
                   "# line 7, all of it\n" + inventoryOf(fleet) + "\n# end\n")
                 .isEmpty());
    const QStringList args{"--canary", "2",       "--max-failures", "3",
                           "--jobs",   "4",       "--devices-from", "fleet64.txt",
                           "upgrade",  m_firmware};
    const Run r = run(QStringList{"--json"} + args);

    const int exitCode = stopped == QLatin1String("canary") ? 4 : 5;
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY(r.jsonOnly);
    QCOMPARE(r.results.size(), devices);
    int skipped = 0;
    int installed = 0;
    int refused = 0;
    int lastStarted = -1;
    for (int i = 0; i < devices; ++i) {
        const QJsonObject result = r.resultFor(names.at(i));
        const QString outcome = result.value("outcome").toString();
        if (outcome == QLatin1String("skipped")) {
            ++skipped;
            QVERIFY2(fleet.receivedCommands(i).isEmpty(), qPrintable(names.at(i)));
            QCOMPARE(result.value("detail").toString(), "not started: " + says);
            continue;
        }
        // Devices start in the inventory's order: none after a skipped one.
        QCOMPARE(skipped, 0);
        lastStarted = i;
        if (faults.contains(i)) {
            QCOMPARE(outcome, QStringLiteral("upgrade-refused"));
            ++refused;
        } else {
            QCOMPARE(outcome, QStringLiteral("installed"));
            QCOMPARE(fleet.receivedCommands(i).count(QStringLiteral("FWSTATUS")), 1);
            ++installed;
        }
    }
    QCOMPARE(refused, failed);
    if (ok >= 0)
        QCOMPARE(installed, ok);
    // Stopped at the third failure (the canary's: at once); running ones finished: at most
    // three more than the last failure had started.
    const int lastFault = faults.at(failed - 1);
    QVERIFY2(lastStarted >= lastFault && lastStarted <= lastFault + 3,
             qPrintable(QString::number(lastStarted)));
    QCOMPARE(skipped + installed + refused, devices);

    const QJsonObject summary = summaryOf(r);
    QCOMPARE(summary.value("devices").toInt(), devices);
    QCOMPARE(summary.value("ok").toInt(), installed);
    QCOMPARE(summary.value("failed").toInt(), failed);
    QCOMPARE(summary.value("skipped").toInt(), skipped);
    QCOMPARE(summary.value("stopped").toString(), stopped);

    // People read the same in the report's last line.
    const Run people = run(args);
    QCOMPARE(people.exitCode, exitCode);
    const QByteArray last = people.out.trimmed().split('\n').constLast();
    QVERIFY2(last.contains(QStringLiteral("succeeded; %1: ").arg(says).toUtf8()) &&
                 last.contains(QStringLiteral(" devices skipped (%1, exit status %2; ")
                                   .arg(summary.value("status").toString())
                                   .arg(exitCode)
                                   .toUtf8()),
             people.out.right(2000).constData());
}

QTEST_GUILESS_MAIN(tst_FleetRollout)
#include "tst_fleetrollout.moc"
