#ifndef FTPCONTROLCHANNEL_H
#define FTPCONTROLCHANNEL_H

// The control connection of an FTP session (RFC 959): command lines out, replies in. It keeps
// the one rule that says whether a reply can answer the command just written: a reply whose
// first bytes were read before the command went out cannot. What a reply means for its command
// is the client's business.
//
// The channel owns its socket and the timers of its waits (the connect, each reply) and tells
// what happens through its signals; which limit a step gets is the client's business. The reply
// path (wrote(), receive()) does not touch the socket, so it can be fuzzed on its own.

#include "ftpreplyparser.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcFtpClient)

class FtpControlChannel : public QObject
{
    Q_OBJECT

public:
    // `outOfStep`: the reply began before the command now running was written.
    using ReplyHandler = std::function<void(const FtpReply &reply, bool outOfStep)>;
    using ErrorHandler = std::function<void(const QString &why)>;

    explicit FtpControlChannel(QObject *parent = nullptr);
    ~FtpControlChannel() override;

    // A new connection: nothing read, nothing owed.
    void reset();
    // Connects; the connect must end within `limitMsecs` (0: as the system allows) or
    // connectTimedOut() says it did not. The end comes as connected() or socketError().
    void connectToHost(const QString &host, quint16 port, int limitMsecs);
    // Writes a command line (CRLF added) and remembers whether a reply was already under way.
    void send(const QByteArray &line);
    // A command line as it may be shown or logged: a password is masked.
    [[nodiscard]] static QByteArray shownLine(const QByteArray &line);
    // A running STOR or RETR is told to stop; its answer is not awaited.
    void sendAbort();
    // Drops the connection at once, without a signal from the socket, stops the waits and
    // forgets what it read.
    void drop();
    [[nodiscard]] QHostAddress peerAddress() const;

    // Waits `msecs` for a reply, from now, and then says replyTimedOut(); 0 or less waits as
    // long as the link lives.
    void armReplyTimer(int msecs);
    // Ends the connect's and the reply's wait.
    void stopTimers();

    // Reads what the socket holds and tells each reply, or the parser's error, in order. A
    // slot may drop the connection or spin a modal loop: replies read meanwhile wait for the
    // outer call, so they keep their order.
    void readAll();

    // The reply path. wrote() marks a command line written (`unread`: bytes the transport
    // holds and the parser has not seen yet); receive() feeds bytes and hands on the replies
    // they complete. False once the parser has failed: nothing more is read.
    void wrote(bool unread);
    [[nodiscard]] bool receive(QByteArrayView bytes, const ReplyHandler &onReply,
                               const ErrorHandler &onError);

signals:
    // The socket has begun its connect to the host's address.
    void connecting();
    void connected();
    // `text` is the socket's own words for it.
    void socketError(QAbstractSocket::SocketError error, const QString &text);
    void closedByPeer();
    void replyRead(const FtpReply &reply, bool outOfStep);
    void protocolError(const QString &why);
    void connectTimedOut();
    void replyTimedOut();

private:
    void onConnected();
    // Probes a silent connection so that an open-ended wait on a dead link ends.
    void enableKeepAlive();

    QTcpSocket *m_socket = nullptr;
    QTimer m_connectTimer;
    QTimer m_replyTimer;
    FtpReplyParser m_parser;
    // Set when a command went out while bytes the server had sent before it were still unread:
    // the next reply began before the server could have seen the command, so it cannot be its
    // answer.
    bool m_readBeforeSend = false;
    bool m_processingReplies = false;
};

#endif // FTPCONTROLCHANNEL_H
