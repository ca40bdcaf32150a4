// zelkorctl's probe and the ways it reports: what a probe tells apart and what it sends, the
// quiet and verbose reports, JSON Lines without progress and with their schema, a capture
// written to stdout, and the shell completion. The tool runs as a process against the device
// simulator and the scripted in-process server, on loopback only.

#include "device/devicesession.h"
#include "device/rawframe.h"
#include "support/devicesimulator.h"
#include "support/scriptedftpserver.h"
#include "support/zelkorctlprocess.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ZelkorctlProcess;

namespace {

// A port with nothing behind it: taken from the system, then let go.
quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QString at(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The most memory a running process has held so far (its peak resident set); -1 when unknown.
qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// Whether a process's resident set says how much it holds: under AddressSanitizer its own
// bookkeeping (shadow memory, freed blocks held back) outweighs what the tool keeps.
#ifdef __SANITIZE_ADDRESS__
constexpr bool residentSetMeasuresTheTool = false;
#else
constexpr bool residentSetMeasuresTheTool = true;
#endif

// Waits up to `msecs` for `fd` to have something to read (or its end).
bool readable(int fd, int msecs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, msecs) == 1;
}

} // namespace

class tst_CtlOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void probeOutcomes_data();
    void probeOutcomes();
    void probeWaitsEnd_data();
    void probeWaitsEnd();

    void quietAndVerbose_data();
    void quietAndVerbose();
    void jsonLines_data();
    void jsonLines();

    void captureToStdout_data();
    void captureToStdout();
    void captureToStdoutRefused_data();
    void captureToStdoutRefused();
    // Written in chunks as the reader takes them, never whole in memory.
    void largeLogToStdout_data();
    void largeLogToStdout();

    void bashCompletion();

private:
    // Runs the tool to its end while this test's event loop runs, so an in-process server can
    // answer it; stdout goes to `stdoutFile` when one is given.
    Run runLive(const QStringList &args, const QString &stdoutFile = QString());

    QTemporaryDir m_dir;
    // Where ZELKOR_DEVICE points: a run that ignored its --device would reach it, and a test
    // sees that.
    DeviceSimulator m_guard;
};

void tst_CtlOutput::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(QStringLiteral(ZELKORCTL_PROGRAM)).isExecutable());
    QVERIFY(m_guard.start());
}

Run tst_CtlOutput::runLive(const QStringList &args, const QString &stdoutFile)
{
    return ZelkorctlProcess::run(args, m_dir.path(), label(m_guard), QByteArray(), stdoutFile);
}

// ---- probe ----------------------------------------------------------------------------------

void tst_CtlOutput::probeOutcomes_data()
{
    QTest::addColumn<QString>("device"); // simulator, refusing simulator, closed port, scripted
    QTest::addColumn<QList<QByteArray>>("greeting"); // the scripted server's
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("reply");
    QTest::addColumn<QString>("advice"); // in the detail
    QTest::addColumn<QStringList>("received");

    // The simulator's log masks the password too.
    const QStringList login{"USER anonymous", "PASS ******", "QUIT"};
    QTest::newRow("reachable") << "simulator" << QList<QByteArray>() << "reachable" << 0
                               << "greeted" << login;
    QTest::newRow("login refused")
        << "refusing" << QList<QByteArray>() << "login-refused" << 530 << "another client" << login;
    // The loopback broadcast address: the kernel refuses a TCP connection to it as unreachable
    // before anything is sent, and it never leaves the loopback interface.
    QTest::newRow("no route") << "broadcast" << QList<QByteArray>() << "no-route" << 0
                              << "check the cable and the address" << QStringList();
    QTest::newRow("nothing listening") << "closed" << QList<QByteArray>() << "nothing-listening"
                                       << 0 << "service mode" << QStringList();
    QTest::newRow("421 greeting") << "scripted" << QList<QByteArray>{"421 Too busy\r\n"}
                                  << "no-greeting" << 421 << "try again later" << QStringList();
    QTest::newRow("hung up before greeting") << "scripted" << QList<QByteArray>{""} << "no-greeting"
                                             << 0 << "check the port" << QStringList();
}

void tst_CtlOutput::probeOutcomes()
{
    QFETCH(QString, device);
    QFETCH(QList<QByteArray>, greeting);
    QFETCH(QString, outcome);
    QFETCH(int, reply);
    QFETCH(QString, advice);
    QFETCH(QStringList, received);

    DeviceSimulator simulator;
    ScriptedFtpServer scripted;
    QString name;
    if (device == QLatin1String("scripted")) {
        scripted.greeting = greeting;
        scripted.closeAfterGreeting = true;
        QVERIFY(scripted.listen());
        name = at(scripted.port());
    } else if (device == QLatin1String("closed")) {
        name = at(closedPort());
    } else if (device == QLatin1String("broadcast")) {
        name = QStringLiteral("127.255.255.255:%1").arg(closedPort());
    } else {
        QVERIFY(simulator.start(device == QLatin1String("refusing") ? QStringList{"--refuse-login"}
                                                                    : QStringList()));
        name = label(simulator);
    }

    const Run r = runLive({"--json", "-d", name, "probe"});
    const bool ok = outcome == QLatin1String("reachable");
    QCOMPARE(r.exitCode, ok ? 0 : 1);
    QVERIFY2(r.jsonOnly, r.out.constData());
    QCOMPARE(r.results.size(), 1);
    const QJsonObject result = r.resultFor(name);
    QCOMPARE(result.value("command").toString(), QStringLiteral("probe"));
    QCOMPARE(result.value("outcome").toString(), outcome);
    QCOMPARE(result.value("ok").toBool(), ok);
    QCOMPARE(result.value("reply").toInt(), reply);
    const QString detail = result.value("detail").toString();
    QVERIFY2(detail.contains(advice), qPrintable(detail));
    QVERIFY2(!result.contains("file") && !result.contains("firmware"), r.out.constData());
    // A probe logs in and leaves, nothing else: no transfer, no device command.
    if (device == QLatin1String("scripted"))
        QCOMPARE(scripted.commands(), QList<QByteArray>());
    else if (simulator.isRunning())
        QCOMPARE(simulator.receivedCommands(), received);
    QCOMPARE(m_guard.receivedCommands(), QStringList());
}

// The waits a probe ends by its connect timeout: the tool's default is a minute, so the session
// is driven here with a short one.
void tst_CtlOutput::probeWaitsEnd_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<DeviceSession::Failure>("failure");
    QTest::addColumn<QString>("advice");
    QTest::addColumn<QList<QByteArray>>("received");

    // A listener whose one-place queue is taken: the kernel drops further connection requests
    // unanswered, as a firewall would.
    QTest::newRow("connection unanswered")
        << "full backlog" << DeviceSession::Failure::TimedOut << "did not answer the connection"
        << QList<QByteArray>();
    QTest::newRow("connected, never greets") << "silent" << DeviceSession::Failure::NoGreeting
                                             << "sent no greeting" << QList<QByteArray>();
    QTest::newRow("greets, never answers the login")
        << "mute after greeting" << DeviceSession::Failure::TimedOut << "did not answer the login"
        << QList<QByteArray>{"USER anonymous"};
}

void tst_CtlOutput::probeWaitsEnd()
{
    QFETCH(QString, device);
    QFETCH(DeviceSession::Failure, failure);
    QFETCH(QString, advice);
    QFETCH(QList<QByteArray>, received);

    ScriptedFtpServer server;
    if (device == QLatin1String("silent"))
        server.greeting.clear();
    server.handlers.insert("USER", [](const QByteArray &) {});
    QVERIFY(server.listen());

    DeviceEndpoint endpoint;
    endpoint.host = QStringLiteral("127.0.0.1");
    endpoint.port = server.port();

    int listener = -1;
    const auto closeListener = qScopeGuard([&] {
        if (listener >= 0)
            ::close(listener);
    });
    QTcpSocket filler;
    if (device == QLatin1String("full backlog")) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        endpoint.port = ntohs(address.sin_port);
        filler.connectToHost(QHostAddress::LocalHost, endpoint.port);
        QVERIFY(filler.waitForConnected(5000));
    }

    DeviceSession session(endpoint);
    session.setConnectTimeout(700);
    QSignalSpy finished(&session, &DeviceSession::finished);
    session.startProbe();
    QVERIFY(finished.wait(10000));
    QCOMPARE(session.failure(), failure);
    QVERIFY2(session.failureMessage().contains(advice), qPrintable(session.failureMessage()));
    QVERIFY(!session.succeeded());
    QCOMPARE(server.commands(), received);
}

// ---- reports --------------------------------------------------------------------------------

void tst_CtlOutput::quietAndVerbose_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("header");   // the first line and each device's line on stdout
    QTest::addColumn<bool>("dialogue"); // on stderr

    QTest::newRow("plain") << QStringList() << true << false;
    QTest::newRow("-q") << QStringList{"-q"} << false << false;
    QTest::newRow("--quiet --verbose") << QStringList{"--quiet", "--verbose"} << false << true;
    QTest::newRow("--verbose") << QStringList{"--verbose"} << true << true;
}

void tst_CtlOutput::quietAndVerbose()
{
    QFETCH(QStringList, options);
    QFETCH(bool, header);
    QFETCH(bool, dialogue);

    // A greeting that would retitle the terminal and reorder the line after it.
    ScriptedFtpServer device;
    device.greeting = {"220 \x1b]2;pwned\x07 ready \xe2\x80\xae\r\n"};
    QVERIFY(device.listen());
    const QString name = at(device.port());

    const Run r = runLive(options + QStringList{"-d", name, "probe"});
    QCOMPARE(r.exitCode, 0);
    const QString out = QString::fromLocal8Bit(r.out);
    const QString err = QString::fromLocal8Bit(r.err);
    QCOMPARE(out.startsWith(QLatin1String("probe on 1 device")), header);
    QCOMPARE(out.contains(name + QLatin1String(": reachable after")), header);
    QVERIFY2(out.contains(QRegularExpression(QStringLiteral("(^|\n)DEVICE +OUTCOME"))),
             r.out.constData());
    QVERIFY2(out.contains(QLatin1String("1 of 1 succeeded")), r.out.constData());

    // One line per command and per reply, in order, the device named first; the password
    // masked; the device's words escaped.
    const QStringList expected{
        name + " <- 220 \\x1b]2;pwned\\x07 ready \\u202e",
        name + " -> USER anonymous",
        name + " <- 331 Password please",
        name + " -> PASS ****",
        name + " <- 230 Logged in",
        name + " -> QUIT",
    };
    if (!dialogue) {
        QCOMPARE(err, QString());
        return;
    }
    QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= expected.size(), r.err.constData());
    // The answer to QUIT may be lost with the connection.
    QCOMPARE(lines.mid(0, expected.size()), expected);
    QVERIFY2(!r.err.contains('\x1b') && !r.err.contains("\xe2\x80\xae"), r.err.constData());
    QVERIFY2(!r.err.contains("anonymous@"), r.err.constData());
    QVERIFY(!r.out.contains("USER"));
}

void tst_CtlOutput::jsonLines_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("progress");

    QTest::newRow("progress") << QStringList() << true;
    QTest::newRow("--no-progress") << QStringList{"--no-progress"} << false;
}

void tst_CtlOutput::jsonLines()
{
    QFETCH(QStringList, options);
    QFETCH(bool, progress);

    // A log slow enough for several progress events.
    DeviceSimulator device;
    QVERIFY(device.start({"--huge-log", "600000", "--rate", "500000"}));

    const Run r = runLive(QStringList{"--json", "-j", "1", "-d", label(device)} + options +
                          QStringList{"capture-log", m_dir.filePath(QStringLiteral("log.txt"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.jsonOnly, r.out.constData());
    QCOMPARE(r.results.size(), 1);
    int progressLines = 0;
    for (const QJsonObject &line : r.lines)
        if (line.value("event").toString() == QLatin1String("progress"))
            ++progressLines;
    QVERIFY2((progressLines > 1) == progress, r.out.constData());
    if (!progress)
        QCOMPARE(progressLines, 0);
    // Every line names its layout right after its event.
    const QRegularExpression schema(QStringLiteral("^\\{\"event\":\"[a-z]+\",\"schema\":1,"));
    for (const QByteArray &line : r.out.split('\n'))
        if (!line.isEmpty())
            QVERIFY2(schema.match(QString::fromUtf8(line)).hasMatch(), line.constData());
}

// ---- capture to stdout ----------------------------------------------------------------------

void tst_CtlOutput::captureToStdout_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("full"); // stdout is /dev/full

    QTest::newRow("capture-image") << "capture-image" << false;
    QTest::newRow("capture-log") << "capture-log" << false;
    QTest::newRow("capture-image to /dev/full") << "capture-image" << true;
    QTest::newRow("capture-log to /dev/full") << "capture-log" << true;
}

void tst_CtlOutput::captureToStdout()
{
    QFETCH(QString, command);
    QFETCH(bool, full);

    DeviceSimulator device;
    QVERIFY(device.start());
    const Run r = runLive({"-d", label(device), command, "-"},
                          full ? QStringLiteral("/dev/full") : QString());
    const QString err = QString::fromLocal8Bit(r.err);
    if (full) {
        // The file never reached its reader: said, exit status 3.
        QCOMPARE(r.exitCode, 3);
        QVERIFY2(err.contains(QLatin1String("could not be written")), r.err.constData());
        QVERIFY2(err.contains(QLatin1String("No space left on device")), r.err.constData());
        return;
    }
    QCOMPARE(r.exitCode, 0);
    // The report goes to stderr, the file alone to stdout.
    QVERIFY2(err.contains(label(device) + QLatin1String(": saved after")), r.err.constData());
    QVERIFY2(err.contains(QLatin1String("1 of 1 succeeded")), r.err.constData());
    if (command == QLatin1String("capture-log")) {
        QCOMPARE(r.out, device.logBytes());
        return;
    }
    QVERIFY(r.out.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = QImage::fromData(r.out, "PNG");
    QCOMPARE(image.convertToFormat(QImage::Format_RGB888),
             RawFrame::toImage(device.frameBytes()).convertToFormat(QImage::Format_RGB888));
}

void tst_CtlOutput::captureToStdoutRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    const QString first = at(closedPort());
    const QString second = at(closedPort() + 1);
    QTest::newRow("two devices") << QStringList{"-d", first, "-d", second, "capture-log", "-"}
                                 << "one device";
    QTest::newRow("--json") << QStringList{"--json", "capture-image", "-"} << "--json";
    QTest::newRow("stdout a terminal") << QStringList{"capture-log", "-"} << "terminal";
    QTest::newRow("probe with an argument") << QStringList{"probe", "-"} << "probe takes none";
}

void tst_CtlOutput::captureToStdoutRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);

    if (message == QLatin1String("terminal")) {
        // stdout a terminal: script(1) gives the tool one of its own.
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("script is not installed");
        QStringList quoted;
        for (const QString &arg : std::as_const(args))
            quoted << QLatin1Char('\'') + arg + QLatin1Char('\'');
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
        process.setProcessEnvironment(env);
        process.start(script, {"-q", "-e", "-c",
                               QStringLiteral("timeout 30 '" ZELKORCTL_PROGRAM "' ") +
                                   quoted.join(QLatin1Char(' ')),
                               "/dev/null"});
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(40000));
        const QByteArray output = process.readAll();
        QCOMPARE(process.exitCode(), 2);
        QVERIFY2(output.contains("stdout is a terminal"), output.constData());
        QCOMPARE(m_guard.receivedCommands(), QStringList());
        return;
    }
    const Run r = runLive(args);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(message), r.err.constData());
    QCOMPARE(m_guard.receivedCommands(), QStringList());
}

void tst_CtlOutput::largeLogToStdout_data()
{
    QTest::addColumn<bool>("interrupt"); // SIGTERM once the first bytes are out, read no more

    QTest::newRow("read whole") << false;
    QTest::newRow("interrupted, unread") << true;
}

void tst_CtlOutput::largeLogToStdout()
{
    QFETCH(bool, interrupt);

    // A log far larger than the tool itself, to stdout through a pipe nobody reads yet: once
    // its first bytes are there, a tool that read the log whole before writing it holds all of
    // it; one that writes it in chunks holds a chunk, and goes on holding no more.
    constexpr qint64 logSize = 96 * 1024 * 1024;
    DeviceSimulator device;
    QVERIFY(device.start({"--huge-log", QString::number(logSize)}));
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    const auto closePipe = qScopeGuard([&] {
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    });
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), label(m_guard));
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([fd = fds[1]] { ::dup2(fd, STDOUT_FILENO); });
    process.start(QStringLiteral(ZELKORCTL_PROGRAM), {"-d", label(device), "capture-log", "-"});
    const auto stop = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    QVERIFY(process.waitForStarted());
    ::close(fds[1]);
    fds[1] = -1;

    QVERIFY2(readable(fds[0], 60000), "nothing reached stdout");
    qint64 peak = peakResidentBytes(process.processId());
    QVERIFY(peak > 0);
    qDebug("peak resident set with the first bytes out: %lld bytes", peak);

    if (interrupt) {
        // The reader is gone for good: Ctrl+C ends the tool now, and the report says how far
        // the log got.
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(5000));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(process.exitCode(), 130);
        QVERIFY2(err.contains(label(device) + QLatin1String(": interrupted after")),
                 qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("of %1 bytes to stdout").arg(logSize)),
                 qPrintable(err));
        QVERIFY2(err.contains(QLatin1String("the output could not be written")), qPrintable(err));
    } else {
        // Every byte in its place: the simulator's log, then its filler line over and over.
        const QByteArray head = device.logBytes();
        const QByteArray fillers =
            QByteArrayLiteral("[  999.999] app: still talking\r\n").repeated(2048);
        QCryptographicHash expected(QCryptographicHash::Sha256);
        expected.addData(head);
        for (qint64 left = logSize - head.size(); left > 0; left -= fillers.size())
            expected.addData(QByteArrayView(fillers).first(std::min<qint64>(left, fillers.size())));
        QCryptographicHash sent(QCryptographicHash::Sha256);

        QByteArray chunk(1 << 16, Qt::Uninitialized);
        qint64 received = 0;
        for (;;) {
            QVERIFY2(readable(fds[0], 60000), "stdout stopped");
            const ssize_t n = ::read(fds[0], chunk.data(), size_t(chunk.size()));
            QVERIFY(n >= 0);
            if (n == 0)
                break;
            sent.addData(QByteArrayView(chunk).first(n));
            received += n;
            if (received % (8 * 1024 * 1024) < n)
                peak = std::max(peak, peakResidentBytes(process.processId()));
        }
        QCOMPARE(received, logSize);
        QCOMPARE(sent.result().toHex(), expected.result().toHex());
        QVERIFY(process.waitForFinished(30000));
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(err.contains(QStringLiteral("%1 bytes to stdout").arg(logSize).toLatin1()),
                 err.constData());
    }
    if (residentSetMeasuresTheTool)
        QVERIFY2(peak < logSize / 2, qPrintable(QStringLiteral("peak %1 bytes").arg(peak)));
}

// ---- completion -----------------------------------------------------------------------------

void tst_CtlOutput::bashCompletion()
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        QSKIP("bash is not installed");
    const QString script = QStringLiteral(ZELKOR_SOURCE_DIR "/packaging/zelkorctl.bash-completion");
    QVERIFY(QFile::exists(script));
    // What bash would offer after each line, read with the completion loaded alone.
    const auto offered = [&](const QString &line) {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(bash,
                      {"--norc", "--noprofile", "-c",
                       QStringLiteral("source \"$1\" && complete -p zelkorctl >/dev/null && "
                                      "COMP_LINE=\"$2\" && read -ra COMP_WORDS <<< \"$2\" && "
                                      "[[ $2 == *' ' ]] && COMP_WORDS+=('') ; "
                                      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _zelkorctl && "
                                      "printf '%s\\n' \"${COMPREPLY[@]}\""),
                       "bash", script, line});
        if (!process.waitForFinished(10000))
            process.kill();
        return QString::fromLocal8Bit(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    QCOMPARE(offered(QStringLiteral("zelkorctl --dev")),
             (QStringList{"--device", "--devices-from"}));
    QCOMPARE(offered(QStringLiteral("zelkorctl -q pr")), QStringList{"probe"});
    // The options of the whole command line, those of the fleet runs included.
    const QStringList options = offered(QStringLiteral("zelkorctl --"));
    for (const char *option :
         {"--device", "--devices-from", "--jobs", "--json", "--quiet", "--verbose", "--no-progress",
          "--verdict-timeout", "--min-rate", "--stall-timeout", "--connect-timeout", "--canary",
          "--max-failures", "--retries", "--sha256", "--skip-installed", "--help", "--version"})
        QVERIFY2(options.contains(QLatin1String(option)), option);
    // Files where a file goes.
    QVERIFY(!writeFile(m_dir.path(), QStringLiteral("receipts-old.jsonl"), "{}\n").isEmpty());
    QCOMPARE(offered(QStringLiteral("zelkorctl --skip-installed receipts-")),
             QStringList{"receipts-old.jsonl"});
    QCOMPARE(offered(QStringLiteral("zelkorctl upgrade receipts-")),
             QStringList{"receipts-old.jsonl"});
    QCOMPARE(offered(QStringLiteral("zelkorctl --jobs ")), QStringList());

    // Bash splits "--option=value" at '=' into three words: "--option" "=" "value". The
    // completion goes on after them as after "--option value".
    const auto offeredAfter = [&](const QStringList &words) {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(
            bash, QStringList{"--norc", "--noprofile", "-c",
                              QStringLiteral("source \"$1\" && shift && COMP_WORDS=(\"$@\") && "
                                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                                             "_zelkorctl && printf '%s\\n' \"${COMPREPLY[@]}\""),
                              "bash", script} +
                      words);
        if (!process.waitForFinished(10000))
            process.kill();
        return QString::fromLocal8Bit(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    QCOMPARE(offeredAfter({"zelkorctl", "--jobs", "=", "4", "pr"}), QStringList{"probe"});
    QCOMPARE(offeredAfter({"zelkorctl", "--retry-delay", "=", "0.5", "--jobs", "=", "4", "upgrade",
                           "receipts-"}),
             QStringList{"receipts-old.jsonl"});
    QCOMPARE(offeredAfter({"zelkorctl", "--skip-installed", "=", "receipts-"}),
             QStringList{"receipts-old.jsonl"});
    QCOMPARE(offeredAfter({"zelkorctl", "--jobs", "=", ""}), QStringList());
    for (const char *option : {"--retry-delay", "--skip-installed-max-age"})
        QVERIFY2(options.contains(QLatin1String(option)), option);
}

QTEST_MAIN(tst_CtlOutput)
#include "tst_ctloutput.moc"
