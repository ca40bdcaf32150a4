#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include "device/deviceendpoint.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What one run of the tool is to do, fully checked before anything is sent.
struct FleetPlan
{
    enum class Command { Upgrade, CaptureImage, CaptureLog };

    Command command = Command::Upgrade;
    QList<DeviceEndpoint> devices;
    int jobs = 16;
    bool json = false;
    int verdictTimeoutMsecs = 900 * 1000;
    // A transfer slower than minRateBytes per second over stallTimeoutMsecs fails; 0: no limit.
    qint64 minRateBytes = 1024;
    int stallTimeoutMsecs = 60 * 1000;

    // Upgrade: the image, its size and SHA-256 (hex) as read before the run.
    QString firmwarePath;
    qint64 firmwareSize = 0;
    QString firmwareSha256;

    // Captures: where each device's file goes, in the order of devices; the image format.
    QStringList outputPaths;
    QByteArray imageFormat;
};

// The tool's command line: parses it, refuses what is malformed or unsafe with a message for
// people, and turns the rest into a FleetPlan. Reads the firmware file whole once (streamed)
// to check it and hash it; sends nothing anywhere.
class CommandLine
{
public:
    enum class Result { Run, Help, Version, UsageError };

    // arguments as in QCoreApplication::arguments(), the program name first.
    Result parse(const QStringList &arguments);

    const FleetPlan &plan() const { return m_plan; }
    QString errorMessage() const { return m_error; }
    static QString helpText();
    // "upgrade", "capture-image", "capture-log"
    static QString commandName(FleetPlan::Command command);

    // A device as a file-name part, "127.0.0.1_2100". IPv6 addresses are written in full with
    // '-' between the groups ("0000-0000-0000-0000-0000-0000-0000-0001_2100"): no ':', no
    // brackets, never a leading '-' or '.', and one spelling per address.
    static QString fileStem(const DeviceEndpoint &device);

private:
    bool fail(const QString &message);
    bool takeDevices(const QStringList &values);
    bool checkFirmware(const QString &path);
    bool planOutputs(const QString &out);

    FleetPlan m_plan;
    QString m_error;
};

#endif // COMMANDLINE_H
