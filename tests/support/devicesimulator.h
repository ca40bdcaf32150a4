#ifndef DEVICESIMULATOR_H
#define DEVICESIMULATOR_H

#include "device/deviceprotocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;
class QTcpSocket;

// Runs tools/zelkor_device_sim.py on loopback for one test: its own served directory and command
// log in a temporary directory, a free port, and a time limit so it never outlives a crashed test.
// The destructor stops it. A test built for Windows and run under wine cannot start the Linux
// simulator itself: with ZELKOR_SIMULATOR_LAUNCHER=127.0.0.1:<port> set, the launcher on the
// Linux side (tests/windows/simulator_launcher.py) starts it with the same arguments.
class DeviceSimulator
{
public:
    static constexpr int FrameWidth = DeviceProtocol::frameWidth;
    static constexpr int FrameHeight = DeviceProtocol::frameHeight;
    static constexpr int FrameSize = DeviceProtocol::frameByteCount;
    static constexpr int ShortFrameSize = 1000;

    DeviceSimulator();
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator &) = delete;
    DeviceSimulator &operator=(const DeviceSimulator &) = delete;

    // Starts the simulator with the given fault options (e.g. {"--no-verdict"}) and waits, while
    // running the event loop, until it listens. A running simulator is stopped first; the served
    // directory is kept, the command log starts empty.
    [[nodiscard]] bool start(const QStringList &extraArgs = {});
    // The same for `devices` devices in one simulator process (--devices), each on its own port
    // and folder; fault options go to the devices named by "--fault-devices" in extraArgs.
    [[nodiscard]] bool startDevices(int devices, const QStringList &extraArgs = {});
    void stop();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    // The first device's port; ports() lists every device's, in device order.
    quint16 port() const { return m_ports.value(0); }
    QList<quint16> ports() const { return m_ports; }
    // "ftp://127.0.0.1:<port>/<file>", for curl.
    QString url(const QString &file = QString()) const;
    // The directory the device serves and stores uploads in (with several devices, the folder
    // that holds one directory per device).
    QString rootDir() const;
    QString deviceRootDir(int device) const;

    // Every command the simulator has received, "VERB ARG" per entry, the password masked; with
    // several devices each entry starts with the receiving device's port.
    QStringList receivedCommands() const;
    // The commands one of several devices received, "VERB ARG" per entry.
    QStringList receivedCommands(int device) const;
    // Waits (event loop running) until `command` has been received, compared whole ("FWSTATUS",
    // "STOR fw.bin").
    [[nodiscard]] bool waitForCommand(const QString &command, int timeoutMs = 10000) const;

    QByteArray fileBytes(const QString &name) const;
    QByteArray deviceFileBytes(int device, const QString &name) const;
    QByteArray frameBytes() const { return fileBytes(DeviceProtocol::imageFileName); }
    QByteArray logBytes() const { return fileBytes(DeviceProtocol::logFileName); }
    // What the simulator wrote to stderr (its server log and any traceback).
    QByteArray errorOutput() const;

    // The device's 16-bit word at (x, y) of a raw frame: little-endian, red in bits 0-4, green
    // in bits 5-10, blue in bits 11-15.
    static quint16 framePixel(const QByteArray &frame, int x, int y);
    static quint16 deviceWord(int red5, int green6, int blue5);

    static QString scriptPath();
    static QString pythonPath();

private:
    QTemporaryDir m_dir;
    [[nodiscard]] bool startRemotely(const QStringList &args, QByteArray *out);

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTcpSocket> m_remote;
    QList<quint16> m_ports;
    int m_devices = 1;
};

#endif // DEVICESIMULATOR_H
