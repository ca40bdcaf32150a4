#include "ftpcontrolchannel.h"

#include "net/tcpkeepalive.h"

#include <QSignalBlocker>
#include <QTcpSocket>

Q_LOGGING_CATEGORY(lcFtpClient, "zelkor.ftp", QtWarningMsg)

namespace {

constexpr qint64 ControlReadChunk = 16 * 1024;
// A peer that keeps talking while a slot runs a modal loop is held back by TCP once this much
// waits unread, instead of growing our memory.
constexpr qint64 ControlReadBuffer = 64 * 1024;
// A control connection that is silent for KeepAliveIdle seconds is probed every
// KeepAliveInterval seconds; after KeepAliveProbes unanswered probes the link counts as gone.
// This is what bounds the open-ended waits (a verdict, STOR's final reply) on a dead link.
constexpr int KeepAliveIdle = 30;
constexpr int KeepAliveInterval = 10;
constexpr int KeepAliveProbes = 6;

} // namespace

FtpControlChannel::FtpControlChannel(QObject *parent)
    : QObject(parent), m_socket(new QTcpSocket(this))
{
    m_socket->setReadBufferSize(ControlReadBuffer);
    m_connectTimer.setSingleShot(true);
    m_replyTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &FtpControlChannel::connectTimedOut);
    connect(&m_replyTimer, &QTimer::timeout, this, &FtpControlChannel::replyTimedOut);

    connect(m_socket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState socketState) {
                if (socketState == QAbstractSocket::ConnectingState)
                    emit connecting();
            });
    connect(m_socket, &QAbstractSocket::connected, this, &FtpControlChannel::onConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                emit socketError(error, m_socket->errorString());
            });
    connect(m_socket, &QAbstractSocket::disconnected, this, &FtpControlChannel::closedByPeer);
    connect(m_socket, &QIODevice::readyRead, this, &FtpControlChannel::readAll);
}

FtpControlChannel::~FtpControlChannel()
{
    // Nothing the socket says while it goes may reach the owner, which is going too.
    const QSignalBlocker blocker(m_socket);
    m_socket->abort();
}

void FtpControlChannel::connectToHost(const QString &host, quint16 port, int limitMsecs)
{
    if (limitMsecs > 0)
        m_connectTimer.start(limitMsecs);
    m_socket->connectToHost(host, port);
}

void FtpControlChannel::onConnected()
{
    m_connectTimer.stop();
    enableKeepAlive();
    emit connected();
}

void FtpControlChannel::reset()
{
    m_parser.reset();
    m_readBeforeSend = false;
}

QByteArray FtpControlChannel::shownLine(const QByteArray &line)
{
    return line.startsWith("PASS ") ? QByteArrayLiteral("PASS ****") : line;
}

void FtpControlChannel::send(const QByteArray &line)
{
    qCDebug(lcFtpClient) << "->" << shownLine(line);
    wrote(m_socket->bytesAvailable() > 0);
    m_socket->write(line + "\r\n");
}

void FtpControlChannel::sendAbort()
{
    m_socket->write("ABOR\r\n");
    m_socket->flush();
}

void FtpControlChannel::drop()
{
    stopTimers();
    {
        const QSignalBlocker blocker(m_socket);
        m_socket->abort();
    }
    reset();
}

void FtpControlChannel::armReplyTimer(int msecs)
{
    if (msecs > 0)
        m_replyTimer.start(msecs);
    else
        m_replyTimer.stop();
}

void FtpControlChannel::stopTimers()
{
    m_connectTimer.stop();
    m_replyTimer.stop();
}

void FtpControlChannel::enableKeepAlive()
{
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (!TcpKeepAlive::shorten(m_socket->socketDescriptor(), KeepAliveIdle, KeepAliveInterval,
                               KeepAliveProbes))
        qCWarning(lcFtpClient) << "cannot shorten the keepalive intervals";
}

QHostAddress FtpControlChannel::peerAddress() const
{
    return m_socket->peerAddress();
}

void FtpControlChannel::readAll()
{
    if (m_processingReplies)
        return;
    m_processingReplies = true;
    const auto onReply = [this](const FtpReply &reply, bool outOfStep) {
        emit replyRead(reply, outOfStep);
    };
    const auto onError = [this](const QString &why) {
        m_processingReplies = false;
        emit protocolError(why);
    };
    while (m_socket->bytesAvailable() > 0) {
        if (!receive(m_socket->read(ControlReadChunk), onReply, onError))
            return;
    }
    m_processingReplies = false;
}

void FtpControlChannel::wrote(bool unread)
{
    // Bytes already here were sent before the server could see this line.
    m_readBeforeSend = m_parser.hasPendingInput() || unread;
}

bool FtpControlChannel::receive(QByteArrayView bytes, const ReplyHandler &onReply,
                                const ErrorHandler &onError)
{
    if (m_parser.hasError())
        return false;
    m_parser.feed(bytes);
    if (m_parser.hasError()) {
        const QString why = m_parser.errorString();
        qCDebug(lcFtpClient) << "protocol error:" << why;
        onError(why);
        return false;
    }
    while (m_parser.hasReply()) {
        const FtpReply reply = m_parser.takeReply();
        qCDebug(lcFtpClient) << "<-" << reply.code << reply.text;
        const bool outOfStep = m_readBeforeSend;
        m_readBeforeSend = false;
        onReply(reply, outOfStep);
    }
    return true;
}
