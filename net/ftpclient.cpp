// The FTP client: a queue of commands, the control connection's state machine and one passive
// data connection per transfer (RFC 959). Anonymous login follows RFC 1635; EPSV comes from
// RFC 2428 and is used only on IPv6, where 227 cannot work. Everything runs in the GUI thread's
// event loop: nothing here blocks or waits.
//
// Rules the code below keeps, whatever the peer does:
// - every started command ends in exactly one commandFinished(), every started queue in done();
// - a failure that leaves a reply owed by the server (timeout, malformed reply, abort) drops the
//   control connection instead of guessing how to get back in step;
// - after any signal the code re-checks that its command is still the running one (`epoch`),
//   because slots may abort, queue commands or run a modal loop in which more events arrive.

#include "ftpclient.h"

#include "ftpreplyparser.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QLoggingCategory>
#include <QPointer>
#include <QSignalBlocker>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

Q_LOGGING_CATEGORY(lcFtpClient, "zelkor.ftp", QtWarningMsg)

namespace {

// Uploads read the device in chunks this big and keep at most MaxBuffered bytes waiting in the
// data socket, so a large file never sits in memory whole.
constexpr qint64 UploadChunk = 256 * 1024;
constexpr qint64 MaxBuffered = 1024 * 1024;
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
// Downloads pass through one reused buffer; the data socket holds at most DownloadBuffered
// bytes, so a slow local device slows the transfer instead of filling memory.
constexpr qint64 DownloadChunk = 256 * 1024;
constexpr qint64 DownloadBuffered = 1024 * 1024;
// Progress goes to a window that repaints on every signal: report at most every 64 KiB and
// every 30 ms, plus the first and the last value.
constexpr qint64 ProgressBytes = 64 * 1024;
constexpr qint64 ProgressMsecs = 30;

bool holdsControlCharacter(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) ||
           text.contains(QChar(0));
}

bool isPositiveCompletion(int code)
{
    return code >= 200 && code < 300;
}

} // namespace

class FtpClient::Private
{
public:
    // What the command is waiting for.
    enum class Step {
        Idle,
        Connecting,
        Greeting,
        User,
        Pass,
        Quit,
        Type,
        Size,
        Epsv,
        Pasv,
        DataConnect,
        Allo,
        Transfer,
        Raw
    };

    struct Request
    {
        int id = 0;
        Command kind = None;
        QString host;
        quint16 port = 0;
        QString user;
        QString password;
        QString file;
        QPointer<QIODevice> device;
        TransferType type = Binary;
        TransferMode mode = Passive;
        QString raw;
    };

    struct Transfer
    {
        // Uploads: `done` counts bytes the data socket has written, `queued` those handed to it.
        qint64 done = 0;
        qint64 queued = 0;
        qint64 total = 0;
        bool sizeKnown = false;
        // The 1xx to STOR/RETR has come: only now may a final reply end the transfer.
        bool preliminarySeen = false;
        bool streaming = false;
        bool inputDone = false;
        bool sourceFinished = false;
        bool dataClosed = false;
        bool haveFinal = false;
        int finalCode = 0;
        QString finalText;
        QString localError;
        qint64 lastReported = -1;
        QElapsedTimer sinceReport;
    };

    explicit Private(FtpClient *owner);
    ~Private();

    int enqueue(Request request);
    void startNext();
    void execute();
    // `replyCode` is the server's refusing reply, kept for errorReplyCode() with ServerRefused.
    void finish(bool failed, Error code = NoError, const QString &text = QString(),
                int replyCode = 0);
    void fail(Error code, const QString &text, bool dropConnection, int replyCode = 0);
    void deliverAbort();
    void abort();

    bool commandActive() const { return running && !finishing && !abortPending; }
    QString failText(const QString &detail) const;
    void setState(State newState);
    void dropControl();
    void send(const QByteArray &line, Step next, bool timed = true);
    void armReplyTimer();

    void startConnect();
    void startLogin();
    void startClose();
    void startTransfer();
    void startRaw();
    void enterPassive();
    void openData(quint16 port);

    void onControlConnected();
    void onControlError(QAbstractSocket::SocketError socketError);
    void controlLost(const QString &reason);
    void readControl();
    void handleReply(const FtpReply &reply);
    void handleTransferReply(const FtpReply &reply);
    void onTimeout(bool connectPhase);

    void onDataConnected();
    void onDataReadyRead();
    void onDataClosed();
    void onDataError(QAbstractSocket::SocketError socketError);
    void onDataBytesWritten();
    void feedUpload();
    void endUpload();
    void abandonData(const QString &reason);
    void enableKeepAlive();
    void maybeFinishTransfer();
    [[nodiscard]] bool reportProgress(bool last);
    void teardownData();

    FtpClient *q;
    QTcpSocket *control = nullptr;
    QTcpSocket *data = nullptr;
    QTimer startTimer;
    QTimer replyTimer;
    QTimer connectTimer;
    QTimer abortTimer;
    FtpReplyParser parser;

    QList<Request> pending;
    Request current;
    int nextId = 1;
    bool running = false;
    bool finishing = false;
    bool abortPending = false;
    bool abortedWhileFinishing = false;
    // abort() dropped the connection; stateChanged(Unconnected) is delivered with its outcome.
    bool announceUnconnected = false;
    bool processingReplies = false;
    // Bumped whenever the running command ends or is aborted: code that emitted a signal
    // compares it to see whether its command survived the slots.
    quint64 epoch = 0;

    State state = Unconnected;
    Error lastError = NoError;
    QString lastErrorText;
    int lastReplyCode = 0;
    int connectTimeout = 30000;
    int replyTimeout = 60000;

    Step step = Step::Idle;
    bool epsvRefused = false;
    Transfer transfer;
    QByteArray downloadBuffer;
    QMetaObject::Connection sourceReadyRead;
    QMetaObject::Connection sourceFinished;
};

FtpClient::Private::Private(FtpClient *owner) : q(owner), control(new QTcpSocket(owner))
{
    startTimer.setSingleShot(true);
    startTimer.setInterval(0);
    abortTimer.setSingleShot(true);
    abortTimer.setInterval(0);
    replyTimer.setSingleShot(true);
    connectTimer.setSingleShot(true);
    control->setReadBufferSize(ControlReadBuffer);

    QObject::connect(&startTimer, &QTimer::timeout, q, [this] { startNext(); });
    QObject::connect(&abortTimer, &QTimer::timeout, q, [this] { deliverAbort(); });
    QObject::connect(&replyTimer, &QTimer::timeout, q, [this] { onTimeout(false); });
    QObject::connect(&connectTimer, &QTimer::timeout, q, [this] { onTimeout(true); });

    QObject::connect(control, &QAbstractSocket::stateChanged, q,
                     [this](QAbstractSocket::SocketState socketState) {
                         if (step == Step::Connecting && commandActive() &&
                             socketState == QAbstractSocket::ConnectingState)
                             setState(Connecting);
                     });
    QObject::connect(control, &QAbstractSocket::connected, q, [this] { onControlConnected(); });
    QObject::connect(control, &QAbstractSocket::errorOccurred, q,
                     [this](QAbstractSocket::SocketError e) { onControlError(e); });
    QObject::connect(control, &QAbstractSocket::disconnected, q,
                     [this] { controlLost(tr("Connection closed by the server")); });
    QObject::connect(control, &QIODevice::readyRead, q, [this] { readControl(); });
}

FtpClient::Private::~Private()
{
    // The sockets are children of the client and go with it; nothing they still emit may reach
    // this object once it is gone.
    teardownData();
    control->disconnect();
    control->abort();
}

QString FtpClient::Private::failText(const QString &detail) const
{
    switch (current.kind) {
    case ConnectToHost:
        return FtpClient::tr("Connecting to host failed: %1").arg(detail);
    case Login:
        return FtpClient::tr("Login failed: %1").arg(detail);
    case Put:
        return FtpClient::tr("Uploading file failed: %1").arg(detail);
    case Get:
        return FtpClient::tr("Downloading file failed: %1").arg(detail);
    case Close:
        return FtpClient::tr("Closing the connection failed: %1").arg(detail);
    default:
        return detail;
    }
}

int FtpClient::Private::enqueue(Request request)
{
    request.id = nextId++;
    pending.append(request);
    // Started from the event loop so that the caller holds the id before any signal about it.
    if (!running && !abortPending)
        startTimer.start();
    return request.id;
}

void FtpClient::Private::startNext()
{
    if (running || abortPending || pending.isEmpty())
        return;
    current = pending.takeFirst();
    running = true;
    step = Step::Idle;
    transfer = Transfer();
    lastError = NoError;
    lastErrorText.clear();
    lastReplyCode = 0;
    const quint64 started = ++epoch;
    emit q->commandStarted(current.id);
    if (started != epoch)
        return;
    execute();
}

void FtpClient::Private::execute()
{
    switch (current.kind) {
    case ConnectToHost:
        startConnect();
        return;
    case Login:
        startLogin();
        return;
    case Close:
        startClose();
        return;
    case SetTransferMode:
        if (current.mode == Active)
            fail(UnknownError, tr("Active transfer mode is not supported"), false);
        else
            finish(false);
        return;
    case Put:
    case Get:
        startTransfer();
        return;
    case RawCommand:
        startRaw();
        return;
    default:
        fail(UnknownError, tr("Unsupported command"), false);
        return;
    }
}

void FtpClient::Private::finish(bool failed, Error code, const QString &text, int replyCode)
{
    if (!running || finishing)
        return;
    ++epoch;
    replyTimer.stop();
    connectTimer.stop();
    teardownData();
    step = Step::Idle;
    if (failed) {
        Q_ASSERT((code == ServerRefused) == (replyCode != 0));
        lastError = code;
        lastErrorText = text;
        lastReplyCode = code == ServerRefused ? replyCode : 0;
        // Commands queued after a failure would run on a connection in an unknown state.
        pending.clear();
        qCDebug(lcFtpClient) << "command" << current.id << "failed:" << text;
    }

    finishing = true;
    emit q->commandFinished(current.id, failed);
    finishing = false;
    running = false;
    current = Request();

    const bool queueFailed = failed || abortedWhileFinishing;
    abortedWhileFinishing = false;
    if (queueFailed) {
        emit q->done(true);
        // Commands queued from the slots above start afresh, from the event loop.
        if (!pending.isEmpty() && !running)
            startTimer.start();
        return;
    }
    if (!pending.isEmpty()) {
        startNext();
        return;
    }
    emit q->done(false);
}

void FtpClient::Private::fail(Error code, const QString &text, bool dropConnection, int replyCode)
{
    if (!commandActive())
        return;
    if (dropConnection && state != Unconnected) {
        const quint64 before = epoch;
        dropControl();
        setState(Unconnected);
        if (before != epoch)
            return;
    }
    finish(true, code, text, replyCode);
}

void FtpClient::Private::abort()
{
    // Queued commands go silently; only a started command is owed its signals.
    pending.clear();
    startTimer.stop();
    if (!running || abortPending)
        return;
    if (finishing) {
        abortedWhileFinishing = true;
        return;
    }
    abortPending = true;
    ++epoch;
    replyTimer.stop();
    connectTimer.stop();
    // A command that has touched the network may leave replies or data owed; dropping the
    // connection is the one resynchronisation that cannot go wrong (a server may answer ABOR
    // with one reply or two).
    if (step != Step::Idle && state != Unconnected) {
        dropControl();
        state = Unconnected;
        announceUnconnected = true;
    }
    teardownData();
    step = Step::Idle;
    // Callers abort from slots and then delete the client: the outcome arrives from the event
    // loop, never from inside this call.
    abortTimer.start();
}

void FtpClient::Private::deliverAbort()
{
    abortPending = false;
    if (announceUnconnected) {
        announceUnconnected = false;
        const quint64 before = epoch;
        emit q->stateChanged(Unconnected);
        if (before != epoch)
            return;
    }
    // commandActive() is false while abortPending was set, so finish directly.
    finish(true, UnknownError, failText(tr("Aborted")));
}

void FtpClient::Private::setState(State newState)
{
    if (state == newState)
        return;
    state = newState;
    emit q->stateChanged(newState);
}

void FtpClient::Private::dropControl()
{
    replyTimer.stop();
    connectTimer.stop();
    teardownData();
    {
        const QSignalBlocker blocker(control);
        control->abort();
    }
    parser.reset();
    epsvRefused = false;
}

void FtpClient::Private::send(const QByteArray &line, Step next, bool timed)
{
    if (line.startsWith("PASS "))
        qCDebug(lcFtpClient) << "->"
                             << "PASS ****";
    else
        qCDebug(lcFtpClient) << "->" << line;
    step = next;
    control->write(line + "\r\n");
    if (timed)
        armReplyTimer();
    else
        replyTimer.stop();
}

void FtpClient::Private::armReplyTimer()
{
    if (replyTimeout > 0)
        replyTimer.start(replyTimeout);
}

void FtpClient::Private::startConnect()
{
    if (state != Unconnected) {
        fail(UnknownError, failText(tr("Already connected")), false);
        return;
    }
    parser.reset();
    epsvRefused = false;
    const quint64 started = epoch;
    setState(HostLookup);
    if (started != epoch)
        return;
    step = Step::Connecting;
    if (connectTimeout > 0)
        connectTimer.start(connectTimeout);
    control->connectToHost(current.host, current.port);
}

void FtpClient::Private::onControlConnected()
{
    if (step != Step::Connecting || !commandActive())
        return;
    connectTimer.stop();
    enableKeepAlive();
    const quint64 started = epoch;
    setState(Connected);
    if (started != epoch)
        return;
    // The command finishes on the server's greeting, not on the TCP connect.
    step = Step::Greeting;
    armReplyTimer();
    if (control->bytesAvailable() > 0)
        readControl();
}

void FtpClient::Private::onControlError(QAbstractSocket::SocketError socketError)
{
    if (step == Step::Connecting && commandActive()) {
        Error code = UnknownError;
        if (socketError == QAbstractSocket::HostNotFoundError)
            code = HostNotFound;
        else if (socketError == QAbstractSocket::ConnectionRefusedError)
            code = ConnectionRefused;
        // fail() reports Unconnected before the outcome, as the window expects.
        fail(code, failText(control->errorString()), true);
        return;
    }
    controlLost(control->errorString());
}

void FtpClient::Private::controlLost(const QString &reason)
{
    if (state == Unconnected || state == HostLookup || state == Connecting)
        return;
    // Replies the server sent before closing (a 421, the 221 to QUIT) still count.
    readControl();
    if (state == Unconnected)
        return;
    const bool closing = step == Step::Quit && commandActive();
    const quint64 before = epoch;
    dropControl();
    setState(Unconnected);
    if (before != epoch)
        return;
    if (closing)
        finish(false);
    else if (commandActive())
        finish(true, RemoteClosed, failText(reason));
}

void FtpClient::Private::readControl()
{
    // A slot may spin a modal loop while a reply is being handled; replies read meanwhile wait
    // for the outer loop, so they are handled in order.
    if (processingReplies)
        return;
    processingReplies = true;
    while (control->bytesAvailable() > 0) {
        parser.feed(control->read(ControlReadChunk));
        if (parser.hasError()) {
            const QString why = parser.errorString();
            processingReplies = false;
            qCDebug(lcFtpClient) << "protocol error:" << why;
            if (commandActive()) {
                fail(ProtocolError, failText(tr("Protocol error: %1").arg(why)), true);
            } else {
                dropControl();
                setState(Unconnected);
            }
            return;
        }
        while (parser.hasReply())
            handleReply(parser.takeReply());
    }
    processingReplies = false;
}

void FtpClient::Private::handleReply(const FtpReply &reply)
{
    qCDebug(lcFtpClient) << "<-" << reply.code << reply.text;
    if (!commandActive() || step == Step::Idle) {
        // Nobody asked: a 421 before the server hangs up, or a late answer to an aborted
        // command. The connection drop that usually follows is handled on its own.
        return;
    }
    const int code = reply.code;
    const bool preliminary = code < 200;

    switch (step) {
    case Step::Raw: {
        const quint64 before = epoch;
        emit q->rawCommandReply(code, reply.text);
        if (before != epoch || preliminary)
            return;
        // 202 "not implemented, superfluous" means the command did nothing.
        if (code == 202 || code >= 400)
            fail(ServerRefused, reply.text, false, code);
        else
            finish(false);
        return;
    }
    case Step::Greeting:
        // A 1xx does not re-arm the timer: connect and login are bounded whatever arrives.
        if (preliminary) {
            return;
        } else if (isPositiveCompletion(code)) {
            finish(false);
        } else {
            fail(ServerRefused, failText(reply.text), true, code);
        }
        return;
    case Step::User:
    case Step::Pass:
        if (preliminary) {
            return;
        } else if (code == 230 || (step == Step::Pass && code == 202)) {
            // 230 to USER: the server needs no password, so PASS is skipped.
            replyTimer.stop();
            const quint64 before = epoch;
            setState(LoggedIn);
            if (before == epoch)
                finish(false);
        } else if (code == 331 && step == Step::User) {
            const QString password =
                current.password.isNull() ? QStringLiteral("anonymous@") : current.password;
            send("PASS " + password.toUtf8(), Step::Pass);
        } else {
            fail(ServerRefused, failText(reply.text), false, code);
        }
        return;
    case Step::Quit:
        if (preliminary)
            return;
        // Whatever the answer, the connection ends here: a server that keeps the socket open
        // after 221 must not keep us waiting.
        {
            const quint64 before = epoch;
            dropControl();
            setState(Unconnected);
            if (before == epoch)
                finish(false);
        }
        return;
    case Step::Type:
        if (preliminary)
            return;
        if (!isPositiveCompletion(code)) {
            fail(ServerRefused, failText(reply.text), false, code);
        } else if (current.kind == Get && current.type == Binary) {
            // SIZE after TYPE I: servers refuse SIZE in ASCII mode.
            send("SIZE " + current.file.toUtf8(), Step::Size);
        } else {
            enterPassive();
        }
        return;
    case Step::Size:
        if (preliminary)
            return;
        if (code == 213) {
            bool ok = false;
            const qint64 size = reply.text.trimmed().toLongLong(&ok);
            if (ok && size >= 0) {
                transfer.total = size;
                transfer.sizeKnown = true;
            }
        }
        // No SIZE is no reason to fail: the transfer then reports a total of 0.
        enterPassive();
        return;
    case Step::Epsv:
        if (preliminary)
            return;
        if (code == 229) {
            const std::optional<quint16> port =
                FtpReplyParser::parseExtendedPassiveReply(reply.text);
            if (port)
                openData(*port);
            else
                fail(ProtocolError, failText(tr("Malformed EPSV reply")), false);
        } else if (code >= 500) {
            // Not understood: fall back to PASV for the rest of this connection.
            epsvRefused = true;
            send("PASV", Step::Pasv);
        } else {
            fail(ServerRefused, failText(reply.text), false, code);
        }
        return;
    case Step::Pasv:
        if (preliminary)
            return;
        if (code == 227) {
            const std::optional<FtpReplyParser::PassiveAddress> address =
                FtpReplyParser::parsePassiveReply(reply.text);
            if (address)
                openData(address->port);
            else
                fail(ProtocolError, failText(tr("Malformed PASV reply")), false);
        } else {
            fail(ServerRefused, failText(reply.text), false, code);
        }
        return;
    case Step::Allo:
        if (preliminary)
            return;
        // ALLO only warns the server; many answer 202 and nothing is lost if it refuses.
        send("STOR " + current.file.toUtf8(), Step::Transfer);
        return;
    case Step::Transfer:
        handleTransferReply(reply);
        return;
    case Step::Connecting:
    case Step::DataConnect:
    case Step::Idle:
        // A reply when none is due means we are out of step with the server.
        fail(ProtocolError, failText(tr("Unexpected reply: %1 %2").arg(code).arg(reply.text)),
             true);
        return;
    }
}

void FtpClient::Private::startLogin()
{
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, failText(tr("Not connected")), false);
        return;
    }
    // A CR or LF would end the command line and smuggle in another command.
    if (holdsControlCharacter(current.user) || holdsControlCharacter(current.password)) {
        fail(UnknownError,
             failText(tr("The user name or password holds a line break or NUL character")), false);
        return;
    }
    // RFC 1635: anonymous, with an e-mail-like password, when no credentials are given.
    const QString user = current.user.isNull() ? QStringLiteral("anonymous") : current.user;
    send("USER " + user.toUtf8(), Step::User);
}

void FtpClient::Private::startClose()
{
    if (state == Unconnected) {
        finish(false);
        return;
    }
    send("QUIT", Step::Quit);
    setState(Closing);
}

void FtpClient::Private::startTransfer()
{
    const bool upload = current.kind == Put;
    QIODevice *device = current.device;
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, failText(tr("Not connected")), false);
        return;
    }
    if (holdsControlCharacter(current.file) || current.file.isEmpty()) {
        fail(UnknownError, failText(tr("Invalid file name")), false);
        return;
    }
    if (!device) {
        fail(UnknownError, failText(tr("No local device")), false);
        return;
    }
    if (upload ? !device->isReadable() : !device->isWritable()) {
        fail(UnknownError,
             failText(upload ? tr("The local file is not open for reading")
                             : tr("The local file is not open for writing")),
             false);
        return;
    }

    if (upload) {
        if (!device->isSequential()) {
            transfer.total = device->size() - device->pos();
            transfer.sizeKnown = true;
        } else {
            sourceReadyRead =
                QObject::connect(device, &QIODevice::readyRead, q, [this] { feedUpload(); });
            sourceFinished = QObject::connect(device, &QIODevice::readChannelFinished, q, [this] {
                transfer.sourceFinished = true;
                feedUpload();
            });
        }
        if (!reportProgress(false))
            return;
    }
    send(current.type == Binary ? QByteArray("TYPE I") : QByteArray("TYPE A"), Step::Type);
}

void FtpClient::Private::enterPassive()
{
    // Small servers were proven with PASV and may mishandle EPSV: it is asked only where 227
    // cannot describe the peer, on IPv6.
    const QHostAddress peer = control->peerAddress();
    bool mappedIpv4 = false;
    peer.toIPv4Address(&mappedIpv4);
    if (epsvRefused || peer.protocol() != QAbstractSocket::IPv6Protocol || mappedIpv4)
        send("PASV", Step::Pasv);
    else
        send("EPSV", Step::Epsv);
}

void FtpClient::Private::openData(quint16 port)
{
    replyTimer.stop();
    step = Step::DataConnect;
    data = new QTcpSocket(q);
    QTcpSocket *socket = data;
    if (current.kind == Get)
        socket->setReadBufferSize(DownloadBuffered);
    QObject::connect(socket, &QAbstractSocket::connected, q, [this, socket] {
        if (socket == data)
            onDataConnected();
    });
    QObject::connect(socket, &QIODevice::readyRead, q, [this, socket] {
        if (socket == data)
            onDataReadyRead();
    });
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this, socket] {
        if (socket == data)
            onDataBytesWritten();
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, q, [this, socket] {
        if (socket == data)
            onDataClosed();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q,
                     [this, socket](QAbstractSocket::SocketError e) {
                         if (socket == data)
                             onDataError(e);
                     });
    if (connectTimeout > 0)
        connectTimer.start(connectTimeout);
    // The address in a 227 reply is never trusted: the data connection goes to the host we
    // already talk to (a bounce to a third host, or a NATed private address, is impossible).
    socket->connectToHost(control->peerAddress(), port);
}

void FtpClient::Private::onDataConnected()
{
    if (step != Step::DataConnect || !commandActive())
        return;
    connectTimer.stop();
    if (current.kind == Put) {
        if (transfer.sizeKnown)
            send("ALLO " + QByteArray::number(transfer.total), Step::Allo);
        else
            send("STOR " + current.file.toUtf8(), Step::Transfer);
        return;
    }
    send("RETR " + current.file.toUtf8(), Step::Transfer);
    if (!reportProgress(false))
        return;
}

void FtpClient::Private::handleTransferReply(const FtpReply &reply)
{
    if (reply.code < 200) {
        // 125/150: the server is ready; an upload starts to flow now.
        transfer.preliminarySeen = true;
        armReplyTimer();
        if (current.kind == Put && !transfer.streaming) {
            transfer.streaming = true;
            feedUpload();
        }
        return;
    }
    // A refusal may come at once, but a success before the transfer has started answers
    // something else: which reply belongs to which command can no longer be known.
    if (!transfer.preliminarySeen && isPositiveCompletion(reply.code)) {
        fail(ProtocolError, failText(tr("Unexpected reply: %1 %2").arg(reply.code).arg(reply.text)),
             true);
        return;
    }
    transfer.haveFinal = true;
    transfer.finalCode = reply.code;
    transfer.finalText = reply.text;
    maybeFinishTransfer();
}

void FtpClient::Private::onDataReadyRead()
{
    if (!data || !commandActive())
        return;
    if (current.kind != Get) {
        data->readAll();
        return;
    }
    if (downloadBuffer.size() != DownloadChunk)
        downloadBuffer.resize(DownloadChunk);
    bool received = false;
    qint64 n = 0;
    while (data && (n = data->read(downloadBuffer.data(), DownloadChunk)) > 0) {
        received = true;
        QIODevice *device = current.device;
        if (!device || device->write(downloadBuffer.constData(), n) != n) {
            abandonData(tr("Cannot write the local file"));
            return;
        }
        transfer.done += n;
        if (!reportProgress(false))
            return;
    }
    if (received)
        armReplyTimer();
}

void FtpClient::Private::onDataClosed()
{
    if (!data || !commandActive())
        return;
    if (current.kind == Get) {
        onDataReadyRead();
        if (!data || !commandActive())
            return;
    } else if (!transfer.inputDone || data->bytesToWrite() > 0) {
        // The server may answer 226 to a data connection it closed early: count our own bytes.
        transfer.localError = tr("The server closed the data connection early");
    } else {
        // Every byte is out. The server may take as long as it needs to store the file before
        // it answers; keepalive tells a dead link from a busy device.
        replyTimer.stop();
        transfer.done = transfer.queued;
    }
    teardownData();
    transfer.dataClosed = true;
    if (transfer.localError.isEmpty() && !reportProgress(true))
        return;
    maybeFinishTransfer();
}

void FtpClient::Private::onDataError(QAbstractSocket::SocketError socketError)
{
    if (!data || !commandActive())
        return;
    if (step == Step::DataConnect) {
        // Nothing is owed by the server yet, so the control connection stays usable.
        const QString text = failText(tr("Data connection failed: %1").arg(data->errorString()));
        fail(UnknownError, text, false);
        return;
    }
    // A normal end of the data stream is handled by onDataClosed().
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return;
    abandonData(data->errorString());
}

void FtpClient::Private::onDataBytesWritten()
{
    if (!data || !commandActive() || current.kind != Put)
        return;
    // Counted from what is still buffered, so no emission can be missed or counted twice.
    transfer.done = transfer.queued - data->bytesToWrite();
    armReplyTimer();
    if (!reportProgress(false))
        return;
    feedUpload();
}

void FtpClient::Private::feedUpload()
{
    if (!data || !commandActive() || current.kind != Put || !transfer.streaming ||
        transfer.inputDone)
        return;
    QIODevice *device = current.device;
    if (!device) {
        abandonData(tr("The local file went away"));
        return;
    }
    while (data->bytesToWrite() < MaxBuffered) {
        qint64 wanted = UploadChunk;
        if (transfer.sizeKnown) {
            wanted = qMin(wanted, transfer.total - transfer.queued);
            if (wanted == 0) {
                // The announced size is out; a file that has grown since is not what was
                // announced, and the server would keep only a part of it.
                char extra = 0;
                const qint64 more = device->read(&extra, 1);
                if (more != 0) {
                    abandonData(more < 0 ? tr("Cannot read the local file")
                                         : tr("The local file grew while it was sent"));
                    return;
                }
                endUpload();
                return;
            }
        }
        QByteArray chunk(wanted, Qt::Uninitialized);
        const qint64 n = device->read(chunk.data(), chunk.size());
        if (n < 0) {
            abandonData(tr("Cannot read the local file"));
            return;
        }
        if (n == 0) {
            if (transfer.sizeKnown) {
                abandonData(tr("The local file shrank while it was sent"));
                return;
            }
            // A sequential source may just be empty for now; it is done when it says so.
            if (device->isSequential() && !transfer.sourceFinished && device->isOpen())
                return;
            endUpload();
            return;
        }
        chunk.resize(n);
        if (data->write(chunk) != n) {
            abandonData(data->errorString());
            return;
        }
        transfer.queued += n;
    }
}

void FtpClient::Private::endUpload()
{
    transfer.inputDone = true;
    // The end of an upload is the end of its data connection; the last progress value waits
    // until the socket has written every byte (see onDataClosed()).
    data->disconnectFromHost();
}

void FtpClient::Private::abandonData(const QString &reason)
{
    transfer.localError = reason;
    teardownData();
    transfer.dataClosed = true;
    // The server still owes its final reply; waiting for it keeps the connection in step, but
    // only for as long as any other protocol step.
    armReplyTimer();
    maybeFinishTransfer();
}

void FtpClient::Private::enableKeepAlive()
{
    control->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const auto fd = int(control->socketDescriptor());
    if (fd < 0)
        return;
    const int idle = KeepAliveIdle;
    const int interval = KeepAliveInterval;
    const int probes = KeepAliveProbes;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        qCWarning(lcFtpClient) << "cannot shorten the keepalive intervals";
#endif
}

void FtpClient::Private::maybeFinishTransfer()
{
    if (!commandActive() || step != Step::Transfer)
        return;
    // Until the final reply is in, the server still owes it; the reply timer guards the wait.
    if (!transfer.haveFinal)
        return;
    // SIZE only fed the progress: a log may grow after it, a generated file may report 0. The
    // server's final word and the closed data connection decide.
    if (!isPositiveCompletion(transfer.finalCode)) {
        fail(ServerRefused, failText(transfer.finalText), false, transfer.finalCode);
        return;
    }
    if (!transfer.localError.isEmpty()) {
        fail(UnknownError, failText(transfer.localError), false);
        return;
    }
    // 226 may arrive before the data connection has closed: finish only when both have
    // happened, or the last bytes would be cut off.
    if (!transfer.dataClosed) {
        armReplyTimer();
        return;
    }
    if (current.kind == Put && !transfer.inputDone) {
        fail(UnknownError, failText(tr("Not all data was sent")), false);
        return;
    }
    finish(false);
}

bool FtpClient::Private::reportProgress(bool last)
{
    const bool first = transfer.lastReported < 0;
    if (!first && transfer.done == transfer.lastReported)
        return true;
    if (!first && !last &&
        (transfer.done - transfer.lastReported < ProgressBytes ||
         transfer.sinceReport.elapsed() < ProgressMsecs))
        return true;
    transfer.lastReported = transfer.done;
    transfer.sinceReport.start();
    const quint64 before = epoch;
    emit q->dataTransferProgress(transfer.done, transfer.total);
    return before == epoch;
}

void FtpClient::Private::teardownData()
{
    QObject::disconnect(sourceReadyRead);
    QObject::disconnect(sourceFinished);
    if (!data)
        return;
    QTcpSocket *socket = data;
    data = nullptr;
    socket->disconnect();
    socket->abort();
    // We may be inside one of its own signals.
    socket->deleteLater();
}

void FtpClient::Private::onTimeout(bool connectPhase)
{
    if (!commandActive())
        return;
    if (step == Step::Quit) {
        const quint64 before = epoch;
        dropControl();
        setState(Unconnected);
        if (before == epoch)
            finish(false);
        return;
    }
    const QString text =
        connectPhase ? tr("Connection timed out") : tr("The server did not answer in time");
    fail(TimedOut, failText(text), true);
}

void FtpClient::Private::startRaw()
{
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, tr("Not connected"), false);
        return;
    }
    const QString command = current.raw.trimmed();
    if (command.isEmpty() || holdsControlCharacter(command)) {
        fail(UnknownError, tr("Invalid command"), false);
        return;
    }
    // The device may take minutes to give its verdict: raw commands wait without a limit.
    send(command.toUtf8(), Step::Raw, false);
}

// ---------------------------------------------------------------------------------------------

FtpClient::FtpClient(QObject *parent) : QObject(parent), d(new Private(this)) {}

FtpClient::~FtpClient()
{
    delete d;
    d = nullptr;
}

int FtpClient::connectToHost(const QString &host, quint16 port)
{
    Private::Request request;
    request.kind = ConnectToHost;
    request.host = host;
    request.port = port;
    return d->enqueue(request);
}

int FtpClient::login(const QString &user, const QString &password)
{
    Private::Request request;
    request.kind = Login;
    request.user = user;
    request.password = password;
    return d->enqueue(request);
}

int FtpClient::close()
{
    Private::Request request;
    request.kind = Close;
    return d->enqueue(request);
}

int FtpClient::setTransferMode(TransferMode mode)
{
    Private::Request request;
    request.kind = SetTransferMode;
    request.mode = mode;
    return d->enqueue(request);
}

int FtpClient::put(QIODevice *device, const QString &file, TransferType type)
{
    Private::Request request;
    request.kind = Put;
    request.device = device;
    request.file = file;
    request.type = type;
    return d->enqueue(request);
}

int FtpClient::get(const QString &file, QIODevice *device, TransferType type)
{
    Private::Request request;
    request.kind = Get;
    request.device = device;
    request.file = file;
    request.type = type;
    return d->enqueue(request);
}

int FtpClient::rawCommand(const QString &command)
{
    Private::Request request;
    request.kind = RawCommand;
    request.raw = command;
    return d->enqueue(request);
}

int FtpClient::currentId() const
{
    return d->running ? d->current.id : 0;
}

FtpClient::Command FtpClient::currentCommand() const
{
    return d->running ? d->current.kind : None;
}

FtpClient::State FtpClient::state() const
{
    return d->state;
}

FtpClient::Error FtpClient::error() const
{
    return d->lastError;
}

int FtpClient::errorReplyCode() const
{
    return d->lastReplyCode;
}

QString FtpClient::errorString() const
{
    return d->lastErrorText;
}

bool FtpClient::hasPendingCommands() const
{
    return !d->pending.isEmpty();
}

void FtpClient::setConnectTimeout(int msecs)
{
    d->connectTimeout = msecs;
}

void FtpClient::setReplyTimeout(int msecs)
{
    d->replyTimeout = msecs;
}

void FtpClient::abort()
{
    d->abort();
}
