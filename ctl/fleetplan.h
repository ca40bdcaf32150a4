#ifndef FLEETPLAN_H
#define FLEETPLAN_H

#include "device/deviceendpoint.h"
#include "device/firmwareimage.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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
    // A transfer that moves no byte for stallTimeoutMsecs fails, and so does one slower than
    // minRateBytes per second on average over that span (0: no rate asked).
    qint64 minRateBytes = 1024;
    int stallTimeoutMsecs = 120 * 1000;
    // Connecting, the greeting and the login together.
    int connectTimeoutMsecs = 60 * 1000;

    // The first `canary` devices run first; the rest only when every one of them ended ok.
    int canary = 0;
    // Once this many devices have failed no further device starts; 0: no budget.
    int maxFailures = 0;
    // Attempts after the first for failures before anything was asked of the installed image.
    int retries = 0;
    // The pause before the first retry; each further one doubles it.
    int retryDelayMsecs = 2000;
    // Upgrades and probes: devices an earlier run's receipts show holding this image, in the
    // order of devices (empty: none); they are left alone.
    QList<bool> alreadyInstalled;
    // For each of them, when the receipt says the image was installed (invalid when it does
    // not say). Devices are matched by address alone.
    QList<QDateTime> installedAt;

    // Upgrade: the image, its size and the file's identity as measured before the run, and its
    // SHA-256 (raw) when the run needed it before sending (--sha256, --skip-installed); without
    // it the first upload that reads the unchanged file whole settles it. Every device is held
    // to them: bytes sent that differ end that device as a file error. A probe holds only the
    // digest it was given, to match the receipts against.
    QString firmwarePath;
    qint64 firmwareSize = 0;
    std::optional<FirmwareImage::Identity> firmwareIdentity;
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
