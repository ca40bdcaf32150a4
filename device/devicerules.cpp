/*
 * Judges reply codes and finished uploads from the values passed in, and words the results for
 * people. It keeps no state, so its functions can be called in any order; the caller passes the
 * problem found by checkUpload() on to uploadProblemText() with the same counts.
 */
#include "devicerules.h"

DeviceRules::Meaning DeviceRules::replyMeaning(Asked asked, int code)
{
    // Tested before the command is looked at, so a 150 is pending for both and never counts as a
    // refusal.
    if (code >= 100 && code < 200)
        return Meaning::Pending;
    if (asked == Asked::Upgrade)
        return code == DeviceProtocol::UpgradeAccepted ? Meaning::UploadOpens : Meaning::Refused;
    switch (code) {
    case DeviceProtocol::UpgradeInstalled:
        return Meaning::Installed;
    case DeviceProtocol::UpgradeUnsuccessful:
        return Meaning::NotInstalled;
    default:
        return Meaning::NoVerdict;
    }
}

QLatin1String DeviceRules::command(Asked asked)
{
    return asked == Asked::Upgrade ? DeviceProtocol::upgradeCommand : DeviceProtocol::statusCommand;
}

QString DeviceRules::incompleteFrameText(qint64 arrived)
{
    return tr("The captured image is incomplete: %1 of %2 bytes arrived.")
        .arg(arrived)
        .arg(DeviceProtocol::frameByteCount);
}

DeviceRules::Upload DeviceRules::checkUpload(qint64 measured, qint64 sent,
                                             const QByteArray &sentSha256, qint64 plannedSize,
                                             const QByteArray &plannedSha256, bool fileAsPlanned)
{
    // The measured size comes first: with 1000 bytes measured, 900 sent and 900 planned, the
    // result is Short although the plan's size is met.
    if (sent != measured)
        return Upload::Short;
    // A negative size means that none was planned; 0 is a real size and is compared.
    if (plannedSize >= 0 && sent != plannedSize)
        return Upload::SizeMismatch;
    // Bytes of a plan that cannot be named by their digest are vouched for by nothing.
    if (plannedSize >= 0 && sent > 0 && sentSha256.isEmpty())
        return Upload::Unhashed;
    // A planned digest settles the matter alone: matching bytes count even if fileAsPlanned is
    // false.
    if (!plannedSha256.isEmpty())
        return sentSha256 == plannedSha256 ? Upload::Whole : Upload::DigestMismatch;
    return fileAsPlanned ? Upload::Whole : Upload::Unvouched;
}

QString DeviceRules::uploadProblemText(Upload problem, qint64 measured, qint64 sent,
                                       qint64 plannedSize)
{
    switch (problem) {
    case Upload::Whole:
        break;
    case Upload::Short:
        return tr("%1 of %2 bytes went out (the file changed while it was sent)")
            .arg(sent)
            .arg(measured);
    case Upload::SizeMismatch:
        return tr("%1 bytes went out where %2 were planned (the file changed after it was "
                  "checked)")
            .arg(sent)
            .arg(plannedSize);
    case Upload::DigestMismatch:
        return tr("the bytes sent are not the image that was checked: their SHA-256 differs (the "
                  "file changed after it was checked)");
    case Upload::Unvouched:
        return tr("the file changed after it was checked, so the bytes sent may not be the image "
                  "that was checked");
    case Upload::Unhashed:
        return tr("the file could not be read again to take the SHA-256 of the bytes sent");
    }
    // Reached for Whole, which has no problem to describe.
    return QString();
}

QString DeviceRules::remoteName(const QString &localPath)
{
    // "/data/image.raw" gives "image.raw". A path ending in '/' gives an empty name, which
    // remoteNameAllowed() refuses.
    return localPath.section(QLatin1Char('/'), -1);
}

bool DeviceRules::remoteNameAllowed(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('\r')) &&
           !name.contains(QLatin1Char('\n')) && !name.contains(QChar(0));
}
