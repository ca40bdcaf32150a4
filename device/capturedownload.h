#ifndef CAPTUREDOWNLOAD_H
#define CAPTUREDOWNLOAD_H

#include <QByteArray>
#include <QString>

#include <memory>

class CaptureFile;
class FtpClient;
class QIODevice;

// One service capture on a client it is lent: the screen frame or the log, fetched into a local
// file that replaces its target only when whole, or (the frame) into memory. It never owns the
// connection and never shows anything; its owner routes the get's end to finish() and acts on
// the decision. Two may run on one client.
class CaptureDownload
{
public:
    enum class Kind { Image, Log };
    enum class Result {
        Whole,
        IncompleteFrame, // the frame answer ended short of one frame
        TooLarge,        // past the frame answer's bound, or the log past its limit
        SaveFailed,      // the local file could not be written or put in place
        TransferFailed,  // the device refused the file or the download broke off
    };

    // Into a file beside `targetPath`, renamed over it when whole; the frame keeps one frame's
    // bytes, the log at most `logLimit`. Null, with the reason in `why`, when the local file
    // cannot be made: then nothing should be asked of the device.
    [[nodiscard]] static std::unique_ptr<CaptureDownload>
    toFile(Kind kind, const QString &targetPath, qint64 logLimit, QString *why);
    // The frame, kept in memory.
    [[nodiscard]] static std::unique_ptr<CaptureDownload> frameToMemory();
    ~CaptureDownload();
    CaptureDownload(const CaptureDownload &) = delete;
    CaptureDownload &operator=(const CaptureDownload &) = delete;

    Kind kind() const { return m_what; }
    // The device's name for the file.
    QString remoteName() const;
    // Queues the download (passive, binary); the get's id.
    [[nodiscard]] int start(FtpClient *client);
    // Once the get finished: the decision. A whole capture to a file is in place; any other
    // leaves the target as it was.
    [[nodiscard]] Result finish(bool error);
    // For people, a failure other than TransferFailed (whose words are the client's).
    [[nodiscard]] QString problemText(Result result) const;

    // The frame's bytes (memory only), and the bytes stored so far.
    QByteArray frameBytes() const;
    qint64 bytesStored() const;

private:
    CaptureDownload(Kind kind, std::unique_ptr<QIODevice> sink);

    Kind m_what;
    std::unique_ptr<QIODevice> m_sink;
    CaptureFile *m_file = nullptr; // the sink, when it is a file
    qint64 m_limit = -1;
};

#endif // CAPTUREDOWNLOAD_H
