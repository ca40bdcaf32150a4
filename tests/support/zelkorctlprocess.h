#ifndef ZELKORCTLPROCESS_H
#define ZELKORCTLPROCESS_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class DeviceSimulator;

// Running zelkorctl as a process from a test, and reading what it wrote. The program's path is
// ZELKORCTL_PROGRAM, defined by the test target.
namespace ZelkorctlProcess {

constexpr int RunTimeoutMs = 60000;

struct Run
{
    int exitCode = -1; // -1: crashed or killed for taking too long
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> lines; // stdout parsed as JSON Lines
    QList<QJsonObject> results;
    bool jsonOnly = true; // every stdout line was a JSON object

    // The one result line for `device` ("127.0.0.1:2100"); empty when there is none or several.
    QJsonObject resultFor(const QString &device) const;
};

// Runs the tool to its end in `workingDir`, with ZELKOR_DEVICE set to `zelkorDevice`: tests
// point it at a simulator on loopback, so that a run that wrongly ignored its --device options
// could never reach the built-in address. `input` is written to its stdin, which is then closed;
// stdout goes to `stdoutFile` when one is named. The event loop runs meanwhile, so servers in the
// test's own process keep answering.
Run run(const QStringList &args, const QString &workingDir, const QString &zelkorDevice,
        const QByteArray &input = QByteArray(), const QString &stdoutFile = QString());
void parseOutput(Run &run);

// "127.0.0.1:<port>" of a simulator's first device.
QString label(const DeviceSimulator &device);
// "--device 127.0.0.1:<port>" for every device of a simulator.
QStringList deviceArgs(const DeviceSimulator &fleet);
// Whether every device of a simulator received `command` ("FWSTATUS").
bool everyDeviceHeard(const DeviceSimulator &fleet, const QString &command);
// Bytes that differ from run to run of size only, without a random source.
QByteArray randomBytes(qint64 size);
// Writes `bytes` to `dir`/`name`; the path, or empty on failure.
QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes);

} // namespace ZelkorctlProcess

#endif // ZELKORCTLPROCESS_H
