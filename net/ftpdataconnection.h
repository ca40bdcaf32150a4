#ifndef FTPDATACONNECTION_H
#define FTPDATACONNECTION_H

// One passive data connection of an FTP transfer (RFC 959): it connects to the port the server
// named and moves bytes, in one direction, between the socket and a local device, which it
// neither opens, closes nor deletes. What the bytes mean for the command is the client's
// business; this class only says what happened to them.

#include "net/tcpresetwatch.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class QHostAddress;
class QIODevice;
class QSocketNotifier;
class QTcpSocket;
class QTimer;
class ZeroCopySource;

class FtpDataConnection : public QObject
{
    Q_OBJECT

public:
    enum class Direction { Upload, Download };

    // An upload with a `size` of 0 or more must send exactly that many bytes; -1 sends the
    // source until its end.
    FtpDataConnection(Direction direction, QIODevice *device, qint64 size,
                      QObject *parent = nullptr);
    ~FtpDataConnection() override;

    void connectToHost(const QHostAddress &address, quint16 port);
    // Uploads: the server is ready, the bytes may flow. Calling it again does no harm.
    void startSending();
    // Uploads: more of a sequential source may be readable now.
    void sourceReadable();
    // Uploads: a sequential source will give nothing more.
    void sourceFinished();
    // Drops the connection at once; no signal comes from this object afterwards.
    void close();

    // Uploads: bytes the peer has acknowledged, as far as the system tells (TcpSendQueue), else
    // bytes the socket has written; once the upload has closed whole, every byte. Downloads:
    // bytes written to the device.
    qint64 bytesDone() const { return m_done; }
    // Uploads: the whole source went out and the connection ended with nothing left unwritten.
    bool sentAll() const { return m_sentAll; }
    // Downloads: the peer ended the stream with a reset rather than a close. Whether the bytes
    // that came before it are whole is the transfer's judgement.
    bool endedInReset() const { return m_reset; }

signals:
    void connected();
    void connectFailed(const QString &reason);
    void progressed();
    // The connection ended: closed by the peer (endedInReset() tells a download's reset), or by
    // us after an upload's last byte.
    void closed();
    // A local or socket fault; the connection is already closed.
    void failed(const QString &reason);

private:
    void onConnected();
    void onReadyRead();
    void onBytesWritten();
    void onDisconnected();
    void onError();
    void feed();
    // Tops up the socket's buffer from the device; false when the upload has ended or failed.
    [[nodiscard]] bool fill(QIODevice *device);
    // Uploads: a chunk buffer the socket is done with, or a new one.
    QByteArray &freeChunk();
    void endUpload();
    // Uploads from a file: hands the next slices to the socket straight from the file; false
    // when the plain path must go on instead.
    bool sendFromFile();
    // Uploads: takes the peer's acknowledged count from the system; true when it grew.
    bool sampleAcknowledged();
    void onAckTick();
    // Downloads: after a quiet spell, asks the system whether anything waits to be read.
    void onQuietTick();
    void fail(const QString &reason);
    // Downloads: whether the peer ended the stream with a reset rather than a close.
    [[nodiscard]] bool endedByReset() const;
    void releaseWatch();

    Direction m_direction;
    QPointer<QIODevice> m_device;
    qint64 m_size = -1;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    // Uploads: the chunks handed to the socket, read into again once it has sent them.
    QList<QByteArray> m_chunks;
    qint64 m_queued = 0;
    // Uploads: bytes the socket has handed to the system.
    qint64 m_written = 0;
    qint64 m_done = 0;
    // Uploads: looks at the send queue while the peer drains what the system holds.
    QTimer *m_ackTimer = nullptr;
    // Downloads: looks for input the event loop did not report, and whether any came meanwhile.
    QTimer *m_quietTimer = nullptr;
    bool m_heardSinceTick = false;
    // Uploads from a file, while the system sends them for us: the source, and a watch on the
    // socket for room in its buffer.
    ZeroCopySource *m_zeroCopy = nullptr;
    QSocketNotifier *m_writable = nullptr;
    bool m_connected = false;
    bool m_sending = false;
    bool m_sourceFinished = false;
    bool m_inputDone = false;
    bool m_sentAll = false;
    bool m_closed = false;
    bool m_feeding = false;
    bool m_reset = false;
    // Downloads: a second hold on the connection, kept until the stream has ended.
    TcpResetWatch m_resetWatch;
};

#endif // FTPDATACONNECTION_H
