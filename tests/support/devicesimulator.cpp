/*
 * Runs the Python device simulator for a test, either as a child process or through a launcher
 * reached over TCP, and reads back what it did from files in a temporary directory. Both ways of
 * starting gather the simulator's output, from which one parser takes the device ports. Ports are
 * stored only once every device has announced one and the simulator still runs. Stopping comes
 * first in every start and also cleans up after a failed one, so at most one of process and socket
 * is held.
 */
#include "devicesimulator.h"

#include "processstop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtDebug>

namespace {

// startRemotely() spends this once on connecting and again on reading the ports, so a remote start
// can take up to 30 seconds to fail.
constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;
// The fixture's simulator stops by itself after this, whatever happens to the test.
constexpr int TimeLimitSecs = 300;

QString commandLogPath(const QTemporaryDir &dir)
{
    return dir.filePath(QStringLiteral("commands.log"));
}

} // namespace

DeviceSimulator::DeviceSimulator() = default;

DeviceSimulator::~DeviceSimulator()
{
    stop();
}

QString DeviceSimulator::scriptPath()
{
    return QStringLiteral(ZELKOR_SOURCE_DIR "/tools/zelkor_device_sim.py");
}

QString DeviceSimulator::pythonPath()
{
    return QStringLiteral(ZELKOR_PYTHON);
}

bool DeviceSimulator::start(const QStringList &extraArgs)
{
    return startDevices(1, extraArgs);
}

bool DeviceSimulator::startDevices(int devices, const QStringList &extraArgs)
{
    stop();
    // Set before launching because startRemotely() waits for this many lines; deviceRootDir()
    // derives folder names from it too.
    m_devices = devices;
    if (!m_dir.isValid()) {
        qWarning("DeviceSimulator: no temporary directory");
        return false;
    }
    QDir().mkpath(rootDir());
    // Commands of an earlier run must not satisfy waitForCommand() in this one.
    QFile::remove(commandLogPath(m_dir));

    QStringList args{scriptPath(),
                     QStringLiteral("--port"),
                     QStringLiteral("0"),
                     QStringLiteral("--root"),
                     rootDir(),
                     QStringLiteral("--log"),
                     commandLogPath(m_dir),
                     QStringLiteral("--time-limit"),
                     QString::number(TimeLimitSecs)};
    if (devices > 1)
        args << QStringLiteral("--devices") << QString::number(devices);
    args += extraArgs;

    QByteArray out;
    if (qEnvironmentVariableIsSet("ZELKOR_SIMULATOR_LAUNCHER")) {
        if (!startRemotely(args, &out))
            return false;
    } else {
        m_process = std::make_unique<QProcess>();
        // stderr goes to a file: an unread pipe could fill up and stall the server mid-test.
        m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("simulator-stderr.txt")));
        // The loop ends on enough lines, exit, process error or timeout. Which one it was is not
        // recorded: the port parsing below decides whether the start succeeded.
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Output can arrive in fragments, so it is accumulated and whole lines are counted; with
        // three devices the third newline ends the wait.
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, &loop, [&] {
            out += m_process->readAllStandardOutput();
            if (out.count('\n') >= devices)
                loop.quit();
        });
        QObject::connect(m_process.get(), &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(m_process.get(), &QProcess::errorOccurred, &loop, &QEventLoop::quit);

        m_process->start(pythonPath(), args);
        deadline.start(StartTimeoutMs);
        loop.exec();
        QObject::disconnect(m_process.get(), nullptr, &loop, nullptr);
    }
    // One line "listening 127.0.0.1 <port>" per device, in device order.
    const QList<QByteArray> lines = out.split('\n');
    QList<quint16> ports;
    for (int i = 0; i < devices && i < lines.size(); ++i) {
        const QList<QByteArray> words = lines.at(i).trimmed().split(' ');
        bool ok = false;
        const uint port =
            words.size() == 3 && words.at(0) == "listening" && words.at(1) == "127.0.0.1"
                ? words.at(2).toUInt(&ok)
                : 0;
        // The range is checked before narrowing, as 70000 would turn into 4464. Stopping at the
        // first bad line keeps later ports from moving to a wrong device index.
        if (!ok || port == 0 || port > 65535)
            break;
        ports << quint16(port);
    }
    // A simulator that printed its ports and then exited counts as failed too. The warning must
    // come before stop(), which destroys the process whose error it quotes.
    if (ports.size() != devices || !isRunning()) {
        qWarning().noquote() << "DeviceSimulator: did not start:" << out
                             << (m_process ? m_process->errorString() : QString()) << errorOutput();
        stop();
        return false;
    }
    m_ports = ports;
    return true;
}

bool DeviceSimulator::startRemotely(const QStringList &args, QByteArray *out)
{
    const QString launcher = qEnvironmentVariable("ZELKOR_SIMULATOR_LAUNCHER");
    const qsizetype colon = launcher.lastIndexOf(QLatin1Char(':'));
    m_remote = std::make_unique<QTcpSocket>();
    m_remote->connectToHost(QHostAddress(launcher.left(colon)), launcher.mid(colon + 1).toUShort());
    if (!m_remote->waitForConnected(StartTimeoutMs)) {
        qWarning().noquote() << "DeviceSimulator: no launcher at" << launcher
                             << m_remote->errorString();
        m_remote.reset();
        return false;
    }
    // The script's own path is the launcher's business; the rest goes as it is.
    const QJsonObject request{
        {QStringLiteral("args"), QJsonArray::fromStringList(args.mid(1))},
        {QStringLiteral("stderr"), m_dir.filePath(QStringLiteral("simulator-stderr.txt"))}};
    // Compact JSON holds no raw newline, so the one appended marks the end of the request.
    m_remote->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(StartTimeoutMs);
    while (out->count('\n') < m_devices && !deadline.hasExpired() &&
           m_remote->state() == QAbstractSocket::ConnectedState) {
        // The remaining time can reach 0 after the loop's check, hence the minimum of 1 ms.
        if (m_remote->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            *out += m_remote->readAll();
    }
    // Reached on a timeout or a closed connection as well; startDevices() then finds too few ports
    // and fails.
    return true;
}

void DeviceSimulator::stop()
{
    if (m_remote) {
        // The launcher stops the simulator when the connection closes, and says so by closing
        // its end.
        m_remote->disconnectFromHost();
        // Closing may already have completed, and waiting on an unconnected socket is not allowed.
        if (m_remote->state() != QAbstractSocket::UnconnectedState)
            m_remote->waitForDisconnected(StopTimeoutMs);
        m_remote.reset();
    }
    m_ports.clear();
    if (!m_process)
        return;
    stopProcess(*m_process, StopTimeoutMs);
    m_process.reset();
}

bool DeviceSimulator::isRunning() const
{
    if (m_remote)
        return m_remote->state() == QAbstractSocket::ConnectedState;
    return m_process && m_process->state() == QProcess::Running;
}

QString DeviceSimulator::url(const QString &file) const
{
    // The file name is inserted last, so a "%1" inside it is not taken for a place marker.
    return QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port()).arg(file);
}

QString DeviceSimulator::rootDir() const
{
    return m_dir.filePath(QStringLiteral("root"));
}

QString DeviceSimulator::deviceRootDir(int device) const
{
    if (m_devices <= 1)
        return rootDir();
    // Numbers are padded to the width of the highest index, at least two digits: device 3 of 12 is
    // "dev-03", of 101 "dev-003".
    const int width = qMax(2, int(QString::number(m_devices - 1).size()));
    return QDir(rootDir()).filePath(
        QStringLiteral("dev-%1").arg(device, width, 10, QLatin1Char('0')));
}

QStringList DeviceSimulator::receivedCommands(int device) const
{
    // The space keeps port 4000 from matching 40001. Ports are forgotten by stop(), so call this
    // while the simulator runs.
    const QString prefix = QString::number(m_ports.value(device)) + QLatin1Char(' ');
    QStringList commands;
    for (const QString &line : receivedCommands()) {
        if (line.startsWith(prefix))
            commands << line.mid(prefix.size());
    }
    return commands;
}

QStringList DeviceSimulator::receivedCommands() const
{
    QFile file(commandLogPath(m_dir));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList commands;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            commands << QString::fromUtf8(line);
    }
    return commands;
}

bool DeviceSimulator::waitForCommand(const QString &command, int timeoutMs) const
{
    // Rereads the log on each poll, so a command logged before the call counts too. With several
    // devices, `command` must include the port prefix.
    return QTest::qWaitFor([&] { return receivedCommands().contains(command); }, timeoutMs);
}

QByteArray DeviceSimulator::fileBytes(const QString &name) const
{
    // A missing file and an empty one both give an empty result.
    QFile file(QDir(rootDir()).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray DeviceSimulator::deviceFileBytes(int device, const QString &name) const
{
    QFile file(QDir(deviceRootDir(device)).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray DeviceSimulator::errorOutput() const
{
    QFile file(m_dir.filePath(QStringLiteral("simulator-stderr.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

quint16 DeviceSimulator::framePixel(const QByteArray &frame, int x, int y)
{
    // Rows are stored one after another, two bytes per pixel. Only the end of the frame is
    // asserted: an x of FrameWidth or more reads from a later row.
    const int offset = (y * FrameWidth + x) * 2;
    Q_ASSERT(offset + 1 < frame.size());
    // Without the quint8 casts, a byte of 0x80 or more could be sign-extended and overwrite the
    // other half. Bytes 0x34, 0x12 give 0x1234.
    return quint16(quint8(frame.at(offset)) | (quint8(frame.at(offset + 1)) << 8));
}

quint16 DeviceSimulator::deviceWord(int red5, int green6, int blue5)
{
    // (1, 2, 3) gives 1 + 64 + 6144 = 0x1841. Values too large for their field are cut, not
    // clamped: red 32 becomes 0.
    return quint16((red5 & 0x1F) | ((green6 & 0x3F) << 5) | ((blue5 & 0x1F) << 11));
}
