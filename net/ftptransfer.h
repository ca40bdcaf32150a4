#ifndef FTPTRANSFER_H
#define FTPTRANSFER_H

// One file transfer of the client: its direction, its counts, its data connection
// (FtpDataConnection) with the limit on its opening, the minimum-rate watch, the progress
// throttle, and the rule that says when it is over and how. Its own waits end in timedOut().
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
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

class QHostAddress;
class QIODevice;

class FtpTransfer : public QObject
{
    Q_OBJECT

public:
    using Direction = FtpDataConnection::Direction;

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
    Q_ENUM(Outcome)

    explicit FtpTransfer(QObject *parent = nullptr);
    ~FtpTransfer() override;

    // Forgets the last transfer, for a new command.
    void reset();
    // Forgets the last transfer and begins one that moves `device`'s bytes in `direction`,
    // which holds until the next start. An upload learns its size here from a device that has
    // one; a sequential source is watched from now on, as it may finish before the data
    // connection is open.
    void start(Direction direction, QIODevice *device);
    [[nodiscard]] Direction direction() const { return m_direction; }
    [[nodiscard]] bool isUpload() const { return m_direction == Direction::Upload; }

    // Uploads of a source with a size: exactly `total` bytes will go out. Downloads: the size
    // the server named (SIZE), which bounds nothing but feeds the progress and tells a cut
    // download.
    void setTotal(qint64 total);
    [[nodiscard]] qint64 done() const { return m_done; }
    [[nodiscard]] qint64 total() const { return m_total; }
    [[nodiscard]] bool sizeKnown() const { return m_sizeKnown; }

    // Makes the data connection and connects it to `address`; it must open within `limitMsecs`
    // (0: as long as the link lives) or the transfer times out. What becomes of it comes as
    // dataOpened() or dataOpenFailed(), then dataMoved() and dataFinished().
    void openData(const QHostAddress &address, quint16 port, int limitMsecs);
    [[nodiscard]] bool hasData() const { return m_data != nullptr; }
    // Drops the data connection, if any, and stops the transfer's waits; no signal of either
    // comes afterwards.
    void teardown();

    // The server's 1xx: the bytes may flow. The first one starts the rate watch; only after
    // it may a final reply end the transfer.
    void serverReady();
    [[nodiscard]] bool preliminarySeen() const { return m_preliminarySeen; }
    void setFinalReply(int code, const QString &text);
    [[nodiscard]] int finalCode() const { return m_finalCode; }
    [[nodiscard]] QString finalText() const { return m_finalText; }
    // The data connection has ended (dataFinished() was said).
    [[nodiscard]] bool dataClosed() const { return m_dataClosed; }
    [[nodiscard]] QString localError() const { return m_localError; }
    // An upload whose every byte is out: its final reply is awaited without a time limit.
    [[nodiscard]] bool uploadSent() const
    {
        return isUpload() && m_dataClosed && m_localError.isEmpty();
    }

    [[nodiscard]] Outcome outcome() const;
    [[nodiscard]] QString shortText() const;

    // Whether a progress signal is due now; the first and `last` values always are, the rest
    // at most every 64 KiB and every 30 ms.
    [[nodiscard]] bool takeProgress(bool last);

    // The minimum rate: no byte moved for periodMsecs fails, and so do fewer than bytesPerSecond
    // on average over it, counted from the server's 1xx. A period of 0 watches nothing.
    void setMinimumRate(qint64 bytesPerSecond, int periodMsecs);

signals:
    // The data connection did not open in time, or the bytes moved too slowly; `why` says
    // which. The transfer is not torn down: that is its owner's call.
    void timedOut(const QString &why);
    void dataOpened();
    // The data connection could not be opened; the server owes nothing for it yet.
    void dataOpenFailed(const QString &reason);
    // Bytes moved; done() has the new count.
    void dataMoved();
    // The data connection has ended and is gone; localError() and outcome() say how it went.
    // `faulted`: a socket or local fault ended it, not a close.
    void dataFinished(bool faulted);

private:
    // Watches a sequential upload source: more may be readable, or it has ended.
    void watchSource(QIODevice *device);
    void updateDone();
    // The data connection ended, as a close (`reason` empty) or a fault. An upload's close
    // before every byte went out counts as a fault: the server may answer 226 to a data
    // connection it closed early, so our own bytes count. A download's reset counts as a fault
    // unless the size the server named has arrived whole.
    void dataEnded(const QString &reason);
    void startRateWatch();
    void checkRate();
    // The reason the transfer fails for want of speed, if it does.
    [[nodiscard]] std::optional<QString> rateShortfall();

    struct RateSample
    {
        qint64 msecs = 0;
        qint64 bytes = 0;
    };

    Direction m_direction = Direction::Download;
    QPointer<QIODevice> m_device;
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
    QTimer m_connectTimer;

    qint64 m_minRate = 0;
    int m_ratePeriod = 0;
    QTimer m_rateTimer;
    QList<RateSample> m_rateSamples;
    QElapsedTimer m_rateClock;
};

#endif // FTPTRANSFER_H
