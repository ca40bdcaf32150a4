#ifndef FLEETPLAN_H
#define FLEETPLAN_H

#include "device/deviceendpoint.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What one run of the tool is to do, fully checked before anything is sent.
struct FleetPlan
{
    enum class Command { Upgrade, CaptureImage, CaptureLog, Probe };

    Command command = Command::Upgrade;
    QList<DeviceEndpoint> devices;
    int jobs = 16;
    bool json = false;
    // The report for people: only the final table (quiet); no live lines or progress events.
    bool quiet = false;
    bool noProgress = false;
    // Each device's FTP dialogue on stderr.
    bool verbose = false;
    int verdictTimeoutMsecs = 900 * 1000;
    // A transfer slower than minRateBytes per second over stallTimeoutMsecs fails; 0: no limit.
    qint64 minRateBytes = 1024;
    int stallTimeoutMsecs = 60 * 1000;

    // Upgrade: the image, its size and SHA-256 (raw) as measured before the run. Every device
    // is held to them: bytes sent that differ end that device as a file error.
    QString firmwarePath;
    qint64 firmwareSize = 0;
    QByteArray firmwareSha256;

    // Captures: where each device's file goes, in the order of devices; the image format.
    // toStdout: the one device's file goes to stdout (OUT "-"), the report to stderr.
    QStringList outputPaths;
    bool toStdout = false;
    QByteArray imageFormat;

    // "upgrade", "capture-image", "capture-log", "probe"
    static QString commandName(Command command);
};

#endif // FLEETPLAN_H
