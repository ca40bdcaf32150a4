#ifndef DEVICESIMULATOR_H
#define DEVICESIMULATOR_H

#include "device/deviceprotocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// Runs tools/zelkor_device_sim.py on loopback for one test: its own served directory and command
// log in a temporary directory, a free port, and a time limit so it never outlives a crashed test.
// The destructor stops it.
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
    void stop();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    // "ftp://127.0.0.1:<port>/<file>", for curl.
    QString url(const QString &file = QString()) const;
    // The directory the device serves and stores uploads in.
    QString rootDir() const;

    // Every command the simulator has received, "VERB ARG" per entry, the password masked.
    QStringList receivedCommands() const;
    // Waits (event loop running) until `command` has been received, compared whole ("FWSTATUS",
    // "STOR fw.bin").
    [[nodiscard]] bool waitForCommand(const QString &command, int timeoutMs = 10000) const;

    QByteArray fileBytes(const QString &name) const;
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
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

#endif // DEVICESIMULATOR_H
