/*
 * Turns a session's failure into a device's outcome, and an outcome into the fixed word that
 * stands for it in text. Both are plain lookups that keep no state. DeviceJob::settleOutcome uses
 * the first when a try ended with a failure, and retryAllowed then reads the stored outcome, so a
 * changed mapping can change which tries are repeated as well as what is reported.
 */
#include "deviceresult.h"

// There is no default case, so a compiler that checks enum switches can point out an outcome added
// without a word. None gives a null string, not a word. DeviceJob::interrupt also puts the word
// into a detail, as in "interrupted waiting to try again after timed-out: ...".
QString DeviceResult::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::None:
        return QString();
    case Outcome::Installed:
        return QStringLiteral("installed");
    case Outcome::Rejected:
        return QStringLiteral("rejected");
    case Outcome::UpgradeRefused:
        return QStringLiteral("upgrade-refused");
    case Outcome::UnexpectedReply:
        return QStringLiteral("unexpected-reply");
    case Outcome::ConnectFailed:
        return QStringLiteral("connect-failed");
    case Outcome::LoginRefused:
        return QStringLiteral("login-refused");
    case Outcome::TransferFailed:
        return QStringLiteral("transfer-failed");
    case Outcome::LinkLost:
        return QStringLiteral("link-lost");
    case Outcome::TimedOut:
        return QStringLiteral("timed-out");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::FileError:
        return QStringLiteral("file-error");
    case Outcome::OutOfResources:
        return QStringLiteral("out-of-resources");
    case Outcome::Saved:
        return QStringLiteral("saved");
    case Outcome::SaveFailed:
        return QStringLiteral("save-failed");
    case Outcome::CaptureFailed:
        return QStringLiteral("capture-failed");
    case Outcome::Skipped:
        return QStringLiteral("skipped");
    case Outcome::AlreadyInstalled:
        return QStringLiteral("already-installed");
    case Outcome::Reachable:
        return QStringLiteral("reachable");
    case Outcome::NoRoute:
        return QStringLiteral("no-route");
    case Outcome::NothingListening:
        return QStringLiteral("nothing-listening");
    case Outcome::NoGreeting:
        return QStringLiteral("no-greeting");
    }
    // Reached only by a value that is none of the enumerators, since each of those returns above.
    return QStringLiteral("failed");
}

DeviceResult::Outcome DeviceResult::outcomeOf(DeviceSession::Failure failure)
{
    switch (failure) {
    case DeviceSession::Failure::None:
        return Outcome::None;
    case DeviceSession::Failure::ConnectFailed:
        return Outcome::ConnectFailed;
    case DeviceSession::Failure::LoginRefused:
        return Outcome::LoginRefused;
    case DeviceSession::Failure::UpgradeRefused:
        return Outcome::UpgradeRefused;
    case DeviceSession::Failure::TransferFailed:
        return Outcome::TransferFailed;
    case DeviceSession::Failure::TimedOut:
        return Outcome::TimedOut;
    case DeviceSession::Failure::CaptureFailed:
        return Outcome::CaptureFailed;
    case DeviceSession::Failure::SaveFailed:
        return Outcome::SaveFailed;
    case DeviceSession::Failure::Interrupted:
        return Outcome::Interrupted;
    case DeviceSession::Failure::Rejected:
        return Outcome::Rejected;
    case DeviceSession::Failure::UnexpectedReply:
        return Outcome::UnexpectedReply;
    case DeviceSession::Failure::FileError:
        // The firmware changed after the tool measured it: not what was planned.
        return Outcome::FileError;
    case DeviceSession::Failure::OutOfResources:
        return Outcome::OutOfResources;
    case DeviceSession::Failure::LinkLost:
        // Not folded into transfer-failed: after the upload it may mean the device rebooted
        // while installing, which says nothing about the image.
        return Outcome::LinkLost;
    // Unlike ConnectFailed, this outcome and the two below fall to the default in
    // DeviceJob::retryAllowed, so a try that ends with one is not repeated, even with retries
    // left.
    case DeviceSession::Failure::NoRoute:
        return Outcome::NoRoute;
    case DeviceSession::Failure::NothingListening:
        return Outcome::NothingListening;
    case DeviceSession::Failure::NoGreeting:
        return Outcome::NoGreeting;
    }
    // A failure without a case counts as a broken transfer, which retryAllowed may try again
    // unless the device may already hold the image.
    return Outcome::TransferFailed;
}
