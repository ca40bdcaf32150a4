#ifndef FTPCLIENT_H
#define FTPCLIENT_H

// An asynchronous FTP client for the GUI thread (RFC 959; anonymous login per RFC 1635;
// PASV on IPv4, EPSV per RFC 2428 on IPv6). Every operation is queued and returns an id; commands
// run strictly in order and each one ends in exactly one commandFinished(), each started queue in
// done().

#include <QObject>
#include <QString>

class QIODevice;

class FtpClient : public QObject
{
    Q_OBJECT

public:
    enum State { Unconnected, HostLookup, Connecting, Connected, LoggedIn, Closing };
    Q_ENUM(State)
    // HostUnreachable: the connect found no route to the host or its network. TimedOut: a
    // connect or a protocol step took too long. RemoteClosed: the server closed the control
    // connection. ProtocolError: a reply that breaks the protocol or comes out of step.
    // ServerRefused: the server answered with a refusal, whose code errorReplyCode() gives.
    enum Error {
        NoError,
        UnknownError,
        HostNotFound,
        ConnectionRefused,
        HostUnreachable,
        NotConnected,
        TimedOut,
        RemoteClosed,
        ProtocolError,
        ServerRefused
    };
    Q_ENUM(Error)
    // The values of the classic FTP client's command kinds, which callers may compare as numbers.
    enum Command {
        None = 0,
        SetTransferMode = 1,
        ConnectToHost = 3,
        Login = 4,
        Close = 5,
        Get = 8,
        Put = 9,
        RawCommand = 14
    };
    Q_ENUM(Command)
    enum TransferMode { Active, Passive };
    Q_ENUM(TransferMode)
    enum TransferType { Binary, Ascii };
    Q_ENUM(TransferType)

    explicit FtpClient(QObject *parent = nullptr);
    ~FtpClient() override;

    // Each call queues a command and returns its id; the queue starts from the event loop, so
    // no signal about a command arrives before its caller holds the id.
    int connectToHost(const QString &host, quint16 port = 21);
    // Null user and password give the anonymous login; an empty string is sent as it is.
    int login(const QString &user = QString(), const QString &password = QString());
    int close();
    // Active mode is not supported: the command finishes with an error.
    int setTransferMode(TransferMode mode);
    // The device is read in chunks as the socket drains; it must stay alive until the command
    // has finished. The client neither opens, closes nor deletes it. A device with a size (not
    // sequential) must give exactly the bytes from its position to its end at the start: one
    // that shrinks or grows meanwhile fails the upload. Progress counts bytes the server has
    // acknowledged, where the system tells, else bytes the socket wrote.
    // Once every byte is out, the server's final reply is awaited without a time limit.
    int put(QIODevice *device, const QString &file, TransferType type = Binary);
    // Data is written to the device as it arrives; a failed write fails the command, and so
    // does a null device. The size the server names only feeds the progress.
    int get(const QString &file, QIODevice *device, TransferType type = Binary);
    // Replies arrive through rawCommandReply() before the command finishes; a raw command waits
    // for its final reply without a time limit.
    int rawCommand(const QString &command);
    // Whether text holds a CR, LF or NUL: as a command argument it would end the command line
    // and smuggle in another. Such names, paths and commands are refused.
    static bool holdsLineBreak(const QString &text);

    int currentId() const;
    Command currentCommand() const;
    State state() const;
    Error error() const;
    // The server's reply code when error() is ServerRefused, else 0.
    int errorReplyCode() const;
    // The last error, as the user reads it: the failed step's name, then the detail.
    QString errorString() const;
    // The last error without the step's name: the server's own text for a refusal, else what
    // went wrong (a timeout, a protocol error, a cut transfer...). Empty without an error.
    QString errorDetail() const;
    bool hasPendingCommands() const;

    // Limits for the protocol steps, in milliseconds (raw commands have none). The reply
    // timeout bounds the greeting, the login and QUIT, and by default every other step too.
    void setConnectTimeout(int msecs);
    void setReplyTimeout(int msecs);
    // The limit on each wait of the commands after the login: the answers to TYPE, SIZE, PASV,
    // ALLO, the opening of the data connection, the 1xx before a transfer, a pause in its data
    // and a download's final reply. 0 waits as long as the link lives; -1 (the default) follows
    // the reply timeout, and the connect timeout for the data connection.
    void setCommandTimeout(int msecs);
    // A transfer that moves no byte for periodMsecs, or fewer than bytesPerSecond on average
    // over it, counted from the server's 1xx until the data connection ends, fails with
    // TimedOut. A period of 0 turns it off (the default); a rate of 0 leaves the stall only.
    void setMinimumRate(qint64 bytesPerSecond, int periodMsecs);

public slots:
    // Drops the queued commands without a signal and ends the running one with an error.
    void abort();

signals:
    void stateChanged(int state);
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void done(bool error);
    void dataTransferProgress(qint64 done, qint64 total);
    void rawCommandReply(int replyCode, const QString &detail);
    // The dialogue as it goes, for a log: each command line as written (CRLF left off, PASS's
    // argument masked) and each reply as read, whatever it answers. Slots must not abort or
    // delete the client.
    void commandSent(const QString &line);
    void replyReceived(int replyCode, const QString &text);

private:
    class Private;
    Private *d = nullptr;
};

#endif // FTPCLIENT_H
