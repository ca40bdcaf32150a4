// The FTP client: the per-command steps that drive three parts, a queue of commands
// (FtpCommandQueue), the control connection (FtpControlChannel) and one transfer at a time with
// its passive data connection (FtpTransfer) (RFC 959). Anonymous login follows RFC 1635; EPSV
// comes from RFC 2428 and is used only on IPv6, where 227 cannot work. Everything runs in the
// GUI thread's event loop: nothing here blocks or waits.
//
// Rules the code below keeps, whatever the peer does:
// - every started command ends in exactly one commandFinished(), every started queue in done();
// - a failure that leaves a reply owed by the server (timeout, malformed reply, abort) drops the
//   control connection instead of guessing how to get back in step;
// - after any signal the code re-checks that its command is still the running one (the queue's
//   guardedEmit()), because slots may abort, queue commands or run a modal loop in which more
//   events arrive.

#include "ftpclient.h"

#include "ftpcommandqueue.h"
#include "ftpcontrolchannel.h"
#include "ftpreplyparser.h"
#include "ftptransfer.h"

#include <QHostAddress>
#include <QIODevice>
#include <QTimer>

namespace {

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

    using Request = FtpCommandQueue::Request;

    explicit Private(FtpClient *owner);
    ~Private();

    int enqueue(Request request);
    void startNext();
    void execute();
    // `detail` says what went wrong, without the step: errorString() adds the step's name.
    // `replyCode` is the server's refusing reply, kept for errorReplyCode() with ServerRefused.
    void finish(bool failed, Error code = NoError, const QString &detail = QString(),
                int replyCode = 0);
    void fail(Error code, const QString &detail, bool dropConnection, int replyCode = 0);
    void deliverAbort();
    void abort();

    bool commandActive() const { return queue.commandActive(); }
    const Request &current() const { return queue.current(); }
    QString failText(const QString &detail) const;
    // Both tell, as the queue's guardedEmit() does, whether the running command survived.
    bool setState(State newState);
    bool dropToUnconnected();
    void dropControl();
    void send(const QByteArray &line, Step next, bool timed = true);
    // The limit on the step that is running: connect and login keep theirs, the steps after
    // the login follow commandTimeout.
    int stepTimeout() const;
    void armReplyTimer();

    void startConnect();
    void startLogin();
    void startClose();
    void startTransfer();
    void startRaw();
    void enterPassive();
    void openData(quint16 port);

    void onControlConnected();
    void onControlError(QAbstractSocket::SocketError socketError, const QString &text);
    void controlLost(const QString &reason);
    void handleReply(const FtpReply &reply, bool outOfStep);
    void handleLoginReply(const FtpReply &reply);
    void handleSetupReply(const FtpReply &reply);
    void handleTransferReply(const FtpReply &reply);
    void handleRawReply(const FtpReply &reply);
    void handleQuitReply(const FtpReply &reply);
    void onTimeout(bool connectPhase);

    void onDataConnected();
    void onDataProgress();
    void onDataClosed();
    void abandonData();
    void maybeFinishTransfer();
    [[nodiscard]] bool reportProgress(bool last);

    FtpClient *q;
    FtpCommandQueue queue;
    // Children of the client, as their sockets are.
    FtpControlChannel *control = nullptr;
    FtpTransfer *transfer = nullptr;
    QTimer startTimer;
    QTimer abortTimer;
    // abort() dropped the connection; stateChanged(Unconnected) is delivered with its outcome.
    bool announceUnconnected = false;

    State state = Unconnected;
    Error lastError = NoError;
    QString lastErrorText;
    QString lastErrorDetail;
    int lastReplyCode = 0;
    int connectTimeout = 30000;
    int replyTimeout = 60000;
    // -1: as replyTimeout.
    int commandTimeout = -1;

    Step step = Step::Idle;
    bool epsvRefused = false;
};

FtpClient::Private::Private(FtpClient *owner)
    : q(owner), control(new FtpControlChannel(owner)), transfer(new FtpTransfer(owner))
{
    startTimer.setSingleShot(true);
    startTimer.setInterval(0);
    abortTimer.setSingleShot(true);
    abortTimer.setInterval(0);

    QObject::connect(&startTimer, &QTimer::timeout, q, [this] { startNext(); });
    QObject::connect(&abortTimer, &QTimer::timeout, q, [this] { deliverAbort(); });
    QObject::connect(transfer, &FtpTransfer::timedOut, q, [this](const QString &why) {
        if (commandActive())
            fail(TimedOut, why, true);
    });
    QObject::connect(transfer, &FtpTransfer::dataOpened, q, [this] { onDataConnected(); });
    QObject::connect(transfer, &FtpTransfer::dataOpenFailed, q, [this](const QString &reason) {
        Q_ASSERT(step == Step::DataConnect && commandActive());
        // Nothing is owed by the server yet, so the control connection stays usable.
        fail(UnknownError, tr("Data connection failed: %1").arg(reason), false);
    });
    QObject::connect(transfer, &FtpTransfer::dataMoved, q, [this] { onDataProgress(); });
    QObject::connect(transfer, &FtpTransfer::dataFinished, q, [this](bool faulted) {
        if (faulted)
            abandonData();
        else
            onDataClosed();
    });

    QObject::connect(control, &FtpControlChannel::connecting, q, [this] {
        if (step == Step::Connecting && commandActive())
            setState(Connecting);
    });
    QObject::connect(control, &FtpControlChannel::connected, q, [this] { onControlConnected(); });
    QObject::connect(control, &FtpControlChannel::socketError, q,
                     [this](QAbstractSocket::SocketError error, const QString &text) {
                         onControlError(error, text);
                     });
    QObject::connect(control, &FtpControlChannel::closedByPeer, q,
                     [this] { controlLost(tr("Connection closed by the server")); });
    QObject::connect(
        control, &FtpControlChannel::replyRead, q,
        [this](const FtpReply &reply, bool outOfStep) { handleReply(reply, outOfStep); });
    QObject::connect(control, &FtpControlChannel::protocolError, q, [this](const QString &why) {
        if (commandActive())
            fail(ProtocolError, tr("Protocol error: %1").arg(why), true);
        else
            dropToUnconnected();
    });
    QObject::connect(control, &FtpControlChannel::connectTimedOut, q, [this] { onTimeout(true); });
    QObject::connect(control, &FtpControlChannel::replyTimedOut, q, [this] { onTimeout(false); });
}

FtpClient::Private::~Private()
{
    // The channel and the transfer go with the client, after this object: nothing they still
    // say may reach it.
    transfer->teardown();
    control->disconnect();
    transfer->disconnect();
}

QString FtpClient::Private::failText(const QString &detail) const
{
    switch (current().kind) {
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

// ---- The queue ------------------------------------------------------------------------------

int FtpClient::Private::enqueue(Request request)
{
    const int id = queue.enqueue(std::move(request));
    // Started from the event loop so that the caller holds the id before any signal about it.
    if (!queue.isRunning() && !queue.isAbortPending())
        startTimer.start();
    return id;
}

void FtpClient::Private::startNext()
{
    // The start timer may fire after the queue was started some other way, or emptied.
    if (!queue.canStart())
        return;
    queue.startNext();
    step = Step::Idle;
    transfer->reset();
    lastError = NoError;
    lastErrorText.clear();
    lastErrorDetail.clear();
    lastReplyCode = 0;
    if (!queue.guardedEmit([this] { emit q->commandStarted(current().id); }))
        return;
    execute();
}

void FtpClient::Private::execute()
{
    Q_ASSERT(commandActive());
    switch (current().kind) {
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
        if (current().mode == Active)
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
    case None:
        fail(UnknownError, tr("Unsupported command"), false);
        return;
    }
}

void FtpClient::Private::finish(bool failed, Error code, const QString &detail, int replyCode)
{
    queue.beginFinish();
    control->stopTimers();
    transfer->teardown();
    step = Step::Idle;
    const int id = current().id;
    if (failed) {
        Q_ASSERT((code == ServerRefused) == (replyCode != 0));
        lastError = code;
        lastErrorDetail = detail;
        lastErrorText = failText(detail);
        lastReplyCode = code == ServerRefused ? replyCode : 0;
        // Commands queued after a failure would run on a connection in an unknown state.
        queue.clearPending();
        qCDebug(lcFtpClient) << "command" << id << "failed:" << lastErrorText;
    }

    emit q->commandFinished(id, failed);
    const bool queueFailed = queue.endFinish() || failed;
    if (queueFailed) {
        emit q->done(true);
        // Commands queued from the slots above start afresh, from the event loop.
        if (queue.canStart())
            startTimer.start();
        return;
    }
    if (queue.hasPending()) {
        startNext();
        return;
    }
    emit q->done(false);
}

void FtpClient::Private::fail(Error code, const QString &detail, bool dropConnection, int replyCode)
{
    Q_ASSERT(commandActive());
    if (dropConnection && state != Unconnected && !dropToUnconnected())
        return;
    finish(true, code, detail, replyCode);
}

void FtpClient::Private::abort()
{
    // Queued commands go silently; only a started command is owed its signals.
    queue.clearPending();
    startTimer.stop();
    if (!queue.beginAbort())
        return;
    control->stopTimers();
    // A command that has touched the network may leave replies or data owed; dropping the
    // connection is the one resynchronisation that cannot go wrong (a server may answer ABOR
    // with one reply or two).
    if (step != Step::Idle && state != Unconnected) {
        // A running STOR or RETR is told it ends, as RFC 959 asks, so the device stops writing
        // or sending; its answer is not awaited.
        if (step == Step::Transfer)
            control->sendAbort();
        dropControl();
        state = Unconnected;
        announceUnconnected = true;
    }
    transfer->teardown();
    step = Step::Idle;
    // Callers abort from slots and then delete the client: the outcome arrives from the event
    // loop, never from inside this call.
    abortTimer.start();
}

void FtpClient::Private::deliverAbort()
{
    Q_ASSERT(queue.isRunning() && queue.isAbortPending());
    queue.endAbort();
    if (announceUnconnected) {
        announceUnconnected = false;
        if (!queue.guardedEmit([this] { emit q->stateChanged(Unconnected); }))
            return;
    }
    // commandActive() is false while the abort was pending, so finish directly.
    finish(true, UnknownError, tr("Aborted"));
}

// ---- The control connection -----------------------------------------------------------------

bool FtpClient::Private::setState(State newState)
{
    if (state == newState)
        return true;
    state = newState;
    return queue.guardedEmit([this, newState] { emit q->stateChanged(newState); });
}

bool FtpClient::Private::dropToUnconnected()
{
    dropControl();
    return setState(Unconnected);
}

void FtpClient::Private::dropControl()
{
    transfer->teardown();
    control->drop();
    epsvRefused = false;
}

void FtpClient::Private::send(const QByteArray &line, Step next, bool timed)
{
    step = next;
    control->send(line);
    if (timed)
        armReplyTimer();
    else
        control->armReplyTimer(0);
    // Told once the step is armed; its slots only log.
    emit q->commandSent(QString::fromUtf8(FtpControlChannel::shownLine(line)));
}

int FtpClient::Private::stepTimeout() const
{
    const bool loggingIn =
        step == Step::Greeting || step == Step::User || step == Step::Pass || step == Step::Quit;
    return loggingIn || commandTimeout < 0 ? replyTimeout : commandTimeout;
}

void FtpClient::Private::armReplyTimer()
{
    control->armReplyTimer(stepTimeout());
}

void FtpClient::Private::startConnect()
{
    if (state != Unconnected) {
        fail(UnknownError, tr("Already connected"), false);
        return;
    }
    control->reset();
    epsvRefused = false;
    if (!setState(HostLookup))
        return;
    step = Step::Connecting;
    control->connectToHost(current().host, current().port, connectTimeout);
}

void FtpClient::Private::onControlConnected()
{
    if (step != Step::Connecting || !commandActive())
        return;
    if (!setState(Connected))
        return;
    // The command finishes on the server's greeting, not on the TCP connect.
    step = Step::Greeting;
    armReplyTimer();
    control->readAll();
}

void FtpClient::Private::onControlError(QAbstractSocket::SocketError socketError,
                                        const QString &text)
{
    if (step == Step::Connecting && commandActive()) {
        Error code = UnknownError;
        if (socketError == QAbstractSocket::HostNotFoundError)
            code = HostNotFound;
        else if (socketError == QAbstractSocket::ConnectionRefusedError)
            code = ConnectionRefused;
        // Qt's word for a refused route: EHOSTUNREACH and ENETUNREACH from the connect.
        else if (socketError == QAbstractSocket::NetworkError)
            code = HostUnreachable;
        // fail() reports Unconnected before the outcome, as the window expects.
        fail(code, text, true);
        return;
    }
    controlLost(text);
}

void FtpClient::Private::controlLost(const QString &reason)
{
    if (state == Unconnected || state == HostLookup || state == Connecting)
        return;
    // Replies the server sent before closing (a 421, the 221 to QUIT) still count.
    control->readAll();
    if (state == Unconnected)
        return;
    const bool closing = step == Step::Quit && commandActive();
    if (!dropToUnconnected())
        return;
    if (closing)
        finish(false);
    else if (commandActive())
        finish(true, RemoteClosed, reason);
}

void FtpClient::Private::onTimeout(bool connectPhase)
{
    if (!commandActive())
        return;
    if (step == Step::Quit) {
        if (dropToUnconnected())
            finish(false);
        return;
    }
    const QString text =
        connectPhase ? tr("Connection timed out") : tr("The server did not answer in time");
    fail(TimedOut, text, true);
}

// ---- Replies, by phase ----------------------------------------------------------------------

void FtpClient::Private::handleReply(const FtpReply &reply, bool outOfStep)
{
    if (!queue.guardedEmit([&] { emit q->replyReceived(reply.code, reply.text); }))
        return;
    if (!commandActive() || step == Step::Idle) {
        // Nobody asked: a 421 before the server hangs up, or a late answer to an aborted
        // command. The connection drop that usually follows is handled on its own.
        return;
    }
    // Whatever answers QUIT ends the connection; everything else must answer its own command.
    if (outOfStep && step != Step::Quit) {
        fail(ProtocolError,
             tr("Reply out of step: %1 %2 came before the command was sent")
                 .arg(reply.code)
                 .arg(reply.text),
             true);
        return;
    }
    switch (step) {
    case Step::Greeting:
    case Step::User:
    case Step::Pass:
        handleLoginReply(reply);
        return;
    case Step::Type:
    case Step::Size:
    case Step::Epsv:
    case Step::Pasv:
    case Step::Allo:
        handleSetupReply(reply);
        return;
    case Step::Transfer:
        handleTransferReply(reply);
        return;
    case Step::Raw:
        handleRawReply(reply);
        return;
    case Step::Quit:
        handleQuitReply(reply);
        return;
    case Step::Connecting:
    case Step::DataConnect:
    case Step::Idle:
        break;
    }
    // A reply when none is due means we are out of step with the server.
    fail(ProtocolError, tr("Unexpected reply: %1 %2").arg(reply.code).arg(reply.text), true);
}

void FtpClient::Private::handleLoginReply(const FtpReply &reply)
{
    const int code = reply.code;
    // A 1xx does not re-arm the timer: connect and login are bounded whatever arrives.
    if (code < 200)
        return;
    if (step == Step::Greeting) {
        if (isPositiveCompletion(code))
            finish(false);
        else
            fail(ServerRefused, reply.text, true, code);
        return;
    }
    if (code == 230 || (step == Step::Pass && code == 202)) {
        // 230 to USER: the server needs no password, so PASS is skipped.
        control->stopTimers();
        if (setState(LoggedIn))
            finish(false);
    } else if (code == 331 && step == Step::User) {
        const QString password =
            current().password.isNull() ? QStringLiteral("anonymous@") : current().password;
        send("PASS " + password.toUtf8(), Step::Pass);
    } else {
        fail(ServerRefused, reply.text, false, code);
    }
}

void FtpClient::Private::handleSetupReply(const FtpReply &reply)
{
    const int code = reply.code;
    if (code < 200)
        return;
    switch (step) {
    case Step::Type:
        if (!isPositiveCompletion(code)) {
            fail(ServerRefused, reply.text, false, code);
        } else if (current().kind == Get && current().type == Binary) {
            // SIZE after TYPE I: servers refuse SIZE in ASCII mode.
            send("SIZE " + current().file.toUtf8(), Step::Size);
        } else {
            enterPassive();
        }
        return;
    case Step::Size:
        if (code == 213) {
            bool ok = false;
            const qint64 size = reply.text.trimmed().toLongLong(&ok);
            if (ok && size >= 0) {
                transfer->setTotal(size);
            }
        }
        // No SIZE is no reason to fail: the transfer then reports a total of 0.
        enterPassive();
        return;
    case Step::Epsv:
        if (code == 229) {
            const std::optional<quint16> port =
                FtpReplyParser::parseExtendedPassiveReply(reply.text);
            if (port)
                openData(*port);
            else
                fail(ProtocolError, tr("Malformed EPSV reply"), false);
        } else if (code >= 500) {
            // Not understood: fall back to PASV for the rest of this connection.
            epsvRefused = true;
            send("PASV", Step::Pasv);
        } else {
            fail(ServerRefused, reply.text, false, code);
        }
        return;
    case Step::Pasv:
        if (code == 227) {
            const std::optional<FtpReplyParser::PassiveAddress> address =
                FtpReplyParser::parsePassiveReply(reply.text);
            if (address)
                openData(address->port);
            else
                fail(ProtocolError, tr("Malformed PASV reply"), false);
        } else {
            fail(ServerRefused, reply.text, false, code);
        }
        return;
    case Step::Allo:
        // ALLO only warns the server; many answer 202 and nothing is lost if it refuses.
        send("STOR " + current().file.toUtf8(), Step::Transfer);
        return;
    default:
        Q_ASSERT(false);
        return;
    }
}

void FtpClient::Private::handleTransferReply(const FtpReply &reply)
{
    if (reply.code < 200) {
        // 125/150: the server is ready; an upload starts to flow now. Once an upload's every
        // byte is out, its final reply has no limit here, and a 1xx must not give it one (nor
        // extend a front end's own).
        if (!transfer->uploadSent())
            armReplyTimer();
        transfer->serverReady();
        return;
    }
    // A refusal may come at once, but a success before the transfer has started answers
    // something else: which reply belongs to which command can no longer be known.
    if (!transfer->preliminarySeen() && isPositiveCompletion(reply.code)) {
        fail(ProtocolError, tr("Unexpected reply: %1 %2").arg(reply.code).arg(reply.text), true);
        return;
    }
    transfer->setFinalReply(reply.code, reply.text);
    maybeFinishTransfer();
}

void FtpClient::Private::handleRawReply(const FtpReply &reply)
{
    const int code = reply.code;
    if (!queue.guardedEmit([this, &reply] { emit q->rawCommandReply(reply.code, reply.text); }) ||
        code < 200)
        return;
    // 202 "not implemented, superfluous" means the command did nothing.
    if (code == 202 || code >= 400)
        fail(ServerRefused, reply.text, false, code);
    else
        finish(false);
}

void FtpClient::Private::handleQuitReply(const FtpReply &reply)
{
    if (reply.code < 200)
        return;
    // Whatever the answer, the connection ends here: a server that keeps the socket open after
    // 221 must not keep us waiting.
    if (dropToUnconnected())
        finish(false);
}

// ---- Starting commands ----------------------------------------------------------------------

void FtpClient::Private::startLogin()
{
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, tr("Not connected"), false);
        return;
    }
    // A CR or LF would end the command line and smuggle in another command.
    if (holdsLineBreak(current().user) || holdsLineBreak(current().password)) {
        fail(UnknownError, tr("The user name or password holds a line break or NUL character"),
             false);
        return;
    }
    // RFC 1635: anonymous, with an e-mail-like password, when no credentials are given.
    const QString user = current().user.isNull() ? QStringLiteral("anonymous") : current().user;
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
    const bool upload = current().kind == Put;
    QIODevice *device = current().device;
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, tr("Not connected"), false);
        return;
    }
    if (holdsLineBreak(current().file) || current().file.isEmpty()) {
        fail(UnknownError, tr("Invalid file name"), false);
        return;
    }
    if (!device) {
        fail(UnknownError, tr("No local device"), false);
        return;
    }
    if (upload ? !device->isReadable() : !device->isWritable()) {
        fail(UnknownError,
             upload ? tr("The local file is not open for reading")
                    : tr("The local file is not open for writing"),
             false);
        return;
    }

    transfer->start(upload ? FtpTransfer::Direction::Upload : FtpTransfer::Direction::Download,
                    device);
    if (upload && !reportProgress(false))
        return;
    send(current().type == Binary ? QByteArray("TYPE I") : QByteArray("TYPE A"), Step::Type);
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

void FtpClient::Private::startRaw()
{
    if (state != Connected && state != LoggedIn) {
        fail(NotConnected, tr("Not connected"), false);
        return;
    }
    const QString command = current().raw.trimmed();
    if (command.isEmpty() || holdsLineBreak(command)) {
        fail(UnknownError, tr("Invalid command"), false);
        return;
    }
    // The device may take minutes to give its verdict: raw commands wait without a limit.
    send(command.toUtf8(), Step::Raw, false);
}

// ---- The transfer ---------------------------------------------------------------------------

void FtpClient::Private::openData(quint16 port)
{
    control->stopTimers();
    step = Step::DataConnect;
    // The address in a 227 reply is never trusted: the data connection goes to the host we
    // already talk to (a bounce to a third host, or a NATed private address, is impossible).
    // Opening it is a wait after the login like any other.
    transfer->openData(control->peerAddress(), port,
                       commandTimeout < 0 ? connectTimeout : commandTimeout);
}

void FtpClient::Private::onDataConnected()
{
    Q_ASSERT(step == Step::DataConnect && commandActive());
    if (transfer->isUpload()) {
        if (transfer->sizeKnown())
            send("ALLO " + QByteArray::number(transfer->total()), Step::Allo);
        else
            send("STOR " + current().file.toUtf8(), Step::Transfer);
        return;
    }
    send("RETR " + current().file.toUtf8(), Step::Transfer);
    if (!reportProgress(false))
        return;
}

void FtpClient::Private::onDataProgress()
{
    Q_ASSERT(transfer->hasData() && commandActive());
    // Bytes moving are a sign of life.
    armReplyTimer();
    if (!reportProgress(false))
        return;
}

void FtpClient::Private::onDataClosed()
{
    Q_ASSERT(commandActive());
    // Every byte is out. The server may take as long as it needs to store the file before it
    // answers; keepalive tells a dead link from a busy device.
    if (transfer->uploadSent())
        control->stopTimers();
    if (transfer->localError().isEmpty() && !reportProgress(true))
        return;
    maybeFinishTransfer();
}

void FtpClient::Private::abandonData()
{
    Q_ASSERT(commandActive());
    // The server still owes its final reply; waiting for it keeps the connection in step, but
    // only for as long as any other protocol step.
    armReplyTimer();
    maybeFinishTransfer();
}

void FtpClient::Private::maybeFinishTransfer()
{
    Q_ASSERT(commandActive());
    // The data connection may end before STOR or RETR has been answered at all.
    if (step != Step::Transfer)
        return;
    switch (transfer->outcome()) {
    case FtpTransfer::Outcome::AwaitingReply:
        return;
    case FtpTransfer::Outcome::AwaitingData:
        armReplyTimer();
        return;
    case FtpTransfer::Outcome::Refused:
        fail(ServerRefused, transfer->finalText(), false, transfer->finalCode());
        return;
    case FtpTransfer::Outcome::Failed:
        fail(UnknownError, transfer->localError(), false);
        return;
    case FtpTransfer::Outcome::Short:
        fail(UnknownError, transfer->shortText(), false);
        return;
    case FtpTransfer::Outcome::Succeeded:
        finish(false);
        return;
    }
}

bool FtpClient::Private::reportProgress(bool last)
{
    if (!transfer->takeProgress(last))
        return true;
    return queue.guardedEmit(
        [this] { emit q->dataTransferProgress(transfer->done(), transfer->total()); });
}

// ---------------------------------------------------------------------------------------------

bool FtpClient::holdsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) ||
           text.contains(QChar(0));
}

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
    return d->queue.isRunning() ? d->current().id : 0;
}

FtpClient::Command FtpClient::currentCommand() const
{
    return d->queue.isRunning() ? d->current().kind : None;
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

QString FtpClient::errorDetail() const
{
    return d->lastErrorDetail;
}

bool FtpClient::hasPendingCommands() const
{
    return d->queue.hasPending();
}

void FtpClient::setConnectTimeout(int msecs)
{
    d->connectTimeout = msecs;
}

void FtpClient::setReplyTimeout(int msecs)
{
    d->replyTimeout = msecs;
}

void FtpClient::setCommandTimeout(int msecs)
{
    d->commandTimeout = msecs;
}

void FtpClient::setMinimumRate(qint64 bytesPerSecond, int periodMsecs)
{
    d->transfer->setMinimumRate(bytesPerSecond, periodMsecs);
}

void FtpClient::abort()
{
    d->abort();
}
