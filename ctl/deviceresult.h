#ifndef DEVICERESULT_H
#define DEVICERESULT_H

#include "device/devicesession.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// What became of one device: the receipt the reports are made from.
struct DeviceResult
{
    enum class State { Waiting, Running, Done };
    // Every way a device's job can end, as the receipts name them.
    enum class Outcome {
        None, // not ended yet
        Installed,
        Rejected,
        UpgradeRefused,
        UnexpectedReply,
        ConnectFailed,
        LoginRefused,
        TransferFailed,
        LinkLost,
        TimedOut,
        Interrupted,
        FileError,
        OutOfResources,
        Saved,
        SaveFailed,
        CaptureFailed,
        Skipped,          // never started: a canary failed or the failure budget was spent
        AlreadyInstalled, // an earlier run's receipt shows this image installed; left alone
        Reachable,
        NoRoute,
        NothingListening,
        NoGreeting,
    };

    State state = State::Waiting;
    QString device; // as in every report, "127.0.0.1:2100"
    Outcome outcome = Outcome::None;
    bool ok = false;
    int reply = 0;  // the device's reply code that decided it; 0 when none
    QString text;   // that reply's text, in the device's own words
    QString detail; // for people: the step, the device's reply, or where the file went
    DeviceSession::Phase phase = DeviceSession::Phase::Idle;
    qint64 bytes = 0;
    qint64 total = 0;
    // Upgrades: the image's size, and the SHA-256 (raw) of the bytes sent once the device's
    // final reply took them all (or, left alone, the image the receipts show); empty for an
    // upload that broke off or never began.
    qint64 imageSize = 0;
    QByteArray imageSha256;
    // Already installed: what tied the device to the earlier receipt ("address"), and when
    // that receipt says the image was installed (invalid when it does not say).
    QString matched;
    QDateTime installedAt;
    QString file;     // captures: the file written
    int attempts = 0; // sessions started for this device, retries included
    QDateTime started;
    double seconds = 0;

    // The outcome as receipts and reports write it: "installed", "connect-failed", ...
    static QString outcomeName(Outcome outcome);
    // How a session's failure reads as an outcome; None for no failure.
    static Outcome outcomeOf(DeviceSession::Failure failure);
};

#endif // DEVICERESULT_H
