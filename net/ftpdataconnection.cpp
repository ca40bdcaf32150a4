#include "ftpdataconnection.h"

#include "net/tcpsendqueue.h"
#include "net/zerocopysend.h"
#include "net/zerocopysource.h"

#include <QHostAddress>
#include <QIODevice>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Uploads read the device in chunks this big and keep at most MaxBuffered bytes waiting in the
// socket, so a large file never sits in memory whole. The kernel's own send buffer keeps the
// peer busy; ours only has to hold the next write. Each time the socket can write, chunks go
// to the kernel until it takes no more: one chunk per event would leave the kernel's buffer
// half empty while the event loop turns. A larger buffer of ours buys no speed, but a slow
// device keeps it full for the whole upload, once per device when many are upgraded at once.
constexpr qint64 UploadChunk = 128 * 1024;
constexpr qint64 MaxBuffered = 256 * 1024;
// The most one writable signal sends before the event loop gets its turn back, so that a peer
// as fast as we are cannot keep the window from repainting or from a click on Cancel.
constexpr qint64 MaxPerEvent = 1024 * 1024;
// Downloads pass through one reused buffer; the socket holds at most DownloadBuffered bytes, so
// a slow local device slows the transfer instead of filling memory.
constexpr qint64 DownloadChunk = 256 * 1024;
constexpr qint64 DownloadBuffered = 1024 * 1024;
// How often an upload looks at what the peer has acknowledged: once the system holds the last
// bytes, nothing else says when the peer takes them. Often enough for a steady bar, rare enough
// to cost nothing with hundreds of uploads at once.
constexpr int AckSampleMsecs = 100;
// How long a download may hear nothing before it asks the system itself whether bytes, the end
// of the stream or a reset are waiting. Some socket layers (wine's, seen with a reset right
// after the last bytes) drop the notice, and the transfer would wait for it forever.
constexpr int QuietCheckMsecs = 250;

} // namespace

FtpDataConnection::FtpDataConnection(Direction direction, QIODevice *device, qint64 size,
                                     QObject *parent)
    : QObject(parent), m_direction(direction), m_device(device), m_size(size),
      m_socket(new QTcpSocket(this))
{
    if (m_direction == Direction::Download) {
        m_socket->setReadBufferSize(DownloadBuffered);
        m_quietTimer = new QTimer(this);
        m_quietTimer->setInterval(QuietCheckMsecs);
        connect(m_quietTimer, &QTimer::timeout, this, &FtpDataConnection::onQuietTick);
    } else {
        // A source of known size that is a file goes out straight from it where the system can.
        if (m_size >= 0)
            m_zeroCopy = dynamic_cast<ZeroCopySource *>(device);
        m_ackTimer = new QTimer(this);
        m_ackTimer->setInterval(AckSampleMsecs);
        connect(m_ackTimer, &QTimer::timeout, this, &FtpDataConnection::onAckTick);
    }
    connect(m_socket, &QAbstractSocket::connected, this, &FtpDataConnection::onConnected);
    connect(m_socket, &QIODevice::readyRead, this, &FtpDataConnection::onReadyRead);
    connect(m_socket, &QIODevice::bytesWritten, this, &FtpDataConnection::onBytesWritten);
    connect(m_socket, &QAbstractSocket::disconnected, this, &FtpDataConnection::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &FtpDataConnection::onError);
}

FtpDataConnection::~FtpDataConnection()
{
    close();
}

void FtpDataConnection::connectToHost(const QHostAddress &address, quint16 port)
{
    m_socket->connectToHost(address, port);
}

void FtpDataConnection::startSending()
{
    m_sending = true;
    if (m_ackTimer && !m_closed && !m_ackTimer->isActive())
        m_ackTimer->start();
    feed();
}

void FtpDataConnection::sourceReadable()
{
    feed();
}

void FtpDataConnection::sourceFinished()
{
    m_sourceFinished = true;
    feed();
}

void FtpDataConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_ackTimer)
        m_ackTimer->stop();
    if (m_quietTimer)
        m_quietTimer->stop();
    if (m_writable)
        m_writable->setEnabled(false);
    // We may be inside one of the socket's own signals: it goes with this object, later.
    m_socket->disconnect(this);
    m_socket->abort();
    releaseWatch();
}

void FtpDataConnection::onConnected()
{
    m_connected = true;
    // Qt reads a reset as an end of stream; the watch can still tell the two apart.
    if (m_direction == Direction::Download) {
        m_resetWatch.watch(m_socket->socketDescriptor());
        m_quietTimer->start();
    }
    emit connected();
}

bool FtpDataConnection::endedByReset() const
{
    return m_resetWatch.endedByReset();
}

void FtpDataConnection::releaseWatch()
{
    m_resetWatch.release();
}

void FtpDataConnection::onReadyRead()
{
    if (m_direction == Direction::Upload) {
        m_socket->readAll();
        return;
    }
    m_heardSinceTick = true;
    if (m_buffer.size() != DownloadChunk)
        m_buffer.resize(DownloadChunk);
    qint64 n = 0;
    while (!m_closed && (n = m_socket->read(m_buffer.data(), DownloadChunk)) > 0) {
        QIODevice *device = m_device;
        if (!device || device->write(m_buffer.constData(), n) != n) {
            fail(tr("Cannot write the local file"));
            return;
        }
        m_done += n;
        emit progressed();
    }
}

void FtpDataConnection::onBytesWritten()
{
    // Counted from what is still buffered, so no emission can be missed or counted twice.
    m_written = m_queued - m_socket->bytesToWrite();
    if (sampleAcknowledged())
        emit progressed();
    // feed() flushes the socket, which reports its writes from inside feed().
    if (!m_closed && !m_feeding)
        feed();
}

bool FtpDataConnection::sampleAcknowledged()
{
    const qintptr socket = m_socket->socketDescriptor();
    if (socket < 0)
        return false;
    // Never back: a queue that is read at another moment than the count may not undo progress.
    const qint64 taken = std::clamp(m_written - TcpSendQueue::unacknowledged(socket), m_done,
                                    qMax(m_done, m_written));
    if (taken == m_done)
        return false;
    m_done = taken;
    return true;
}

void FtpDataConnection::onAckTick()
{
    if (!m_closed && sampleAcknowledged())
        emit progressed();
}

void FtpDataConnection::onQuietTick()
{
    if (m_closed || std::exchange(m_heardSinceTick, false) || !m_resetWatch.readable())
        return;
    // Something waits that nobody reported: the socket reads it now, and tells its end (or its
    // reset) through its usual signals. With input known to wait, this does not block.
    m_socket->waitForReadyRead(0);
}

void FtpDataConnection::onDisconnected()
{
    if (m_direction == Direction::Download) {
        onReadyRead();
        if (m_closed)
            return;
        m_reset = endedByReset();
    } else if (m_inputDone && m_socket->bytesToWrite() == 0) {
        m_sentAll = true;
        m_done = m_queued;
    }
    close();
    emit closed();
}

void FtpDataConnection::onError()
{
    const QString reason = m_socket->errorString();
    if (!m_connected) {
        close();
        emit connectFailed(reason);
        return;
    }
    // A normal end of the stream is handled by onDisconnected().
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(reason);
}

void FtpDataConnection::feed()
{
    if (m_closed || m_direction != Direction::Upload || !m_sending || m_inputDone)
        return;
    QIODevice *device = m_device;
    if (!device) {
        fail(tr("The local file went away"));
        return;
    }
    const QScopedValueRollback<bool> feeding(m_feeding, true);
    if (m_zeroCopy && sendFromFile())
        return;
    const qint64 start = m_queued;
    for (;;) {
        // Returning with our buffer topped up leaves the socket's writable signal to go on.
        if (!fill(device) || m_queued - start >= MaxPerEvent)
            return;
        // Into the kernel as far as it takes now.
        const qint64 waiting = m_socket->bytesToWrite();
        m_socket->flush();
        if (m_closed || m_inputDone || m_socket->bytesToWrite() >= waiting)
            return;
    }
}

bool FtpDataConnection::fill(QIODevice *device)
{
    while (m_socket->bytesToWrite() < MaxBuffered) {
        qint64 wanted = UploadChunk;
        if (m_size >= 0) {
            wanted = qMin(wanted, m_size - m_queued);
            if (wanted == 0) {
                // The announced size is out; a file that has grown since is not what was
                // announced, and the server would keep only a part of it.
                char extra = 0;
                const qint64 more = device->read(&extra, 1);
                if (more != 0) {
                    fail(more < 0 ? tr("Cannot read the local file")
                                  : tr("The local file grew while it was sent"));
                    return false;
                }
                endUpload();
                return false;
            }
        }
        QByteArray &chunk = freeChunk();
        chunk.resize(wanted);
        const qint64 n = device->read(chunk.data(), chunk.size());
        if (n < 0) {
            fail(tr("Cannot read the local file"));
            return false;
        }
        if (n == 0) {
            if (m_size >= 0) {
                fail(tr("The local file shrank while it was sent"));
                return false;
            }
            // A sequential source may just be empty for now; it is done when it says so.
            if (device->isSequential() && !m_sourceFinished && device->isOpen())
                return true;
            endUpload();
            return false;
        }
        chunk.resize(n);
        // The socket keeps the array itself until it is sent: a short read from a sequential
        // source must not hold a whole chunk's worth of memory for a few bytes.
        if (n < wanted / 2)
            chunk.squeeze();
        if (m_socket->write(chunk) != n) {
            fail(m_socket->errorString());
            return false;
        }
        m_queued += n;
    }
    return true;
}

bool FtpDataConnection::sendFromFile()
{
    // Our own writes and Qt's would interleave: only while the socket holds nothing of ours.
    const int file = m_zeroCopy->zeroCopyHandle();
    const qintptr socket = m_socket->socketDescriptor();
    if (file < 0 || socket < 0 || m_socket->bytesToWrite() > 0) {
        m_zeroCopy = nullptr;
        return false;
    }
    const qint64 start = m_queued;
    while (m_queued < m_size) {
        // A slice at a time, and at most MaxPerEvent before the event loop has its turn.
        if (m_queued - start >= MaxPerEvent)
            break;
        qint64 sent = 0;
        QString error;
        const qint64 wanted = qMin(m_size - m_queued, MaxPerEvent - (m_queued - start));
        switch (
            ZeroCopySend::send(socket, file, m_zeroCopy->zeroCopyOffset(), wanted, &sent, &error)) {
        case ZeroCopySend::Status::Sent:
            if (sent == 0) {
                fail(tr("The local file shrank while it was sent"));
                return true;
            }
            if (!m_zeroCopy->zeroCopySent(sent)) {
                fail(tr("Cannot read the local file"));
                return true;
            }
            m_queued += sent;
            m_written = m_queued;
            continue;
        case ZeroCopySend::Status::WouldBlock:
            break;
        case ZeroCopySend::Status::Unsupported:
            // Nothing went out this time: the plain path takes over from here.
            m_zeroCopy = nullptr;
            return false;
        case ZeroCopySend::Status::PeerGone:
            // The socket's own watch reports the close or the reset, as it would on the plain path.
            return true;
        case ZeroCopySend::Status::Failed:
            fail(error);
            return true;
        }
        break;
    }
    if (m_queued > start && sampleAcknowledged())
        emit progressed();
    if (m_closed)
        return true;
    if (m_queued >= m_size) {
        // The end, with the plain path's check that the file has not grown.
        m_zeroCopy = nullptr;
        if (m_writable)
            m_writable->setEnabled(false);
        return false;
    }
    // Woken when the socket has room, or at once when the slice only ran out of its share.
    if (!m_writable) {
        m_writable = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, [this] {
            m_writable->setEnabled(false);
            feed();
        });
    }
    m_writable->setEnabled(true);
    return true;
}

QByteArray &FtpDataConnection::freeChunk()
{
    // The socket shares the arrays it is handed and lets go of each once it is sent. Reading into
    // one it let go of again spares a fresh allocation per chunk, whose every page the kernel
    // would fault in during the read: that cost several times the copy itself. The socket holds
    // at most MaxBuffered bytes and the chunk being sent, so the list stays short.
    for (QByteArray &chunk : m_chunks)
        if (chunk.isDetached())
            return chunk;
    m_chunks.append(QByteArray(UploadChunk, Qt::Uninitialized));
    return m_chunks.last();
}

void FtpDataConnection::endUpload()
{
    m_inputDone = true;
    m_chunks.clear();
    // The end of an upload is the end of its data connection; it counts as sent once the socket
    // has written every byte and closed (onDisconnected()).
    m_socket->disconnectFromHost();
}

void FtpDataConnection::fail(const QString &reason)
{
    // What the peer took before the fault, while the system can still tell.
    if (m_direction == Direction::Upload && !m_closed)
        sampleAcknowledged();
    close();
    emit failed(reason);
}
