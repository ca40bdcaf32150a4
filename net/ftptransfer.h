#ifndef FTPTRANSFER_H
#define FTPTRANSFER_H

// One file transfer of the client: its counts, its data connection (FtpDataConnection), the
// minimum-rate watch, the progress throttle, and the rule that says when it is over and how.
//
// The wire plan of each command, as the client's steps run it:
//
//   put:  TYPE I   [PASV | EPSV]  (data connection)  ALLO <size>  STOR <file>  (1xx, data, 226)
//   get:  TYPE I   SIZE <file>  [PASV | EPSV]  (data connection)  RETR <file>  (1xx, data, 226)
//
// EPSV only on IPv6 (PASV after a 5xx to it); ALLO only for a source with a size; SIZE only in
// binary mode (TYPE A for an ASCII transfer, without SIZE). A refused ALLO or SIZE goes on.

#include "ftpdataconnection.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <optional>

class QHostAddress;
class QIODevice;

class FtpTransfer
{
public:
    // Where the transfer stands once its data connection or its final reply has moved on.
    enum class Outcome {
        // The server still owes its final reply.
        AwaitingReply,
        // The final reply is in, the data connection still open: its last bytes may be on
        // the way.
        AwaitingData,
        Succeeded,
        // The server's final reply refused the transfer.
        Refused,
        // Our side failed (a local fault, a connection cut early): localError() says how.
        Failed,
        // A download stopped short of the size the server named, whatever its final reply
        // says: shortText() says by how much.
        Short
    };

    FtpTransfer();
    ~FtpTransfer();
    FtpTransfer(const FtpTransfer &) = delete;
    FtpTransfer &operator=(const FtpTransfer &) = delete;

    // Forgets the last transfer, for a new command.
    void reset();

    // Uploads of a source with a size: exactly `total` bytes will go out. Downloads: the size
    // the server named (SIZE), which bounds nothing but feeds the progress and tells a cut
    // download.
    void setTotal(qint64 total);
    [[nodiscard]] qint64 done() const { return m_done; }
    [[nodiscard]] qint64 total() const { return m_total; }
    [[nodiscard]] bool sizeKnown() const { return m_sizeKnown; }

    // Opens the data connection; the caller connects its signals before anything can arrive.
    FtpDataConnection *openData(bool upload, QIODevice *device, QObject *parent);
    [[nodiscard]] FtpDataConnection *data() const { return m_data; }
    // Drops the data connection, if any, and stops the rate watch; no signal of it comes
    // afterwards.
    void teardown();
    // Keeps the connections that watch a sequential source; teardown() breaks them.
    void watchSource(QMetaObject::Connection readyRead, QMetaObject::Connection finished);
    void markSourceFinished() { m_sourceFinished = true; }

    // The server's 1xx: true for the first one. Only now may a final reply end the transfer.
    [[nodiscard]] bool markPreliminary();
    [[nodiscard]] bool preliminarySeen() const { return m_preliminarySeen; }
    void setFinalReply(int code, const QString &text);
    [[nodiscard]] int finalCode() const { return m_finalCode; }
    [[nodiscard]] QString finalText() const { return m_finalText; }
    // The data connection made progress.
    void updateDone();
    // The data connection ended, as a close (`reason` empty) or a fault. An upload's close
    // before every byte went out counts as a fault: the server may answer 226 to a data
    // connection it closed early, so our own bytes count. A download's reset counts as a fault
    // unless the size the server named has arrived whole.
    void dataEnded(bool upload, const QString &reason);
    [[nodiscard]] bool dataClosed() const { return m_dataClosed; }
    [[nodiscard]] QString localError() const { return m_localError; }
    // An upload whose every byte is out: its final reply is awaited without a time limit.
    [[nodiscard]] bool uploadSent(bool upload) const
    {
        return upload && m_dataClosed && m_localError.isEmpty();
    }

    [[nodiscard]] Outcome outcome(bool download) const;
    [[nodiscard]] QString shortText() const;

    // Whether a progress signal is due now; the first and `last` values always are, the rest
    // at most every 64 KiB and every 30 ms.
    [[nodiscard]] bool takeProgress(bool last);

    // The minimum rate: no byte moved for periodMsecs fails, and so do fewer than bytesPerSecond
    // on average over it. A period of 0 watches nothing.
    void setMinimumRate(qint64 bytesPerSecond, int periodMsecs);
    // Starts watching from the server's 1xx; the timer's ticks call checkRate().
    void startRateWatch();
    QTimer &rateTimer() { return m_rateTimer; }
    // The reason the transfer fails for want of speed, if it does.
    [[nodiscard]] std::optional<QString> checkRate();

private:
    struct RateSample
    {
        qint64 msecs = 0;
        qint64 bytes = 0;
    };

    // Uploads: bytes the server has acknowledged (FtpDataConnection::bytesDone()); downloads:
    // bytes written to the device.
    qint64 m_done = 0;
    qint64 m_total = 0;
    bool m_sizeKnown = false;
    bool m_preliminarySeen = false;
    bool m_sourceFinished = false;
    bool m_dataClosed = false;
    bool m_haveFinal = false;
    int m_finalCode = 0;
    QString m_finalText;
    QString m_localError;
    qint64 m_lastReported = -1;
    QElapsedTimer m_sinceReport;

    FtpDataConnection *m_data = nullptr;
    QMetaObject::Connection m_sourceReadyRead;
    QMetaObject::Connection m_sourceFinishedWatch;

    qint64 m_minRate = 0;
    int m_ratePeriod = 0;
    QTimer m_rateTimer;
    QList<RateSample> m_rateSamples;
    QElapsedTimer m_rateClock;
};

#endif // FTPTRANSFER_H
