#ifndef DEVICESESSION_H
#define DEVICESESSION_H

#include "device/deviceendpoint.h"
#include "device/devicerules.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

class FirmwarePlan;
class FtpClient;

// Drives one device through one job, without any user interface: connect and log in, then a
// firmware upgrade (PCFWUPGD, the upload, FWSTATUS and the device's verdict) or one of the two
// service captures, then close. Front ends start a job, read the signals and the accessors,
// and never reach inside. One session runs one job; a new job needs a new session.
class DeviceSession : public QObject
{
    Q_OBJECT

public:
    enum class Phase {
        Idle,
        Connecting, // TCP connect and the device's greeting
        LoggingIn,
        Requesting,  // PCFWUPGD sent, waiting for the device to accept (bounded)
        Uploading,   // the firmware image on its way
        Verifying,   // FWSTATUS sent, waiting for the verdict
        Downloading, // a capture on its way
        Closing,  // the outcome is known; QUIT sent, its answer awaited for a few seconds at most
        Finished, // the job ended; see succeeded(), failure() and failureMessage()
    };
    Q_ENUM(Phase)

    enum class Failure {
        None,
        ConnectFailed, // nothing listening, refused, unreachable, no greeting in time
        LoginRefused,
        UpgradeRefused, // PCFWUPGD answered with anything but the acceptance
        TransferFailed, // the upload broke off, the device refused it, or not every byte of the
                        // file as opened went out (FWSTATUS is then never sent)
        TimedOut,       // no answer to PCFWUPGD within the request timeout, or no final reply to
                        // the upload and verdict within the verdict timeout of its last byte
        CaptureFailed,  // the device refused the file or the download broke off; a frame too short;
                        // a log over the byte limit
        SaveFailed,     // the log could not be written locally (disk, folder, a symlink or
                        // non-regular file at the target); the target is left as it was
        Interrupted,    // abort() before the job ended
        LinkLost,       // the control connection went away awaiting PCFWUPGD's or FWSTATUS's answer
        Rejected,       // FWSTATUS answered 213: the device did not install the image
        UnexpectedReply, // FWSTATUS answered with neither verdict
        FileError,       // the firmware file is unreadable, not a regular non-empty file, or its
                         // name holds a line break or NUL (nothing was sent); or the bytes sent
                         // are not the expected image (FWSTATUS is then never sent)
        OutOfResources,  // no file handle or memory left to open the firmware; nothing was
                         // sent
        // A probe tells apart what the other jobs call ConnectFailed:
        NoRoute,          // no route to the device, or its name has no address
        NothingListening, // the connection was refused: nothing listens on the port
        NoGreeting,       // connected, but no greeting in time, or a greeting that refused
    };
    Q_ENUM(Failure)

    explicit DeviceSession(const DeviceEndpoint &device, QObject *parent = nullptr);
    ~DeviceSession() override;

    // Connecting and logging in together, whatever preliminary replies the device sends.
    static constexpr int DefaultConnectTimeout = 60000;
    // The answer to PCFWUPGD: the device only has to say whether it takes an image now.
    static constexpr int DefaultRequestTimeout = 60000;

    // Limit on waiting, from the upload's last byte, for the upload's final reply and the
    // reply to FWSTATUS together; 0 (the default) waits as long as the link lives.
    void setVerdictTimeout(int msecs);
    // A transfer that moves no byte for periodMsecs, or fewer than bytesPerSecond on average
    // over it, fails with TransferFailed (or CaptureFailed); a period of 0 (the default) sets
    // no such limit, a rate of 0 leaves the stall only.
    void setMinimumRate(qint64 bytesPerSecond, int periodMsecs);
    // Limit on the whole connect-and-login phase; 0 leaves only the client's own limits.
    void setConnectTimeout(int msecs);
    // Limit on waiting for the answer to PCFWUPGD; 0 waits as long as the link lives.
    void setRequestTimeout(int msecs);
    void setLogByteLimit(qint64 bytes);
    // The image the upload must send, as measured before the run and shared by the run's
    // sessions. Bytes sent that differ, or that nothing can vouch for, end the job as FileError
    // before FWSTATUS, the reason in the message; a file whose size already differs when the job
    // begins sends nothing.
    void setExpectedFirmware(std::shared_ptr<FirmwarePlan> plan);

    // Each starts the job from the event loop; the session must be Idle (a second start is
    // ignored with a warning). Local files are checked here: a job refused for them ends with
    // its failure without connecting.
    // Sends the file under its bare name. The file is opened here, checked to be a regular,
    // non-empty file, and read by the upload only.
    void startUpgrade(const QString &firmwarePath);
    // Connects, logs in and sends QUIT, nothing else. A failure before the login says which
    // step failed (NoRoute, NothingListening, NoGreeting, TimedOut; LoginRefused after), with
    // plain advice in the message.
    void startProbe();
    // Fetches the screen frame and converts it; imageReady() carries it.
    void startImageCapture();
    // Fetches the log into a temporary file beside targetPath and renames it over targetPath
    // only when the whole log arrived and was written; logSaved() says so.
    void startLogCapture(const QString &targetPath);

    // Ends the job at once: transfers are aborted, the connection dropped; the job fails with
    // Interrupted unless it had already ended. finished() follows from the event loop, also
    // when no job had been started yet.
    void abort();

    DeviceEndpoint device() const;
    Phase phase() const;
    Failure failure() const;
    // For people: the step that failed and the device's own reply (code and text) where there
    // was one. Empty on success.
    QString failureMessage() const;
    // The device's reply code that decided the outcome (214, 213, 550, ...); 0 when none.
    int replyCode() const;
    // That reply's text as the device sent it, without the code; empty when there was none.
    QString replyText() const;
    // Bytes moved by the job's transfer, and the total when known.
    qint64 bytesTransferred() const;
    qint64 bytesTotal() const;
    // SHA-256 (raw) of exactly the bytes the upload sent, once the device's final reply to the
    // upload took them all; empty otherwise (nothing sent, or the upload broke off).
    QByteArray sentSha256() const;
    // Whether every byte of the image left for the device (was handed to the connection),
    // whatever became of the link afterwards: from then on the device may hold the image, and
    // the job must not be repeated. Bytes handed over are an upper bound on what the device got,
    // so false proves the device lacks the image.
    bool imageMayBeWhole() const;
    // Whether FWSTATUS went out: from then on the device may be installing what it was sent,
    // and the job must not be repeated.
    bool statusSent() const;
    // True only when the job got what it asked for: the device answered 214 to FWSTATUS, or the
    // capture arrived whole and was delivered.
    bool succeeded() const;
    // The firmware's name as sent to the device (the last part of the path).
    QString remoteFileName() const;

signals:
    void phaseChanged(DeviceSession::Phase phase);
    void progress(qint64 done, qint64 total);
    // The reply to FWSTATUS: 214 installed, 213 unsuccessful. Never emitted for anything else.
    void verdict(int replyCode);
    void imageReady(const QImage &image);
    void logSaved(const QString &targetPath);
    void failed(DeviceSession::Failure failure, const QString &message);
    // The FTP dialogue as it goes: each command line sent (a password masked) and each reply
    // read, in the device's own words.
    void commandSent(const QString &line);
    void replyReceived(int replyCode, const QString &text);
    // Exactly once per job, last, after the connection is closed or dropped, always from the
    // event loop. A session may be deleted from here (or later), never from the other signals.
    void finished();

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif // DEVICESESSION_H
