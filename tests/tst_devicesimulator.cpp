// The device simulator stands in for the Zelkor in the client and window tests, so what it serves
// and how its faults behave is checked here from outside, with curl and a bare socket.

#include "support/devicesimulator.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct CurlRun
{
    int exitCode = -1;
    QByteArray body;
    QStringList trace; // curl -v lines: "> COMMAND" sent, "< nnn text" received
};

CurlRun runCurl(const QStringList &args)
{
    QProcess curl;
    curl.start(QStringLiteral(ZELKOR_CURL),
               QStringList{QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-v"),
                           QStringLiteral("--max-time"), QStringLiteral("20")} +
                   args);
    CurlRun run;
    if (!curl.waitForFinished(30000)) {
        curl.kill();
        curl.waitForFinished();
        return run;
    }
    run.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
    run.body = curl.readAllStandardOutput();
    run.trace = QString::fromUtf8(curl.readAllStandardError()).split(QLatin1Char('\n'));
    for (QString &line : run.trace)
        line = line.trimmed();
    return run;
}

// Final reply codes the server sent after `verb` (until the next command curl sent).
QList<int> repliesTo(const CurlRun &run, const QString &verb)
{
    static const QRegularExpression finalLine(QStringLiteral("^< ([1-5][0-9][0-9])( |$)"));
    QList<int> codes;
    bool inside = false;
    for (const QString &line : run.trace) {
        if (line.startsWith(QLatin1String("> "))) {
            const QString sent = line.mid(2);
            inside = sent == verb || sent.startsWith(verb + QLatin1Char(' '));
            continue;
        }
        const QRegularExpressionMatch m = finalLine.match(line);
        if (inside && m.hasMatch())
            codes << m.captured(1).toInt();
    }
    return codes;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xFF);
    QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
        return QString();
    return path;
}

} // namespace

class TestDeviceSimulator : public QObject
{
    Q_OBJECT

private slots:
    void frame_isOneFrameInDeviceByteOrder_data();
    void frame_isOneFrameInDeviceByteOrder();
    void frame_greyRampBelowBars();
    void log_mixesCrlfAndLf();
    void verdict_data();
    void verdict();
    void commandLog_recordsCommandsAndMasksPassword();
    void noVerdict_fwstatusNeverAnswered();
    void dropAfter_cutsUploadAndControlLink();
    void faults_data();
    void faults();
    void manyDevices_ownPortsFoldersAndFaults();

private:
    QTemporaryDir m_work;
};

void TestDeviceSimulator::frame_isOneFrameInDeviceByteOrder_data()
{
    QTest::addColumn<int>("bar");
    QTest::addColumn<QByteArray>("firstTwoBytes");

    // Red sits in the low bits of a little-endian word: a red pixel is 1F 00, a blue one 00 F8.
    QTest::newRow("white") << 0 << QByteArray("\xFF\xFF", 2);
    QTest::newRow("yellow") << 1 << QByteArray("\xFF\x07", 2);
    QTest::newRow("cyan") << 2 << QByteArray("\xE0\xFF", 2);
    QTest::newRow("green") << 3 << QByteArray("\xE0\x07", 2);
    QTest::newRow("magenta") << 4 << QByteArray("\x1F\xF8", 2);
    QTest::newRow("red") << 5 << QByteArray("\x1F\x00", 2);
    QTest::newRow("blue") << 6 << QByteArray("\x00\xF8", 2);
    QTest::newRow("black") << 7 << QByteArray("\x00\x00", 2);
}

void TestDeviceSimulator::frame_isOneFrameInDeviceByteOrder()
{
    QFETCH(int, bar);
    QFETCH(QByteArray, firstTwoBytes);

    DeviceSimulator sim;
    QVERIFY(sim.start());
    const CurlRun run = runCurl({sim.url(QStringLiteral("zelkor_image.raw"))});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.body.size(), DeviceSimulator::FrameSize);
    QCOMPARE(run.body, sim.frameBytes());

    // Each bar is 40 columns wide and fills the top 160 rows evenly.
    const int barWidth = DeviceSimulator::FrameWidth / 8;
    QCOMPARE(run.body.mid(bar * barWidth * 2, 2), firstTwoBytes);
    const quint16 colour = DeviceSimulator::framePixel(run.body, bar * barWidth, 0);
    for (int y = 0; y < 160; ++y) {
        for (int x = bar * barWidth; x < (bar + 1) * barWidth; ++x) {
            if (DeviceSimulator::framePixel(run.body, x, y) != colour)
                QFAIL(qPrintable(QStringLiteral("bar not even at %1,%2").arg(x).arg(y)));
        }
    }
}

void TestDeviceSimulator::frame_greyRampBelowBars()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frame.raw"));
    QProcess writer;
    writer.start(DeviceSimulator::pythonPath(),
                 {DeviceSimulator::scriptPath(), QStringLiteral("--write-frame"), path});
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray frame = file.readAll();
    QCOMPARE(frame.size(), DeviceSimulator::FrameSize);

    // Black on the left to white on the right, grey (red = blue, green twice as fine) throughout.
    const int lastRow = DeviceSimulator::FrameHeight - 1;
    QCOMPARE(DeviceSimulator::framePixel(frame, 0, lastRow), DeviceSimulator::deviceWord(0, 0, 0));
    QCOMPARE(DeviceSimulator::framePixel(frame, DeviceSimulator::FrameWidth - 1, lastRow),
             DeviceSimulator::deviceWord(31, 63, 31));
    int previousGreen = -1;
    for (int x = 0; x < DeviceSimulator::FrameWidth; ++x) {
        const quint16 w = DeviceSimulator::framePixel(frame, x, 200);
        const int red = w & 0x1F, green = (w >> 5) & 0x3F, blue = w >> 11;
        QCOMPARE(red, blue);
        QVERIFY(green == 2 * red || green == 2 * red + 1);
        QVERIFY(green >= previousGreen);
        QCOMPARE(DeviceSimulator::framePixel(frame, x, 160), w);
        previousGreen = green;
    }
}

void TestDeviceSimulator::log_mixesCrlfAndLf()
{
    DeviceSimulator sim;
    QVERIFY(sim.start());
    const CurlRun run = runCurl({sim.url(QStringLiteral("zelkor_log.txt"))});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.body, sim.logBytes());

    const int crlf = run.body.count("\r\n");
    const int lf = run.body.count('\n');
    QVERIFY2(crlf > 0, "no CRLF line ends");
    QVERIFY2(lf > crlf, "no bare LF line ends");
    QVERIFY(run.body.endsWith('\n'));
}

void TestDeviceSimulator::verdict_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("requestUpgrade");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("expected");

    QTest::newRow("upgrade then upload: done") << QStringList() << true << true << 214;
    QTest::newRow("bad image: failed") << QStringList{"--bad-image"} << true << true << 213;
    QTest::newRow("no upload yet: failed") << QStringList() << true << false << 213;
    QTest::newRow("upload without PCFWUPGD: failed") << QStringList() << false << true << 213;
}

void TestDeviceSimulator::verdict()
{
    QFETCH(QStringList, options);
    QFETCH(bool, requestUpgrade);
    QFETCH(bool, upload);
    QFETCH(int, expected);

    DeviceSimulator sim;
    QVERIFY(sim.start(options));
    const QString firmware = writeFile(m_work, QStringLiteral("fw.bin"), 300000);
    QVERIFY(!firmware.isEmpty());

    // One connection, as the window's: the quotes run before (or, with "-", after) the transfer.
    QStringList args;
    if (requestUpgrade)
        args << QStringLiteral("-Q") << QStringLiteral("PCFWUPGD");
    if (upload)
        args << QStringLiteral("-T") << firmware << QStringLiteral("-Q")
             << QStringLiteral("-FWSTATUS") << sim.url(QStringLiteral("fw.bin"));
    else
        args << QStringLiteral("-Q") << QStringLiteral("FWSTATUS") << QStringLiteral("-l")
             << sim.url();
    const CurlRun run = runCurl(args);

    QCOMPARE(run.exitCode, 0);
    if (requestUpgrade)
        QCOMPARE(repliesTo(run, QStringLiteral("PCFWUPGD")), QList<int>{200});
    QCOMPARE(repliesTo(run, QStringLiteral("FWSTATUS")), QList<int>{expected});
    if (upload) {
        QFile original(firmware);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(sim.fileBytes(QStringLiteral("fw.bin")), original.readAll());
    }
}

void TestDeviceSimulator::commandLog_recordsCommandsAndMasksPassword()
{
    DeviceSimulator sim;
    QVERIFY(sim.start());
    const CurlRun run = runCurl(
        {QStringLiteral("-Q"), QStringLiteral("PCFWUPGD"),
         QStringLiteral("ftp://anonymous:s3cret@127.0.0.1:%1/zelkor_log.txt").arg(sim.port())});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sim.waitForCommand(QStringLiteral("QUIT")));

    const QStringList commands = sim.receivedCommands();
    QCOMPARE(commands.value(0), QStringLiteral("USER anonymous"));
    QCOMPARE(commands.value(1), QStringLiteral("PASS ******"));
    QVERIFY(!commands.join(QLatin1Char('\n')).contains(QLatin1String("s3cret")));
    const qsizetype upgrade = commands.indexOf(QStringLiteral("PCFWUPGD"));
    const qsizetype retr = commands.indexOf(QStringLiteral("RETR zelkor_log.txt"));
    QVERIFY(upgrade > 1);
    QVERIFY(retr > upgrade);
}

void TestDeviceSimulator::noVerdict_fwstatusNeverAnswered()
{
    DeviceSimulator sim;
    QVERIFY(sim.start({QStringLiteral("--no-verdict")}));

    // NOOP is sent right behind FWSTATUS: its reply proves the server went past FWSTATUS without
    // answering it, with no need to wait for something not to happen.
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { received += socket.readAll(); });
    socket.connectToHost(sim.host(), sim.port());
    QVERIFY(socket.waitForConnected(10000));
    socket.write("USER anonymous\r\nPASS guest@\r\nFWSTATUS\r\nNOOP\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("\r\n200 "), 10000);

    QStringList codes;
    for (const QByteArray &line : received.split('\n')) {
        if (line.size() >= 4 && line.at(3) == ' ')
            codes << QString::fromLatin1(line.left(3));
    }
    QCOMPARE(codes, (QStringList{"220", "331", "230", "200"}));
    QVERIFY(sim.receivedCommands().contains(QStringLiteral("FWSTATUS")));
}

void TestDeviceSimulator::dropAfter_cutsUploadAndControlLink()
{
    DeviceSimulator sim;
    QVERIFY(sim.start({QStringLiteral("--drop-after"), QStringLiteral("100000")}));
    const QString firmware = writeFile(m_work, QStringLiteral("big.bin"), 1 << 20);
    QVERIFY(!firmware.isEmpty());

    const CurlRun run = runCurl({QStringLiteral("-Q"), QStringLiteral("PCFWUPGD"),
                                 QStringLiteral("-T"), firmware, QStringLiteral("-Q"),
                                 QStringLiteral("-FWSTATUS"), sim.url(QStringLiteral("big.bin"))});

    QVERIFY(run.exitCode != 0);
    // The link went without a final reply: only the preliminary 1xx answered STOR, and FWSTATUS
    // never got through.
    const QList<int> storReplies = repliesTo(run, QStringLiteral("STOR"));
    QCOMPARE(storReplies.size(), 1);
    QVERIFY(storReplies.first() < 200);
    QVERIFY(!sim.receivedCommands().contains(QStringLiteral("FWSTATUS")));
    QCOMPARE(sim.fileBytes(QStringLiteral("big.bin")).size(), 100000);
    QVERIFY(sim.isRunning());
}

void TestDeviceSimulator::faults_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("request");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("reply");
    QTest::addColumn<int>("bodySize"); // -1: the request fails

    const QString frame = QStringLiteral("zelkor_image.raw");
    const QString log = QStringLiteral("zelkor_log.txt");
    QTest::newRow("refuse login") << QStringList{"--refuse-login"} << QStringList{log} << "PASS"
                                  << 530 << -1;
    QTest::newRow("refuse upgrade")
        << QStringList{"--refuse-upgrade"} << QStringList{"-Q", "PCFWUPGD", log} << "PCFWUPGD"
        << 550 << -1;
    // Without SIZE first, so the refusal comes from RETR as the client sees it.
    QTest::newRow("no frame") << QStringList{"--no-frame"}
                              << QStringList{"--ignore-content-length", frame} << "RETR" << 550
                              << -1;
    QTest::newRow("short frame") << QStringList{"--short-frame"} << QStringList{frame} << "RETR"
                                 << 226 << DeviceSimulator::ShortFrameSize;
    QTest::newRow("refuse log") << QStringList{"--refuse-log"} << QStringList{log} << "RETR" << 550
                                << -1;
    QTest::newRow("refuse log keeps frame") << QStringList{"--refuse-log"} << QStringList{frame}
                                            << "RETR" << 226 << DeviceSimulator::FrameSize;
}

void TestDeviceSimulator::faults()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, request);
    QFETCH(QString, verb);
    QFETCH(int, reply);
    QFETCH(int, bodySize);

    DeviceSimulator sim;
    QVERIFY(sim.start(options));
    // The last word of the request is the remote file name.
    request.last() = sim.url(request.last());
    const CurlRun run = runCurl(request);

    const QList<int> replies = repliesTo(run, verb);
    QVERIFY2(!replies.isEmpty(), qPrintable(run.trace.join(QLatin1Char('\n'))));
    QCOMPARE(replies.last(), reply);
    if (bodySize < 0) {
        QVERIFY(run.exitCode != 0);
    } else {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.body.size(), bodySize);
    }
}

void TestDeviceSimulator::manyDevices_ownPortsFoldersAndFaults()
{
    // One process, three devices; only device 1 refuses the upgrade.
    DeviceSimulator sim;
    QVERIFY(sim.startDevices(3, {QStringLiteral("--fault-devices"), QStringLiteral("1"),
                                 QStringLiteral("--refuse-upgrade")}));
    const QList<quint16> ports = sim.ports();
    QCOMPARE(ports.size(), 3);
    QCOMPARE(QSet<quint16>(ports.cbegin(), ports.cend()).size(), 3);

    for (int device = 0; device < 3; ++device) {
        const QString name = QStringLiteral("fw-%1.bin").arg(device);
        const QString firmware = writeFile(m_work, name, 200000 + device);
        QVERIFY(!firmware.isEmpty());
        const CurlRun run =
            runCurl({QStringLiteral("-Q"), QStringLiteral("PCFWUPGD"), QStringLiteral("-T"),
                     firmware, QStringLiteral("-Q"), QStringLiteral("-FWSTATUS"),
                     QStringLiteral("ftp://127.0.0.1:%1/%2").arg(ports.at(device)).arg(name)});
        const bool faulty = device == 1;
        QCOMPARE(repliesTo(run, QStringLiteral("PCFWUPGD")), QList<int>{faulty ? 550 : 200});
        QCOMPARE(run.exitCode == 0, !faulty);
        if (!faulty)
            QCOMPARE(repliesTo(run, QStringLiteral("FWSTATUS")), QList<int>{214});
        QFile original(firmware);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(sim.deviceFileBytes(device, name), faulty ? QByteArray() : original.readAll());
    }

    // Each device serves its own files from its own folder and logs under its own port.
    for (int device = 0; device < 3; ++device) {
        QCOMPARE(sim.deviceFileBytes(device, QStringLiteral("zelkor_image.raw")).size(),
                 DeviceSimulator::FrameSize);
        const QStringList commands = sim.receivedCommands(device);
        QCOMPARE(commands.value(0), QStringLiteral("USER anonymous"));
        QCOMPARE(commands.contains(QStringLiteral("STOR fw-%1.bin").arg(device)), device != 1);
        for (int other = 0; other < 3; ++other) {
            if (other != device)
                QVERIFY(!commands.contains(QStringLiteral("STOR fw-%1.bin").arg(other)));
        }
    }
    QVERIFY(sim.deviceFileBytes(2, QStringLiteral("fw-0.bin")).isEmpty());
    QCOMPARE(sim.receivedCommands().size(), sim.receivedCommands(0).size() +
                                                sim.receivedCommands(1).size() +
                                                sim.receivedCommands(2).size());
}

QTEST_GUILESS_MAIN(TestDeviceSimulator)
#include "tst_devicesimulator.moc"
