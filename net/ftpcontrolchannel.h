#ifndef FTPCONTROLCHANNEL_H
#define FTPCONTROLCHANNEL_H

// The control connection of an FTP session (RFC 959): command lines out, replies in. It keeps
// the one rule that says whether a reply can answer the command just written: a reply whose
// first bytes were read before the command went out cannot. What a reply means for its command
// is the client's business.
//
// The reply path (wrote(), receive()) needs no socket, so it can be fuzzed on its own; the
// socket, when there is one, is the client's and only borrowed here.

#include "ftpreplyparser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QString>

#include <functional>

class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcFtpClient)

class FtpControlChannel
{
public:
    // `outOfStep`: the reply began before the command now running was written.
    using ReplyHandler = std::function<void(const FtpReply &reply, bool outOfStep)>;
    using ErrorHandler = std::function<void(const QString &why)>;

    // `socket` may be null for the reply path alone.
    explicit FtpControlChannel(QTcpSocket *socket);

    // A new connection: nothing read, nothing owed.
    void reset();
    // Writes a command line (CRLF added) and remembers whether a reply was already under way.
    void send(const QByteArray &line);
    // A command line as it may be shown or logged: a password is masked.
    [[nodiscard]] static QByteArray shownLine(const QByteArray &line);
    // A running STOR or RETR is told to stop; its answer is not awaited.
    void sendAbort();
    // Drops the connection at once, without a signal from the socket, and forgets what it read.
    void drop();
    // Probes a silent connection so that an open-ended wait on a dead link ends.
    void enableKeepAlive();
    [[nodiscard]] QHostAddress peerAddress() const;

    // Reads what the socket holds and hands on each reply, or the parser's error, in order.
    // A handler may drop the connection or spin a modal loop: replies read meanwhile wait for
    // the outer call, so they keep their order.
    void readAll(const ReplyHandler &onReply, const ErrorHandler &onError);

    // The reply path. wrote() marks a command line written (`unread`: bytes the transport
    // holds and the parser has not seen yet); receive() feeds bytes and hands on the replies
    // they complete. False once the parser has failed: nothing more is read.
    void wrote(bool unread);
    [[nodiscard]] bool receive(QByteArrayView bytes, const ReplyHandler &onReply,
                               const ErrorHandler &onError);

private:
    QTcpSocket *m_socket;
    FtpReplyParser m_parser;
    // Set when a command went out while bytes the server had sent before it were still unread:
    // the next reply began before the server could have seen the command, so it cannot be its
    // answer.
    bool m_readBeforeSend = false;
    bool m_processingReplies = false;
};

#endif // FTPCONTROLCHANNEL_H
