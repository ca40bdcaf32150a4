#ifndef DEVICERULES_H
#define DEVICERULES_H

#include "device/deviceprotocol.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

// What the device's words and the bytes of a job mean, written once for the window, the session
// and the console tool. Nothing here talks to the device or touches a file.
class DeviceRules
{
    Q_DECLARE_TR_FUNCTIONS(DeviceRules)

public:
    // The device's raw commands, as a reply's context.
    enum class Asked { Upgrade, Status };

    enum class Meaning {
        Pending,      // a 1xx: the final reply is still to come
        UploadOpens,  // 200 to PCFWUPGD: the image may be sent
        Refused,      // anything else to PCFWUPGD, 214 included: no upload, no verdict
        Installed,    // 214 to FWSTATUS
        NotInstalled, // 213 to FWSTATUS
        NoVerdict,    // anything else to FWSTATUS; nothing is sent again
    };

    // A reply code means something only as the answer to the command it answers.
    [[nodiscard]] static Meaning replyMeaning(Asked asked, int code);
    [[nodiscard]] static QLatin1String command(Asked asked);

    // The most a log capture may bring; a longer answer fails the capture.
    static constexpr qint64 logByteLimit = qint64(256) * 1024 * 1024;
    // The most a frame answer may bring, far past one frame; a longer answer fails the capture.
    static constexpr qint64 frameAnswerLimit = qint64(64) * 1024 * 1024;

    // A frame counts only when it is whole (DeviceProtocol::frameByteCount); the bytes past one
    // frame are dropped, not an error: one frame is all a frame capture keeps.
    [[nodiscard]] static bool frameIsWhole(qint64 bytes)
    {
        return bytes >= DeviceProtocol::frameByteCount;
    }
    // The one text for a frame that is not whole.
    [[nodiscard]] static QString incompleteFrameText(qint64 arrived);

    enum class Upload {
        Whole,
        Short,          // not every byte of the image as measured went out (or more did)
        SizeMismatch,   // the bytes sent are not the planned size
        DigestMismatch, // the bytes sent are not the planned image
        Unvouched,      // no digest to compare with, and the file changed while it was read
        Unhashed,       // the plan wants the digest of the bytes sent, and they could not be
                        // read again to take it
    };
    // An upload counts only when every byte of the image as measured when it started went out
    // and, where a plan names a size or a SHA-256 (raw digest), the bytes sent match it. A plan
    // without a digest yet can vouch for the bytes only when the file stayed as it was measured
    // while it was read (`fileAsPlanned`).
    [[nodiscard]] static Upload checkUpload(qint64 measured, qint64 sent,
                                            const QByteArray &sentSha256, qint64 plannedSize = -1,
                                            const QByteArray &plannedSha256 = QByteArray(),
                                            bool fileAsPlanned = true);
    // Why an upload that was not whole does not count, for people.
    [[nodiscard]] static QString uploadProblemText(Upload problem, qint64 measured, qint64 sent,
                                                   qint64 plannedSize);

    // The name a local file is sent under: the last part of its path ('/' separates only).
    [[nodiscard]] static QString remoteName(const QString &localPath);
    // The name travels as a command argument, where CR, LF or NUL would end the command.
    [[nodiscard]] static bool remoteNameAllowed(const QString &name);
};

#endif // DEVICERULES_H
