#include "ftpcontrolchannel.h"

#include "net/tcpkeepalive.h"

#include <QSignalBlocker>
#include <QTcpSocket>

Q_LOGGING_CATEGORY(lcFtpClient, "zelkor.ftp", QtWarningMsg)

namespace {

constexpr qint64 ControlReadChunk = 16 * 1024;
// A control connection that is silent for KeepAliveIdle seconds is probed every
// KeepAliveInterval seconds; after KeepAliveProbes unanswered probes the link counts as gone.
// This is what bounds the open-ended waits (a verdict, STOR's final reply) on a dead link.
constexpr int KeepAliveIdle = 30;
constexpr int KeepAliveInterval = 10;
constexpr int KeepAliveProbes = 6;

} // namespace

FtpControlChannel::FtpControlChannel(QTcpSocket *socket) : m_socket(socket) {}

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
    wrote(m_socket && m_socket->bytesAvailable() > 0);
    if (m_socket)
        m_socket->write(line + "\r\n");
}

void FtpControlChannel::sendAbort()
{
    if (!m_socket)
        return;
    m_socket->write("ABOR\r\n");
    m_socket->flush();
}

void FtpControlChannel::drop()
{
    if (m_socket) {
        const QSignalBlocker blocker(m_socket);
        m_socket->abort();
    }
    reset();
}

void FtpControlChannel::enableKeepAlive()
{
    if (!m_socket)
        return;
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (!TcpKeepAlive::shorten(m_socket->socketDescriptor(), KeepAliveIdle, KeepAliveInterval,
                               KeepAliveProbes))
        qCWarning(lcFtpClient) << "cannot shorten the keepalive intervals";
}

QHostAddress FtpControlChannel::peerAddress() const
{
    return m_socket ? m_socket->peerAddress() : QHostAddress();
}

void FtpControlChannel::readAll(const ReplyHandler &onReply, const ErrorHandler &onError)
{
    if (!m_socket || m_processingReplies)
        return;
    m_processingReplies = true;
    while (m_socket->bytesAvailable() > 0) {
        if (!receive(m_socket->read(ControlReadChunk), onReply, [&](const QString &why) {
                m_processingReplies = false;
                onError(why);
            }))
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
