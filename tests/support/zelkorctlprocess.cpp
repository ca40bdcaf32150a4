/*
 * Starts the zelkorctl program from a test, waits for it with the event loop running and turns its
 * output into a Run. Control goes through run(), which prepares the process, feeds stdin, collects
 * both streams and hands the result to parseOutput(). The other functions prepare what a run needs
 * or check what it did: device labels and arguments, input files, and the commands a simulated
 * fleet received. They keep no state between calls.
 */
#include "zelkorctlprocess.h"

#include "devicesimulator.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QtGlobal>

namespace ZelkorctlProcess {

QJsonObject Run::resultFor(const QString &device) const
{
    QJsonObject found;
    int count = 0;
    for (const QJsonObject &result : results) {
        if (result.value(QLatin1String("device")).toString() == device) {
            found = result;
            ++count;
        }
    }
    // Two results for one device are as wrong to a caller as none, so both give an empty object.
    return count == 1 ? found : QJsonObject();
}

Run run(const QStringList &args, const QString &workingDir, const QString &zelkorDevice,
        const QByteArray &input, const QString &stdoutFile)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELKOR_DEVICE"), zelkorDevice);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    if (!stdoutFile.isEmpty())
        process.setStandardOutputFile(stdoutFile);
    // The spy is connected before start(), so even a tool that exits at once cannot finish
    // unnoticed.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(ZELKORCTL_PROGRAM), args);
    if (!input.isEmpty())
        process.write(input);
    // Closes once the pending input is written; a tool reading stdin to its end would otherwise
    // wait until the timeout.
    process.closeWriteChannel();
    Run result;
    if (!finished.wait(RunTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        qWarning("zelkorctl did not finish in time");
        // A timed-out run keeps the defaults: exit code -1, no output, nothing parsed.
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    parseOutput(result);
    return result;
}

void parseOutput(Run &run)
{
    for (const QByteArray &line : run.out.split('\n')) {
        // Output ending in a newline splits into a last empty piece, which must not clear
        // jsonOnly.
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

QString label(const DeviceSimulator &device)
{
    return QStringLiteral("127.0.0.1:%1").arg(device.port());
}

QStringList deviceArgs(const DeviceSimulator &fleet)
{
    QStringList args;
    for (const quint16 port : fleet.ports())
        args << QStringLiteral("--device") << QStringLiteral("127.0.0.1:%1").arg(port);
    return args;
}

bool everyDeviceHeard(const DeviceSimulator &fleet, const QString &command)
{
    for (int i = 0; i < fleet.ports().size(); ++i)
        if (!fleet.receivedCommands(i).contains(command))
            return false;
    return true;
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The seed depends on the size alone, so equal sizes give equal bytes.
    quint32 x = 0x9e3779b9u ^ quint32(size);
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    // The flush brings out a failure to write buffered bytes while it can still be reported.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return QString();
    return path;
}

} // namespace ZelkorctlProcess
