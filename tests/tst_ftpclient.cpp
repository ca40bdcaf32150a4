// The FTP client against real servers on loopback: the device simulator, vsftpd (when it is
// installed) and an in-process scripted server for the answers real servers do not give.

#include "device/hashingreader.h"
#include "net/ftpclient.h"
#include "net/zerocopysource.h"

#include "support/devicesimulator.h"
#include "support/pipesource.h"
#include "support/scriptedftpserver.h"
#include "support/vsftpdserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound in milliseconds for waits on the event loop. A wait returns as soon as its condition
// holds, so a passing test does not pay for it. It is longer than the limits the tests give the
// client (at most 5000 ms), so a client timeout under test fires well before this one.
constexpr int WaitMs = 20000;

// Every signal of one client, in order, as short words: "started 1", "state 3",
// "finished 1 ok ConnectToHost" (the command named by currentCommand() during the signal),
// "done error None", "raw 200".
class ClientLog : public QObject
{
public:
    // Connects to the client's signals at construction, before a test adds slots of its own. Qt
    // calls slots in the order they were connected, so an event is already logged when a later
    // slot for the same signal reacts to it, for instance by queueing more commands.
    explicit ClientLog(FtpClient *client) : m_client(client)
    {
        connect(client, &FtpClient::commandStarted, this,
                [this](int id) { events << QStringLiteral("started %1").arg(id); });
        connect(client, &FtpClient::stateChanged, this,
                [this](int state) { events << QStringLiteral("state %1").arg(state); });
        // Asks the client for its current command while the signal is being delivered, so the
        // logged name also checks that the finished command is still the current one at that
        // moment.
        connect(client, &FtpClient::commandFinished, this, [this](int id, bool error) {
            finishedIds << id;
            events << QStringLiteral("finished %1 %2 %3")
                          .arg(id)
                          .arg(error ? "error" : "ok")
                          .arg(commandName(m_client->currentCommand()));
            // A failed comparison marks the running test as failed but returns from this slot
            // alone. The test function goes on until its own next check.
            QCOMPARE(m_client->currentId(), id);
        });
        // Counted rather than flagged, because a test may queue commands again after one run has
        // ended and then wait for the second done(). No command is current any more at this point,
        // which is why the expected entries end in "None".
        connect(client, &FtpClient::done, this, [this](bool error) {
            ++doneCount;
            events << QStringLiteral("done %1 %2")
                          .arg(error ? "error" : "ok")
                          .arg(commandName(m_client->currentCommand()));
        });
        // Keeps the code twice: in events to check its place among the other signals, and in
        // rawCodes to compare the plain sequence of codes. The text of the reply is dropped.
        connect(client, &FtpClient::rawCommandReply, this, [this](int code, const QString &) {
            events << QStringLiteral("raw %1").arg(code);
            rawCodes << code;
        });
        // Kept out of events on purpose: how many progress signals come depends on buffering and
        // timing, so a list that held them could not be compared exactly.
        connect(client, &FtpClient::dataTransferProgress, this,
                [this](qint64 done, qint64 total) { progress << qMakePair(done, total); });
    }

    // Turns the enum value into its name through the meta-object. A value without an enumerator
    // gives a null key and so an empty string, which then fails the comparison with an expected
    // entry.
    static QString commandName(FtpClient::Command command)
    {
        return QString::fromLatin1(QMetaEnum::fromType<FtpClient::Command>().valueToKey(command));
    }

    // Runs the event loop until done() has come `count` times since the log was made or cleared.
    // The count is a total, not a number of further signals: after one finished run,
    // waitForDone(1) returns at once and the next run needs waitForDone(2).
    [[nodiscard]] bool waitForDone(int count = 1, int timeoutMs = WaitMs)
    {
        return QTest::qWaitFor([&] { return doneCount >= count; }, timeoutMs);
    }

    // Returns the newest "finished" entry, or an empty string when no command has ended. Callers
    // compare it or search it, so the empty string makes their check fail instead of needing a
    // case of its own.
    QString lastFinished() const
    {
        // Searches from the end, since "done" and "state" entries may follow the one wanted. The
        // index is signed, so an empty list starts at -1 and skips the loop.
        for (qsizetype i = events.size() - 1; i >= 0; --i) {
            if (events.at(i).startsWith(QLatin1String("finished")))
                return events.at(i);
        }
        return {};
    }

    QStringList events;
    QList<int> finishedIds;
    QList<int> rawCodes;
    QList<QPair<qint64, qint64>> progress;
    int doneCount = 0;

private:
    FtpClient *m_client;
};

// Seeds the generator from the size, so a given size yields the same bytes in each run and a
// failing comparison can be repeated. For 65536 bytes the seed is 65543. Two calls with the same
// size return equal arrays, so payloads that must differ need different sizes.
QByteArray randomBytes(qsizetype size)
{
    // The bytes start out undefined, which is fine here because the loop below writes each of them
    // before the array is returned.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) + 7);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Finds a port nobody listens on by letting the system pick one and giving it back. The probe
// closes when the function returns, after its port has been read. Another process could take the
// port in between. Returns 0 when listening failed, which callers must check.
quint16 unusedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The client's sockets are its children: the control connection talks to the server's port,
// the data connection to any other.
QTcpSocket *clientSocket(const FtpClient *client, quint16 controlPort, bool control)
{
    // Looks the sockets up through the QObject tree, so the tests reach them without any access to
    // the client's private members. The search includes indirect children.
    const QList<QTcpSocket *> sockets = client->findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets) {
        // Compares two truths. With control port 2121 and a data connection to 40000, the inner
        // test is false; asked with control = false that matches and the data socket is returned,
        // asked with control = true it is skipped. Sockets still connecting or already closed are
        // passed over.
        if (socket->state() == QAbstractSocket::ConnectedState &&
            (socket->peerPort() == controlPort) == control)
            return socket;
    }
    // Null is a normal answer, for example before the data connection is up or after it has
    // closed. Callers check for it.
    return nullptr;
}

// Writes `line` every `intervalMs` ms, `count` times, then `last`, on the server's control
// connection.
void trickleReplies(ScriptedFtpServer *server, const QByteArray &line, int count, int intervalMs,
                    const QByteArray &last)
{
    // Owned by the server, so the timer cannot outlive it when a test ends while replies are still
    // due.
    auto *timer = new QTimer(server);
    timer->setInterval(intervalMs);
    // The slot captures by value, so the counter sits behind a shared pointer to keep its value
    // from one tick to the next after this function has returned.
    auto sent = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, server, [=] {
        if (*sent < count) {
            server->reply(line);
            ++*sent;
            return;
        }
        server->reply(last);
        timer->stop();
        // The timer is still emitting timeout() here, so it must not be deleted directly. It is
        // stopped first, which keeps `last` from being sent twice.
        timer->deleteLater();
    });
    timer->start();
}

// Connected and logged in to a server on 127.0.0.1, with every signal logged.
struct Session
{
    // The constructor merely queues the two commands; the work starts once the event loop runs. A
    // test can therefore still set timeouts or a minimum rate on the client after making the
    // session, and they hold for the connect and the login too.
    explicit Session(quint16 port)
        : client(std::make_unique<FtpClient>()), log(std::make_unique<ClientLog>(client.get()))
    {
        client->connectToHost(QStringLiteral("127.0.0.1"), port);
        client->login();
    }
    // Waits for the first queue, connect and login, to end, and so has to be called before
    // clearLog() and before further commands are queued. It checks the state as well as the
    // outcome, because done() also comes after a failure.
    [[nodiscard]] bool loggedIn()
    {
        return log->waitForDone() && client->state() == FtpClient::LoggedIn &&
               log->lastFinished().contains(QLatin1String(" ok "));
    }
    // Forget what the login logged.
    void clearLog()
    {
        log->events.clear();
        log->finishedIds.clear();
        log->rawCodes.clear();
        log->progress.clear();
        // Without this reset the next waitForDone() would return at once on the login's own
        // done(). After it, counts start again from 1 for the commands the test itself queues.
        log->doneCount = 0;
    }

    // Declared before the log because members are built in this order and the log's constructor
    // needs the client. Destruction runs the other way round, so the log goes first and its slots
    // are disconnected before the client is torn down.
    std::unique_ptr<FtpClient> client;
    std::unique_ptr<ClientLog> log;
};

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a
// connection to it hangs in its handshake.
class FullListener
{
public:
    // Builds the listener from plain socket calls and then fills its queue. Any failure leaves
    // m_port at 0, which tells the caller that there is nothing to test against; a descriptor
    // already opened is closed by the destructor.
    FullListener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_socket < 0)
            return;
        // Zero initialisation leaves the port at 0, which asks the system for a free one.
        // getsockname() below then overwrites the structure with the port that was really bound.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_socket, 0) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // The address structure holds the port in network byte order, while the callers and
        // QTcpSocket expect host order.
        m_port = ntohs(address.sin_port);
        // Nothing here calls accept(), so connections stay in the queue. Linux lets one connection
        // wait even with a backlog of 0; four attempts are more than that needs, and later
        // handshakes are left without an answer.
        for (int i = 0; i < 4; ++i) {
            m_fillers.push_back(std::make_unique<QTcpSocket>());
            m_fillers.back()->connectToHost(QHostAddress::LocalHost, m_port);
        }
    }
    ~FullListener() { close(); }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    // 0 when no listener could be made.
    quint16 port() const { return m_port; }
    // May be called more than once: a test closes the listener early and the destructor calls this
    // again. Setting the descriptor to -1 keeps the second call from closing a number the system
    // may have handed out again meanwhile.
    void close()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

private:
    int m_socket = -1;
    quint16 m_port = 0;
    // The client ends of the connections that fill the queue. They belong to the listener object
    // and so last as long as it does.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

// Where an upload's bytes come from: memory, a file the system sends straight to the socket
// (counted, and hashed too), or a file whose descriptor the system refuses to send from.
enum class Source { Buffer, File, HashedFile, UnsendableFile };

// Offers a pipe as the file to send from, which the system refuses: the bytes must then go the
// plain way, from the buffer.
class UnsendableSource : public QBuffer, public ZeroCopySource
{
public:
    // The bytes are readable as from any QBuffer, while the pipe exists just to supply a
    // descriptor. If no pipe can be made both ends are -1, and -1 is then what zeroCopyHandle()
    // returns.
    explicit UnsendableSource(const QByteArray &bytes)
    {
        setData(bytes);
        if (::pipe(m_pipe) != 0)
            m_pipe[0] = m_pipe[1] = -1;
    }
    // Closes both ends of the pipe, skipping the -1 that stands for an end that was not opened.
    ~UnsendableSource() override
    {
        for (const int end : m_pipe)
            if (end >= 0)
                ::close(end);
    }
    // Not copyable, because two objects holding the same descriptors would close them twice.
    UnsendableSource(const UnsendableSource &) = delete;
    UnsendableSource &operator=(const UnsendableSource &) = delete;

    // Records that the descriptor was requested. Without that record a client that ignored the
    // interface and read the buffer from the start would pass the round trip just as well.
    int zeroCopyHandle() const override
    {
        asked = true;
        return m_pipe[0];
    }
    // The position in the buffer serves as the offset, so both ways of reading start from the same
    // byte.
    qint64 zeroCopyOffset() const override { return pos(); }
    bool zeroCopySent(qint64) override { return false; }

    // Mutable because it is set from a const method. It stays true once set.
    mutable bool asked = false;

private:
    int m_pipe[2] = {-1, -1};
};

} // namespace

// Lets the enum be a column type for addColumn() and QFETCH. The macro specialises a template, so
// it has to stand at global scope, outside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(Source)

class TestFtpClient : public QObject
{
    Q_OBJECT

private slots:
    // Device simulator
    void queuedCommands_signalOrderAndIds();
    void refusedLogin_failsAndDropsQueue();
    void dropDuringUpload_reportsError();
    // Qt Test pairs a slot with the one of the same name plus "_data": it runs the data slot once
    // to build the table, then the test slot once for each row. Renaming one of the two without
    // the other breaks the pair.
    void unsafeArgument_isRefusedAndNothingSent_data();
    void unsafeArgument_isRefusedAndNothingSent();
    void abortDuringUpload_reportsErrorThenNewClientWorks();
    void commandsQueuedAfterError_runFromCleanState();
    void deleteLaterInsideCommandFinished_isClean_data();
    void deleteLaterInsideCommandFinished_isClean();

    // No server needed
    void refusedPort_failsWithConnectionRefused();
    void connectTimeout_failsConnect();
    void commandWithoutConnection_fails_data();
    void commandWithoutConnection_fails();

    // vsftpd
    void roundTrip_isByteIdentical_data();
    void roundTrip_isByteIdentical();
    void missingFile_failsDownloadAndKeepsConnection();

    // Scripted server
    void greeting_data();
    void greeting();
    void finalReplyBeforeDataClose_keepsAllData();
    void passiveReplyForms_data();
    void passiveReplyForms();
    void sequentialSource_uploadsUntilItsEnd();
    void peerClosesMidCommand_failsCommand();
    void silence_hitsReplyTimeout();
    void malformedReplyMidSession_dropsConnection();
    void rawCommand_repliesAndOutcome_data();
    void rawCommand_repliesAndOutcome();
    void rawCommand_waitsWithoutTimeLimit();
    void modalLoopInReplySlot_finishesCommandOnce();
    void abortWhileIdle_sendsNothing();
    void abortWhenServerAnswersAborWithOneReply_reportsError();
    void deleteDuringTransfer_isClean();
    void sourceChangesSizeDuringUpload_data();
    void sourceChangesSizeDuringUpload();
    void staleFinalReply_failsTransferAndDropsConnection();
    void uploadFinalReply_waitsWhileLinkLives_data();
    void uploadFinalReply_waitsWhileLinkLives();
    void uploadProgress_countsBytesThePeerTook();
    void preliminaryReplies_doNotExtendLogin_data();
    void preliminaryReplies_doNotExtendLogin();
    void replyFloodDuringModalLoop_staysBounded();
    void downloadOutcome_followsFinalReplyNotSize_data();
    void downloadOutcome_followsFinalReplyNotSize();
    void replyReadBeforeCommand_isOutOfStep_data();
    void replyReadBeforeCommand_isOutOfStep();
    void downloadEnd_shortOrResetFails_data();
    void downloadEnd_shortOrResetFails();
    void uploadEndedByReset_fails();
    void abortDuringTransfer_sendsAborThenCloses_data();
    void abortDuringTransfer_sendsAborThenCloses();
    void commandTimeout_zeroWaitsAfterLogin_data();
    void commandTimeout_zeroWaitsAfterLogin();
    void commandTimeout_boundsTheDataConnection_data();
    void commandTimeout_boundsTheDataConnection();
    void minimumRate_endsStalledTransfer_data();
    void minimumRate_endsStalledTransfer();
    void errorDetail_isTheErrorWithoutItsStep_data();
    void errorDetail_isTheErrorWithoutItsStep();
};

// ---- Device simulator ----------------------------------------------------------------------

void TestFtpClient::queuedCommands_signalOrderAndIds()
{
    // Runs one whole session from connect to close as a single queue and compares the complete
    // sequence of signals. A change in the order of signals, or an additional one, shows up here
    // first.
    DeviceSimulator device;
    QVERIFY(device.start());

    FtpClient client;
    ClientLog log(&client);
    const QByteArray firmware = randomBytes(300 * 1024);
    QBuffer source;
    source.setData(firmware);
    QVERIFY(source.open(QIODevice::ReadOnly));

    // The calls stand in a braced list, which C++ evaluates from left to right. The commands are
    // thus queued in the order written, and ids[n] belongs to the n-th command.
    const QList<int> ids{
        client.connectToHost(device.host(), device.port()),
        client.login(),
        client.rawCommand(QStringLiteral(" PCFWUPGD ")),
        client.setTransferMode(FtpClient::Passive),
        client.put(&source, QStringLiteral("fw.bin")),
        client.rawCommand(QStringLiteral("FWSTATUS")),
        client.close(),
    };
    // Nothing happens before the caller holds the ids.
    QVERIFY(log.events.isEmpty());
    // All seven commands are still waiting at this point, because the event loop has not run since
    // they were queued.
    QVERIFY(client.hasPendingCommands());
    for (int i = 1; i < ids.size(); ++i)
        QVERIFY(ids.at(i) > ids.at(i - 1));

    QVERIFY(log.waitForDone());
    // State changes belong between the "started" and the "finished" of the command that causes
    // them: a slot on commandFinished for the login already sees LoggedIn, and one for the close
    // already sees Unconnected.
    const QStringList expected{
        QStringLiteral("started %1").arg(ids[0]),
        QStringLiteral("state %1").arg(FtpClient::HostLookup),
        QStringLiteral("state %1").arg(FtpClient::Connecting),
        QStringLiteral("state %1").arg(FtpClient::Connected),
        QStringLiteral("finished %1 ok ConnectToHost").arg(ids[0]),
        QStringLiteral("started %1").arg(ids[1]),
        QStringLiteral("state %1").arg(FtpClient::LoggedIn),
        QStringLiteral("finished %1 ok Login").arg(ids[1]),
        QStringLiteral("started %1").arg(ids[2]),
        QStringLiteral("raw 200"),
        QStringLiteral("finished %1 ok RawCommand").arg(ids[2]),
        QStringLiteral("started %1").arg(ids[3]),
        QStringLiteral("finished %1 ok SetTransferMode").arg(ids[3]),
        QStringLiteral("started %1").arg(ids[4]),
        QStringLiteral("finished %1 ok Put").arg(ids[4]),
        QStringLiteral("started %1").arg(ids[5]),
        QStringLiteral("raw 214"),
        QStringLiteral("finished %1 ok RawCommand").arg(ids[5]),
        QStringLiteral("started %1").arg(ids[6]),
        QStringLiteral("state %1").arg(FtpClient::Closing),
        QStringLiteral("state %1").arg(FtpClient::Unconnected),
        QStringLiteral("finished %1 ok Close").arg(ids[6]),
        QStringLiteral("done ok None"),
    };
    // An exact comparison of the whole list, so a repeated or misplaced signal fails as well as a
    // missing one.
    QCOMPARE(log.events, expected);
    QCOMPARE(client.state(), FtpClient::Unconnected);
    QCOMPARE(client.error(), FtpClient::NoError);
    QVERIFY(!client.hasPendingCommands());

    QCOMPARE(device.fileBytes(QStringLiteral("fw.bin")), firmware);
    // The anonymous login of RFC 1635, and the raw command trimmed.
    const QStringList commands = device.receivedCommands();
    QVERIFY2(commands.contains(QStringLiteral("USER anonymous")), qPrintable(commands.join('|')));
    QVERIFY(commands.contains(QStringLiteral("PCFWUPGD")));
    QVERIFY(commands.contains(QStringLiteral("STOR fw.bin")));

    // Progress starts at (0, size) and ends at (size, size), never going back.
    QVERIFY(log.progress.size() >= 2);
    // The upload is the one transfer in this session, so all the progress entries belong to it. At
    // least two are needed for the first and the last to be different signals.
    QCOMPARE(log.progress.first(), qMakePair(qint64(0), qint64(firmware.size())));
    QCOMPARE(log.progress.last(), qMakePair(qint64(firmware.size()), qint64(firmware.size())));
    for (int i = 1; i < log.progress.size(); ++i)
        QVERIFY(log.progress.at(i).first >= log.progress.at(i - 1).first);
}

void TestFtpClient::refusedLogin_failsAndDropsQueue()
{
    DeviceSimulator device;
    // The device is started so that it turns the login down. The upload queued behind it must then
    // be dropped as a whole, with nothing of it reaching the device.
    QVERIFY(device.start({QStringLiteral("--refuse-login")}));

    FtpClient client;
    ClientLog log(&client);
    QBuffer source;
    source.setData("firmware");
    QVERIFY(source.open(QIODevice::ReadOnly));
    client.connectToHost(device.host(), device.port());
    const int loginId = client.login(QStringLiteral("user"), QStringLiteral("s3cr3t-word"));
    const int putId = client.put(&source, QStringLiteral("fw.bin"));

    QVERIFY(log.waitForDone());
    QCOMPARE(log.lastFinished(), QStringLiteral("finished %1 error Login").arg(loginId));
    // One done() ends the whole queue, including the commands that were dropped, and carries the
    // error of the login that failed.
    QCOMPARE(log.events.last(), QStringLiteral("done error None"));
    // The queued upload is dropped without a signal.
    QVERIFY(!log.events.contains(QStringLiteral("started %1").arg(putId)));
    QCOMPARE(log.doneCount, 1);
    QVERIFY(!client.hasPendingCommands());
    QVERIFY2(client.errorString().startsWith(QLatin1String("Login failed: ")),
             qPrintable(client.errorString()));
    // The message is built from the name of the step and the server's text. The password given
    // above is an unusual word, so this search would find it if it ever got into what the user is
    // shown.
    QVERIFY(!client.errorString().contains(QLatin1String("s3cr3t")));
    QCOMPARE(client.error(), FtpClient::ServerRefused);
    // The server's own code is available beside the general kind of error, so callers can act on
    // 530 without parsing the message.
    QCOMPARE(client.errorReplyCode(), 530);
    QVERIFY(!device.receivedCommands().contains(QStringLiteral("STOR fw.bin")));
}

void TestFtpClient::dropDuringUpload_reportsError()
{
    DeviceSimulator device;
    // The image of 4194304 bytes is far larger than the 100000 after which the device hangs up, so
    // the loss falls in the middle of the transfer and not at its end.
    QVERIFY(device.start({QStringLiteral("--drop-after"), QStringLiteral("100000")}));
    Session session(device.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(4 * 1024 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    QVERIFY(session.log->waitForDone());

    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
    // An upload uses two connections, and the loss of either could be taken as its end. The
    // outcome must still be reported exactly once.
    QCOMPARE(session.log->events.count(QStringLiteral("finished %1 error Put").arg(putId)), 1);
    QVERIFY(session.log->events.contains(QStringLiteral("state %1").arg(FtpClient::Unconnected)));
    QCOMPARE(session.client->state(), FtpClient::Unconnected);
    QVERIFY2(session.client->errorString().startsWith(QLatin1String("Uploading file failed: ")),
             qPrintable(session.client->errorString()));
}

void TestFtpClient::unsafeArgument_isRefusedAndNothingSent_data()
{
    // Each row hides a line end or a NUL in an argument. FTP commands are single lines, so an
    // argument with a line end in it would reach the server as two commands, the second of them a
    // deletion.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("argument");

    QTest::newRow("CRLF in an upload name") << "put"
                                            << "fw.bin\r\nDELE zelkor_log.txt";
    QTest::newRow("LF in a download name") << "get"
                                           << "zelkor_log.txt\nDELE zelkor_log.txt";
    // The NUL is appended as a QChar because a C string would end at it, and the row would then
    // test an ordinary file name.
    QTest::newRow("NUL in a download name") << "get" << QStringLiteral("zelkor_log.txt") + QChar(0);
    QTest::newRow("CRLF in a raw command") << "raw"
                                           << "NOOP\r\nDELE zelkor_log.txt";
    QTest::newRow("CR in a raw command") << "raw"
                                         << "NOOP\rDELE zelkor_log.txt";
    QTest::newRow("CRLF in a user name") << "user"
                                         << "anonymous\r\nDELE zelkor_log.txt";
    QTest::newRow("CRLF in a password") << "password"
                                        << "x\r\nDELE zelkor_log.txt";
    // The name in this row is harmless; what gets refused is the missing device to write into.
    QTest::newRow("download into no device") << "nulldevice"
                                             << "zelkor_log.txt";
}

void TestFtpClient::unsafeArgument_isRefusedAndNothingSent()
{
    QFETCH(QString, kind);
    QFETCH(QString, argument);

    DeviceSimulator device;
    QVERIFY(device.start());
    FtpClient client;
    ClientLog log(&client);
    client.connectToHost(device.host(), device.port());
    // The user name and password rows leave the login out here, because there the login is itself
    // the call that must be refused.
    if (kind != QLatin1String("user") && kind != QLatin1String("password"))
        client.login();
    QVERIFY(log.waitForDone());
    QVERIFY(log.lastFinished().contains(QLatin1String(" ok ")));

    QBuffer buffer;
    // Opened for reading and writing so the one buffer can serve as the source of a put or the
    // target of a get, whichever the row asks for.
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    int id = 0;
    if (kind == QLatin1String("put"))
        id = client.put(&buffer, argument);
    else if (kind == QLatin1String("get"))
        id = client.get(argument, &buffer);
    else if (kind == QLatin1String("nulldevice"))
        id = client.get(argument, nullptr);
    else if (kind == QLatin1String("raw"))
        id = client.rawCommand(argument);
    else if (kind == QLatin1String("user"))
        id = client.login(argument, QStringLiteral("pw"));
    else
        id = client.login(QStringLiteral("anonymous"), argument);
    // The log is not cleared after the first run, so the refused command brings the second done()
    // and the NOOP below the third.
    QVERIFY(log.waitForDone(2));
    QVERIFY(log.lastFinished().startsWith(QStringLiteral("finished %1 error").arg(id)));
    // Never echo what was refused: it may be a password.
    QVERIFY2(!client.errorString().contains(QLatin1String("DELE")),
             qPrintable(client.errorString()));

    // The connection is still in step: a NOOP goes through, and nothing was sent between it
    // and the last command before the refused one.
    const QStringList before = device.receivedCommands();
    const int noop = client.rawCommand(QStringLiteral("NOOP"));
    QVERIFY(log.waitForDone(3));
    QCOMPARE(log.lastFinished(), QStringLiteral("finished %1 ok RawCommand").arg(noop));
    QVERIFY(device.waitForCommand(QStringLiteral("NOOP")));
    QStringList expected = before;
    expected << QStringLiteral("NOOP");
    QCOMPARE(device.receivedCommands(), expected);
    for (const QString &command : expected)
        QVERIFY2(!command.startsWith(QLatin1String("DELE")), qPrintable(command));
    // The file that the hidden command names is still there with its contents, which is the final
    // proof that no deletion reached the device.
    QVERIFY(device.fileBytes(QStringLiteral("zelkor_log.txt")).size() > 0);
}

void TestFtpClient::abortDuringUpload_reportsErrorThenNewClientWorks()
{
    DeviceSimulator device;
    // The device is slowed down and the image is 4 MiB, so the upload is still running when
    // abort() is called.
    QVERIFY(device.start({QStringLiteral("--rate"), QStringLiteral("200000")}));
    Session session(device.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(4 * 1024 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    const int queued = session.client->rawCommand(QStringLiteral("FWSTATUS"));
    QVERIFY(device.waitForCommand(QStringLiteral("STOR fw.bin")));
    // The first progress entry is (0, size), reported before any data. A second one shows that the
    // transfer is really under way.
    QTRY_VERIFY_WITH_TIMEOUT(session.log->progress.size() >= 2, WaitMs);

    const QStringList beforeAbort = session.log->events;
    session.client->abort();
    // The outcome comes from the event loop, not from inside abort().
    QCOMPARE(session.log->events, beforeAbort);
    QVERIFY(session.log->waitForDone());

    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
    // Just the upload reports an outcome. The raw command queued behind it is dropped without a
    // started or finished signal.
    QCOMPARE(session.log->finishedIds, QList<int>{putId});
    QVERIFY(!session.log->events.contains(QStringLiteral("started %1").arg(queued)));
    QCOMPARE(session.log->events.last(), QStringLiteral("done error None"));
    QCOMPARE(session.client->state(), FtpClient::Unconnected);
    // The device kept less than the whole image, which confirms that the abort cut the transfer
    // short and did not merely relabel a completed one.
    QVERIFY(device.fileBytes(QStringLiteral("fw.bin")).size() < source.size());

    // A new client works against the same device.
    Session fresh(device.port());
    // A second session on the same device downloads a file, to show that the abort left the device
    // able to take new connections and not stuck in the old transfer.
    QVERIFY(fresh.loggedIn());
    fresh.clearLog();
    QBuffer log;
    QVERIFY(log.open(QIODevice::WriteOnly));
    fresh.client->get(QStringLiteral("zelkor_log.txt"), &log);
    QVERIFY(fresh.log->waitForDone());
    QVERIFY(fresh.log->lastFinished().endsWith(QLatin1String("ok Get")));
    QCOMPARE(log.data(), device.logBytes());
}

void TestFtpClient::commandsQueuedAfterError_runFromCleanState()
{
    DeviceSimulator device;
    // Started without a frame, so the download of it fails while the connection stays up. That is
    // the state from which queued commands have to run on.
    QVERIFY(device.start({QStringLiteral("--no-frame")}));
    Session session(device.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer frame;
    QVERIFY(frame.open(QIODevice::WriteOnly));
    QBuffer logFile;
    QVERIFY(logFile.open(QIODevice::WriteOnly));
    const int failing = session.client->get(QStringLiteral("zelkor_image.raw"), &frame);
    session.client->close(); // dropped by the failure
    QList<int> requeued;
    QString failure;
    // This slot queues new commands from inside the failure's own signal. They must not be swept
    // away with the rest of the failed queue, nor start before its done() has been sent.
    connect(session.client.get(), &FtpClient::commandFinished, this, [&](int id, bool error) {
        if (id == failing && error) {
            // The message is copied now, because the next command clears the error and the string
            // would be empty by the time the test looks.
            failure = session.client->errorString();
            requeued << session.client->rawCommand(QStringLiteral("NOOP"));
            requeued << session.client->get(QStringLiteral("zelkor_log.txt"), &logFile);
        }
    });

    // Two runs are expected: the failed download with its done(), then the two commands queued
    // from the slot with theirs.
    QVERIFY(session.log->waitForDone(2));
    // "done error" stands before the first requeued command, so the two runs stay separate.
    // value() yields 0 for a missing id, so if the slot did not run the comparison fails without
    // reading past the list.
    const QStringList expected{
        QStringLiteral("started %1").arg(failing),
        QStringLiteral("finished %1 error Get").arg(failing),
        QStringLiteral("done error None"),
        QStringLiteral("started %1").arg(requeued.value(0)),
        QStringLiteral("raw 200"),
        QStringLiteral("finished %1 ok RawCommand").arg(requeued.value(0)),
        QStringLiteral("started %1").arg(requeued.value(1)),
        QStringLiteral("finished %1 ok Get").arg(requeued.value(1)),
        QStringLiteral("done ok None"),
    };
    QCOMPARE(session.log->events, expected);
    QVERIFY2(failure.startsWith(QLatin1String("Downloading file failed: ")), qPrintable(failure));
    QCOMPARE(logFile.data(), device.logBytes());
}

void TestFtpClient::deleteLaterInsideCommandFinished_isClean_data()
{
    QTest::addColumn<bool>("failingGet");
    // The two rows delete the client at different depths: after the first command, with three
    // still queued, and after a failure that also drops the rest of the queue.
    QTest::newRow("after a successful connect") << false;
    QTest::newRow("after a failed download") << true;
}

void TestFtpClient::deleteLaterInsideCommandFinished_isClean()
{
    QFETCH(bool, failingGet);
    DeviceSimulator device;
    QVERIFY(device.start({QStringLiteral("--no-frame")}));

    // Made on the heap since it deletes itself. The QPointer turns null when that has happened,
    // and that is what the wait below looks for.
    QPointer<FtpClient> client = new FtpClient;
    int finished = 0;
    int doneSeen = 0;
    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int connectId = client->connectToHost(device.host(), device.port());
    client->login();
    const int getId = client->get(QStringLiteral("zelkor_image.raw"), &sink);
    client->close();
    const int target = failingGet ? getId : connectId;
    // Counts outcomes up to the deletion. With the failing download as target that is connect,
    // login and get, so 3; with the connect as target it is 1.
    connect(client, &FtpClient::commandFinished, this, [&](int id, bool) {
        ++finished;
        if (id == target)
            client->deleteLater();
    });
    connect(client, &FtpClient::done, this, [&] { ++doneSeen; });

    // deleteLater() takes effect when control is back in the event loop, and the macro keeps that
    // loop running while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), WaitMs);
    // Deleted while its queue still ran: no signal after the one we were in, but for done()
    // on the way out of it.
    QCOMPARE(finished, failingGet ? 3 : 1);
    QVERIFY(doneSeen <= 1);
}

// ---- Without a server --------------------------------------------------------------------

void TestFtpClient::refusedPort_failsWithConnectionRefused()
{
    // The port was free a moment ago, so the connection is refused at once by the system and no
    // timeout is involved.
    const quint16 port = unusedPort();
    QVERIFY(port != 0);
    FtpClient client;
    ClientLog log(&client);
    const int id = client.connectToHost(QStringLiteral("127.0.0.1"), port);
    client.login();
    QVERIFY(log.waitForDone());

    QCOMPARE(client.error(), FtpClient::ConnectionRefused);
    QCOMPARE(client.state(), FtpClient::Unconnected);
    QVERIFY(client.errorString().startsWith(QLatin1String("Connecting to host failed: ")));
    // Unconnected first, then the outcome; the login is dropped.
    const QString unconnected = QStringLiteral("state %1").arg(FtpClient::Unconnected);
    // Checks that the entry exists before comparing positions: indexOf() returns -1 for a missing
    // entry, and -1 would pass as being earlier.
    QVERIFY(log.events.contains(unconnected));
    QVERIFY(log.events.indexOf(unconnected) <
            log.events.indexOf(QStringLiteral("finished %1 error ConnectToHost").arg(id)));
    QCOMPARE(log.finishedIds, QList<int>{id});
    QCOMPARE(log.events.last(), QStringLiteral("done error None"));
}

void TestFtpClient::connectTimeout_failsConnect()
{
    FullListener listener;
    const quint16 port = listener.port();
    QVERIFY(port != 0);

    FtpClient client;
    // Both limits are short. The connect limit is the one under test; the reply limit covers a
    // kernel that completes the handshake after all, where the client would otherwise wait for a
    // greeting that nobody sends.
    client.setConnectTimeout(300);
    client.setReplyTimeout(300);
    ClientLog log(&client);
    const int id = client.connectToHost(QStringLiteral("127.0.0.1"), port);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(log.waitForDone());
    listener.close();
    // This message means that the connection was made and the greeting missing, so the full queue
    // did not hold the handshake back and there was no connect timeout to observe.
    if (client.errorString().contains(QLatin1String("did not answer")))
        QSKIP("this kernel completed the connection despite the full queue");
    QVERIFY2(client.errorString().contains(QLatin1String("Connection timed out")),
             qPrintable(client.errorString()));
    QCOMPARE(client.error(), FtpClient::TimedOut);
    // Generous on purpose: 10 s against a limit of 300 ms leaves room for a slow machine, yet is
    // below WaitMs, so it shows that the client's own timer ended the attempt.
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(log.lastFinished(), QStringLiteral("finished %1 error ConnectToHost").arg(id));
    QCOMPARE(client.state(), FtpClient::Unconnected);
    QVERIFY(log.events.contains(QStringLiteral("state %1").arg(FtpClient::Unconnected)));
}

void TestFtpClient::commandWithoutConnection_fails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    // Enum values go into the table as int and are compared as int. Four rows fail for want of a
    // connection, while active mode is refused with a different error.
    QTest::newRow("put") << "put" << int(FtpClient::NotConnected);
    QTest::newRow("get") << "get" << int(FtpClient::NotConnected);
    QTest::newRow("login") << "login" << int(FtpClient::NotConnected);
    QTest::newRow("raw") << "raw" << int(FtpClient::NotConnected);
    QTest::newRow("active mode") << "active" << int(FtpClient::UnknownError);
}

void TestFtpClient::commandWithoutConnection_fails()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    FtpClient client;
    ClientLog log(&client);
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    int id = 0;
    if (kind == QLatin1String("put"))
        id = client.put(&buffer, QStringLiteral("a"));
    else if (kind == QLatin1String("get"))
        id = client.get(QStringLiteral("a"), &buffer);
    else if (kind == QLatin1String("login"))
        id = client.login();
    else if (kind == QLatin1String("raw"))
        id = client.rawCommand(QStringLiteral("NOOP"));
    else
        id = client.setTransferMode(FtpClient::Active);
    QVERIFY(log.waitForDone());
    // Exactly three entries: started, finished and done. There is no state change among them,
    // because the client was unconnected from the start and stays so.
    QCOMPARE(log.events.size(), 3);
    QVERIFY(log.events.at(1).startsWith(QStringLiteral("finished %1 error").arg(id)));
    QCOMPARE(int(client.error()), error);
    QVERIFY(!client.errorString().isEmpty());
}

// ---- vsftpd -----------------------------------------------------------------------------

void TestFtpClient::roundTrip_isByteIdentical_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<Source>("source");
    // An empty file has no bytes to wait for, so its start and its end fall together: both
    // progress checks expect (0, 0) in this row.
    QTest::newRow("empty") << QByteArray() << Source::Buffer;
    QTest::newRow("one byte") << QByteArray("x") << Source::Buffer;
    QTest::newRow("CR and LF bytes")
        << QByteArray("\r\n\n\r\r\0\xff\r\n", 9).repeated(1000) << Source::Buffer;
    // The additional 123 bytes keep the size from being a multiple of a usual block size, so the
    // last read or send is a short one.
    const QByteArray large = randomBytes(6 * 1024 * 1024 + 123);
    QTest::newRow("several MiB") << large << Source::Buffer;
    QTest::newRow("several MiB, straight from the file") << large << Source::File;
    QTest::newRow("several MiB, hashed, straight from the file") << large << Source::HashedFile;
    QTest::newRow("one byte, straight from the file") << QByteArray("x") << Source::File;
    QTest::newRow("several MiB, a file the system cannot send from")
        << large << Source::UnsendableFile;
}

void TestFtpClient::roundTrip_isByteIdentical()
{
    QFETCH(QByteArray, payload);
    // Real server runs depend on the machine, so the row is skipped rather than failed where
    // vsftpd cannot be started.
    if (!VsftpdServer::isAvailable())
        QSKIP("vsftpd is not installed or we are not root");
    QFETCH(Source, source);
    VsftpdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorOutput()));

    FtpClient client;
    ClientLog log(&client);
    QBuffer buffer;
    buffer.setData(payload);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QTemporaryFile file;
    // The flush matters: a send straight from the descriptor reads what the kernel has of the
    // file, not what still waits in QFile's buffer. The seek puts the start of the file back as
    // the place to read from.
    QVERIFY(file.open() && file.write(payload) == payload.size() && file.flush() && file.seek(0));
    // The same reader serves both file rows, with or without a digest, so a difference between
    // them points at the hashing alone.
    HashingReader fromFile(&file, source == Source::HashedFile ? HashingReader::Digest::Sha256
                                                               : HashingReader::Digest::None);
    UnsendableSource unsendable(payload);
    // Selects one of the prepared devices. All of them hold the same payload, so the checks
    // further down need not know which was used.
    QIODevice *upload = &buffer;
    if (source == Source::File || source == Source::HashedFile)
        upload = &fromFile;
    else if (source == Source::UnsendableFile)
        upload = &unsendable;
    // The plain buffer is open already; a device that is not gets opened here. An upload needs its
    // source readable before put() is called.
    QVERIFY(upload->isOpen() || upload->open(QIODevice::ReadOnly));
    QBuffer back;
    QVERIFY(back.open(QIODevice::WriteOnly));
    const QString remote = VsftpdServer::remotePath(QStringLiteral("image.bin"));
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    client.login();
    const int putId = client.put(upload, remote);
    const int getId = client.get(remote, &back);
    client.close();
    QVERIFY(log.waitForDone());
    QCOMPARE(log.events.last(), QStringLiteral("done ok None"));
    // Connect, login, put, get and close each report once. A smaller number would mean that
    // something failed and the rest was dropped.
    QCOMPARE(log.finishedIds.size(), 5);

    // Looks at the file the server stored as well as the copy that came back. Comparing the copy
    // alone would miss a change made on the way up and undone on the way down.
    QCOMPARE(server.uploadedBytes(QStringLiteral("image.bin")), payload);
    QCOMPARE(back.data(), payload);
    const qint64 size = payload.size();
    // The first entry comes from the upload and the last from the download, so this pair covers
    // the start of one transfer and the end of the other.
    QCOMPARE(log.progress.first(), qMakePair(qint64(0), size));
    QCOMPARE(log.progress.last(), qMakePair(size, size));
    QVERIFY(log.progress.contains(qMakePair(size, size)));
    // Bytes that went straight from the file to the socket must be counted by the reader too, as
    // if they had been read through it.
    if (source == Source::File || source == Source::HashedFile)
        QCOMPARE(fromFile.bytesRead(), size);
    // The digest must cover the whole payload, whichever way the bytes took, so it is compared
    // with one computed from memory.
    if (source == Source::HashedFile)
        QCOMPARE(fromFile.sha256(), QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
    // Shows that the client did ask for the descriptor and had to fall back, so the intact upload
    // above is the result of the fallback.
    if (source == Source::UnsendableFile)
        QVERIFY(unsendable.asked);
    Q_UNUSED(putId);
    Q_UNUSED(getId);
}

void TestFtpClient::missingFile_failsDownloadAndKeepsConnection()
{
    if (!VsftpdServer::isAvailable())
        QSKIP("vsftpd is not installed or we are not root");
    VsftpdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorOutput()));
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int getId = session.client->get(VsftpdServer::remotePath(QStringLiteral("none")), &sink);
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Get").arg(getId));
    QVERIFY2(session.client->errorString().startsWith(QLatin1String("Downloading file failed: ")),
             qPrintable(session.client->errorString()));
    QCOMPARE(session.client->error(), FtpClient::ServerRefused);
    // A 550 ends the download but not the session: the state below is still LoggedIn, unlike the
    // failures where the connection is lost.
    QCOMPARE(session.client->errorReplyCode(), 550);
    QCOMPARE(session.client->state(), FtpClient::LoggedIn);

    // The same connection goes on: upload and fetch a file.
    QBuffer source;
    source.setData("after the failure");
    QVERIFY(source.open(QIODevice::ReadOnly));
    session.client->put(&source, VsftpdServer::remotePath(QStringLiteral("after.txt")));
    session.client->get(VsftpdServer::remotePath(QStringLiteral("after.txt")), &sink);
    // The failed download ended the first run since clearLog(), so the two commands after it end
    // the second.
    QVERIFY(session.log->waitForDone(2));
    QCOMPARE(session.log->events.last(), QStringLiteral("done ok None"));
    // The sink is the one used for the failed download. If that had written anything, such as the
    // text of the error, it would stand in front of the expected bytes.
    QCOMPARE(sink.data(), QByteArray("after the failure"));
}

// ---- Scripted server ----------------------------------------------------------------------

void TestFtpClient::greeting_data()
{
    // The greeting is given as pieces because replies may arrive cut at any point; the client has
    // to put lines together before it judges them.
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<FtpClient::Error>("error");
    QTest::addColumn<int>("replyCode");

    const auto none = FtpClient::NoError;
    // Even the CR and LF that end the line come separately, so the reply is complete only with the
    // last piece.
    QTest::newRow("split across writes")
        << QList<QByteArray>{"22", "0 Rea", "dy\r", "\n"} << false << true << none << 0;
    // In a multi-line reply the code is followed by a hyphen until the last line, where a space
    // follows it. The second line is cut right inside its code.
    QTest::newRow("multi-line, split mid-line")
        << QList<QByteArray>{"220-Welcome\r\n22", "0-to the\r\n", "220 device\r\n"} << false << true
        << none << 0;
    QTest::newRow("120 first") << QList<QByteArray>{"120 Wait\r\n", "220 Ready\r\n"} << false
                               << true << none << 0;
    QTest::newRow("421 then hang-up") << QList<QByteArray>{"421 Too many users\r\n"} << true
                                      << false << FtpClient::ServerRefused << 421;
    QTest::newRow("421, socket left open") << QList<QByteArray>{"421 Too many users\r\n"} << false
                                           << false << FtpClient::ServerRefused << 421;
    // 20000 bytes with no line end. The client must give up on the line as such: waiting for its
    // end would show up as TimedOut instead of ProtocolError.
    QTest::newRow("endless line") << QList<QByteArray>{QByteArray(20000, 'x')} << false << false
                                  << FtpClient::ProtocolError << 0;
    // The length is passed explicitly because the text has a NUL in the middle: 6 bytes before it,
    // the NUL itself, then 5 more make 12.
    QTest::newRow("NUL byte") << QList<QByteArray>{QByteArray("220 Re\0ady\r\n", 12)} << false
                              << false << FtpClient::ProtocolError << 0;
    QTest::newRow("not FTP") << QList<QByteArray>{"SSH-2.0-OpenSSH_9.2\r\n"} << false << false
                             << FtpClient::ProtocolError << 0;
    // A server that just closes gives RemoteClosed. In the 421 row with a hang-up the reply came
    // first, and there the server's refusal is the error that counts.
    QTest::newRow("hang-up without a word")
        << QList<QByteArray>{""} << true << false << FtpClient::RemoteClosed << 0;
}

void TestFtpClient::greeting()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, closeAfter);
    QFETCH(bool, accepted);
    QFETCH(FtpClient::Error, error);
    QFETCH(int, replyCode);

    ScriptedFtpServer server;
    server.greeting = pieces;
    server.closeAfterGreeting = closeAfter;
    QVERIFY(server.listen());
    FtpClient client;
    // Shorter than WaitMs, so if the client does wait for more of a greeting, its own timeout ends
    // the run and the comparison of errors shows what happened.
    client.setReplyTimeout(5000);
    ClientLog log(&client);
    const int id = client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    client.login();
    QVERIFY(log.waitForDone());
    QCOMPARE(client.error(), error);
    QCOMPARE(client.errorReplyCode(), replyCode);

    if (accepted) {
        QCOMPARE(log.events.last(), QStringLiteral("done ok None"));
        QCOMPARE(client.state(), FtpClient::LoggedIn);
        return;
    }
    QCOMPARE(log.finishedIds, QList<int>{id});
    QCOMPARE(log.lastFinished(), QStringLiteral("finished %1 error ConnectToHost").arg(id));
    // Counts back from the end: done, finished, and before them the change to Unconnected. The
    // state is already right when the outcome is delivered.
    QCOMPARE(log.events.at(log.events.size() - 3),
             QStringLiteral("state %1").arg(FtpClient::Unconnected));
    QCOMPARE(client.state(), FtpClient::Unconnected);
    QVERIFY2(client.errorString().startsWith(QLatin1String("Connecting to host failed: ")),
             qPrintable(client.errorString()));
}

void TestFtpClient::finalReplyBeforeDataClose_keepsAllData()
{
    ScriptedFtpServer server;
    // The final reply goes out 150 ms before the data connection closes. A client that took the
    // reply as the end of the file would drop whatever arrives in that time.
    server.closeDataAfterFinalMs = 150;
    const QByteArray payload = randomBytes(700 * 1024);
    server.files.insert("late.bin", payload);
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    session.client->get(QStringLiteral("late.bin"), &sink);
    QVERIFY(session.log->waitForDone());
    QVERIFY(session.log->lastFinished().endsWith(QLatin1String("ok Get")));
    // The sizes are compared first because a lost tail then shows as two numbers, which is easier
    // to read than a difference between two large arrays.
    QCOMPARE(sink.data().size(), payload.size());
    QCOMPARE(sink.data(), payload);
    QCOMPARE(session.log->progress.last(),
             qMakePair(qint64(payload.size()), qint64(payload.size())));
}

void TestFtpClient::passiveReplyForms_data()
{
    QTest::addColumn<bool>("epsv");
    QTest::addColumn<QByteArray>("pasvTemplate"); // %h high byte, %l low byte of the port
    QTest::addColumn<bool>("works");

    // On IPv4 the client asks PASV even of a server that offers EPSV.
    QTest::newRow("server with EPSV") << true << QByteArray() << true;
    QTest::newRow("227 with parentheses")
        << false << QByteArray("227 Entering Passive Mode (127,0,0,1,%h,%l).\r\n") << true;
    QTest::newRow("227 without parentheses")
        << false << QByteArray("227 Entering Passive Mode 127,0,0,1,%h,%l\r\n") << true;
    // The data connection must go to the control connection's peer, not to the address named.
    QTest::newRow("227 naming another address")
        << false << QByteArray("227 Entering Passive Mode (127,0,0,2,%h,%l)\r\n") << true;
    // Has the form of a passive reply but carries a seventh number, 300, which does not fit in a
    // byte. The reply must be refused as a whole, not read up to the part that makes sense.
    QTest::newRow("227 with a number above 255")
        << false << QByteArray("227 Entering Passive Mode (127,0,0,1,%h,%l,300)\r\n") << false;
    QTest::newRow("227 without numbers") << false << QByteArray("227 Passive Mode\r\n") << false;
}

void TestFtpClient::passiveReplyForms()
{
    QFETCH(bool, epsv);
    QFETCH(QByteArray, pasvTemplate);
    QFETCH(bool, works);

    ScriptedFtpServer server;
    server.epsvSupported = epsv;
    if (!pasvTemplate.isEmpty()) {
        // Fills the port into the template as two bytes. Port 40001 becomes 156 and 65, because
        // 156 * 256 + 65 = 40001. The template is captured by value, since the server calls this
        // later.
        server.pasvReply = [pasvTemplate](quint16 port) {
            QByteArray text = pasvTemplate;
            text.replace("%h", QByteArray::number(port / 256));
            text.replace("%l", QByteArray::number(port % 256));
            return text;
        };
    }
    const QByteArray payload = randomBytes(100 * 1024);
    server.files.insert("file.bin", payload);
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int getId = session.client->get(QStringLiteral("file.bin"), &sink);
    QVERIFY(session.log->waitForDone());
    QVERIFY(server.received("PASV"));
    QVERIFY(!server.received("EPSV"));
    if (!works) {
        QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Get").arg(getId));
        // The transfer command must not have been sent: without a data connection there would be
        // nowhere for the file to go.
        QVERIFY(!server.received("RETR"));
        return;
    }
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok Get").arg(getId));
    QCOMPARE(sink.data(), payload);
    // The next transfer on the same connection asks PASV again.
    QBuffer again;
    QVERIFY(again.open(QIODevice::WriteOnly));
    session.client->get(QStringLiteral("file.bin"), &again);
    QVERIFY(session.log->waitForDone(2));
    QCOMPARE(again.data(), payload);
    // Two transfers, two PASV commands: each transfer asks for a port of its own, and the number
    // from the earlier reply is not used again.
    QCOMPARE(server.commands().count("PASV"), 2);
    QVERIFY(!server.received("EPSV"));
}

void TestFtpClient::sequentialSource_uploadsUntilItsEnd()
{
    ScriptedFtpServer server;
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    PipeSource source;
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray payload = randomBytes(200 * 1024);
    int pushed = 0;
    QTimer feeder;
    feeder.setInterval(5);
    // Feeds the source in pieces of 16 KiB. The 204800 bytes take 13 ticks, the last piece being
    // 8192 bytes because mid() stops at the end of the payload. The 14th tick calls finish().
    connect(&feeder, &QTimer::timeout, this, [&] {
        if (pushed < payload.size()) {
            source.push(payload.mid(pushed, 16 * 1024));
            pushed += 16 * 1024;
        } else {
            feeder.stop();
            // A source with no data at the moment may just be slow. This call is what tells the
            // reader that the end has come, and without it the upload would not complete.
            source.finish();
        }
    });
    // The put is queued while the source is still empty, so the upload has to wait for data and
    // must not take the lack of it as an empty file.
    const int putId = session.client->put(&source, QStringLiteral("piped.bin"));
    feeder.start();
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok Put").arg(putId));
    QCOMPARE(server.files.value("piped.bin"), payload);
    // No size is known: no ALLO, and a total of 0 throughout.
    QVERIFY(!server.received("ALLO"));
    QCOMPARE(session.log->progress.first(), qMakePair(qint64(0), qint64(0)));
    QCOMPARE(session.log->progress.last(), qMakePair(qint64(payload.size()), qint64(0)));
}

void TestFtpClient::peerClosesMidCommand_failsCommand()
{
    ScriptedFtpServer server;
    // The handler stands in for the server's usual answer to TYPE, so the connection closes while
    // the client is waiting for that reply and before any file data has moved.
    server.handlers.insert("TYPE", [&](const QByteArray &) { server.closeControl(); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData("data");
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    session.client->rawCommand(QStringLiteral("NOOP"));
    QVERIFY(session.log->waitForDone());
    // The hang-up gives one state change, one outcome and one done(). The NOOP queued behind the
    // upload does not appear at all.
    const QStringList expected{
        QStringLiteral("started %1").arg(putId),
        QStringLiteral("state %1").arg(FtpClient::Unconnected),
        QStringLiteral("finished %1 error Put").arg(putId),
        QStringLiteral("done error None"),
    };
    // (0, 4) progress is not in the events list.
    QCOMPARE(session.log->events, expected);
    QVERIFY(session.client->errorString().startsWith(QLatin1String("Uploading file failed: ")));
    QCOMPARE(session.client->error(), FtpClient::RemoteClosed);
}

void TestFtpClient::silence_hitsReplyTimeout()
{
    ScriptedFtpServer server;
    // An empty handler leaves the command without an answer while the connection stays open, so
    // nothing but the client's own timer can end the login.
    server.handlers.insert("USER", [](const QByteArray &) {});
    QVERIFY(server.listen());
    FtpClient client;
    client.setReplyTimeout(300);
    ClientLog log(&client);
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    const int loginId = client.login();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(log.waitForDone());
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(log.lastFinished(), QStringLiteral("finished %1 error Login").arg(loginId));
    QCOMPARE(client.state(), FtpClient::Unconnected);
    // The error must be TimedOut and the state Unconnected: after a missing reply the next one to
    // arrive could not be matched to a command, so the connection is given up.
    QCOMPARE(client.error(), FtpClient::TimedOut);
    QVERIFY(log.events.contains(QStringLiteral("state %1").arg(FtpClient::Unconnected)));
}

void TestFtpClient::malformedReplyMidSession_dropsConnection()
{
    ScriptedFtpServer server;
    server.handlers.insert("TYPE", [&](const QByteArray &) {
        // One write holds a proper answer to TYPE and then a line that has no reply code. The
        // first must not hide the second, even though both may be read together.
        server.reply("200 Type set\r\nthis is not a reply\r\n");
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int getId = session.client->get(QStringLiteral("x"), &sink);
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Get").arg(getId));
    QCOMPARE(session.client->state(), FtpClient::Unconnected);
    QCOMPARE(session.client->error(), FtpClient::ProtocolError);
    QCOMPARE(session.log->doneCount, 1);
}

void TestFtpClient::rawCommand_repliesAndOutcome_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<bool>("error");

    QTest::newRow("200") << QByteArray("200 Ready\r\n") << QList<int>{200} << false;
    // The 150 is reported like any other reply but does not end the command; that is left to the
    // 213. A command with a preliminary reply thus gives two raw signals and one outcome.
    QTest::newRow("1xx then 213") << QByteArray("150 Working\r\n213 Rejected\r\n")
                                  << QList<int>{150, 213} << false;
    // The three lines make up one reply, so a single 214 is expected. The middle line has no code
    // and belongs to the text.
    QTest::newRow("multi-line 214")
        << QByteArray("214-Done\r\n more\r\n214 End\r\n") << QList<int>{214} << false;
    QTest::newRow("350 goes on") << QByteArray("350 Go on\r\n") << QList<int>{350} << false;
    // A 202 says that the command was not needed on that server, so although it is a 2xx code it
    // does not count as success for a raw command.
    QTest::newRow("202 is a failure")
        << QByteArray("202 Superfluous\r\n") << QList<int>{202} << true;
    QTest::newRow("550") << QByteArray("550 Not now\r\n") << QList<int>{550} << true;
    QTest::newRow("421") << QByteArray("421 Busy\r\n") << QList<int>{421} << true;
    // Replies to raw commands get no special handling.
    QTest::newRow("227 is just a reply")
        << QByteArray("227 Entering Passive Mode (127,0,0,1,4,1)\r\n") << QList<int>{227} << false;
    QTest::newRow("230 is just a reply") << QByteArray("230 In\r\n") << QList<int>{230} << false;
}

void TestFtpClient::rawCommand_repliesAndOutcome()
{
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, codes);
    QFETCH(bool, error);

    ScriptedFtpServer server;
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) { server.reply(answer); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    const int id = session.client->rawCommand(QStringLiteral("FWSTATUS"));
    const int queued = session.client->rawCommand(QStringLiteral("NOOP"));
    QVERIFY(session.log->waitForDone());
    // Looks at the first codes alone, because in the rows that succeed the queued NOOP runs next
    // and adds its own 200 to the list.
    QCOMPARE(session.log->rawCodes.mid(0, codes.size()), codes);
    QVERIFY(session.log->events.contains(
        QStringLiteral("finished %1 %2 RawCommand").arg(id).arg(error ? "error" : "ok")));
    // Every reply arrives before the outcome.
    QVERIFY(
        session.log->events.indexOf(QStringLiteral("raw %1").arg(codes.last())) <
        session.log->events.indexOf(QRegularExpression(QStringLiteral("finished %1 .*").arg(id))));
    // The queued command is started exactly when the first one succeeded; a refusal drops it, as
    // with the other commands.
    QCOMPARE(session.log->events.contains(QStringLiteral("started %1").arg(queued)), !error);
    // A refused raw command leaves the session logged in. That goes for 421 too, where the server
    // here keeps the connection open.
    QCOMPARE(session.client->state(), FtpClient::LoggedIn);
    if (error) {
        // The bare server text, and the code for callers that act on it.
        QCOMPARE(session.client->errorString(), QString::fromLatin1(answer.mid(4).chopped(2)));
        QCOMPARE(session.client->error(), FtpClient::ServerRefused);
        QCOMPARE(session.client->errorReplyCode(), codes.last());
    } else {
        QCOMPARE(session.client->error(), FtpClient::NoError);
        QCOMPARE(session.client->errorReplyCode(), 0);
    }
    QVERIFY(!server.received("EPSV") && !server.received("PASV"));
}

void TestFtpClient::rawCommand_waitsWithoutTimeLimit()
{
    ScriptedFtpServer server;
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) {
        // The answer comes after 800 ms, eight times the reply timeout set below. The raw command
        // must wait for it all the same, since a device may work for long before it replies.
        QTimer::singleShot(800, &server, [&] { server.reply("214 Upgrade done\r\n"); });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    // Set before the event loop has run, so the connect and the login already work under this
    // short limit. It has to be long enough for a server in the same process.
    session.client->setReplyTimeout(100);
    QVERIFY(session.loggedIn());
    session.clearLog();

    const int id = session.client->rawCommand(QStringLiteral("FWSTATUS"));
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok RawCommand").arg(id));
    QCOMPARE(session.log->rawCodes, QList<int>{214});
}

void TestFtpClient::modalLoopInReplySlot_finishesCommandOnce()
{
    // The window shows a modal box from its raw-reply slot; the device may hang up meanwhile.
    ScriptedFtpServer server;
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) {
        // The reply and the hang-up come right after each other, so the client learns of the
        // closed connection while it is still delivering the reply.
        server.reply("214 Upgrade done\r\n");
        server.closeControl();
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    FtpClient *client = session.client.get();
    bool hangUpSeen = false;
    // Stays inside the slot and runs a nested event loop until the client notices the hang-up. The
    // client thus handles the loss of its connection while its own signal is still being emitted,
    // and must not report the command from both places.
    connect(client, &FtpClient::rawCommandReply, this, [&] {
        hangUpSeen =
            QTest::qWaitFor([&] { return client->state() == FtpClient::Unconnected; }, WaitMs);
    });
    const int id = client->rawCommand(QStringLiteral("FWSTATUS"));
    client->rawCommand(QStringLiteral("NOOP"));
    QVERIFY(session.log->waitForDone());
    QVERIFY(hangUpSeen);
    // One outcome for the raw command and none for the NOOP: the hang-up dropped the queue before
    // the NOOP could start.
    QCOMPARE(session.log->finishedIds, QList<int>{id});
    QCOMPARE(session.log->rawCodes, QList<int>{214});
    // A second outcome would have come as soon as the slot returned, before done() was seen.
    QCOMPARE(session.log->doneCount, 1);
}

void TestFtpClient::abortWhileIdle_sendsNothing()
{
    ScriptedFtpServer server;
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    // Remembers how many commands the login took, so that the check below sees just what came
    // after the abort. An ABOR sent by an idle client would show up there in front of the NOOP.
    const int commandsBefore = server.commands().size();
    session.client->abort();
    // Still usable: the next command runs on the same connection.
    const int id = session.client->rawCommand(QStringLiteral("NOOP"));
    QVERIFY(session.log->waitForDone());
    const QStringList expected{
        QStringLiteral("started %1").arg(id),
        QStringLiteral("raw 200"),
        QStringLiteral("finished %1 ok RawCommand").arg(id),
        QStringLiteral("done ok None"),
    };
    QCOMPARE(session.log->events, expected);
    QCOMPARE(server.commands().mid(commandsBefore), QList<QByteArray>{"NOOP"});
    // Still the first connection: the abort neither closed it nor made the client connect anew.
    QCOMPARE(server.connectionCount(), 1);
}

void TestFtpClient::abortWhenServerAnswersAborWithOneReply_reportsError()
{
    ScriptedFtpServer server;
    qint64 stored = 0;
    // Takes the upload but never confirms it; ABOR gets the single 225 of the default.
    server.handlers.insert("STOR", [&](const QByteArray &) {
        // Waits for the data connection before it replies 150, because the client may send STOR
        // before that connection is complete. There is no socket to read from until then.
        server.whenDataConnected([&] {
            server.reply("150 Ok to send data\r\n");
            QTcpSocket *data = server.dataSocket();
            connect(data, &QIODevice::readyRead, &server,
                    [&stored, data] { stored += data->readAll().size(); });
        });
    });
    server.files.insert("after.bin", "after the abort");
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(8 * 1024 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    // Bytes have arrived at the server, so the abort falls into the running transfer and not into
    // the commands that prepare it.
    QTRY_VERIFY_WITH_TIMEOUT(stored > 0, WaitMs);
    const QStringList beforeAbort = session.log->events;
    session.client->abort();
    QCOMPARE(session.log->events, beforeAbort);
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->finishedIds, QList<int>{putId});
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
    // The connection is given up after the abort. With the upload unconfirmed, it could not be
    // told whether a later reply belongs to STOR or to ABOR.
    QCOMPARE(session.client->state(), FtpClient::Unconnected);

    // A new client gets its own answers, none swallowed or left over.
    Session fresh(server.port());
    QVERIFY(fresh.loggedIn());
    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    fresh.client->get(QStringLiteral("after.bin"), &sink);
    // The log of this session was not cleared after the login, so the download ends the second
    // run.
    QVERIFY(fresh.log->waitForDone(2));
    QCOMPARE(fresh.log->events.last(), QStringLiteral("done ok None"));
    QCOMPARE(sink.data(), QByteArray("after the abort"));
}

void TestFtpClient::deleteDuringTransfer_isClean()
{
    ScriptedFtpServer server;
    qint64 stored = 0;
    server.handlers.insert("STOR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            server.reply("150 Ok to send data\r\n");
            QTcpSocket *data = server.dataSocket();
            connect(data, &QIODevice::readyRead, &server,
                    [&stored, data] { stored += data->readAll().size(); });
        });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());

    QBuffer source;
    source.setData(randomBytes(8 * 1024 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    session.client->put(&source, QStringLiteral("fw.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(stored > 0, WaitMs);
    // Destroys the client in the middle of the put, with data still waiting to be sent. The log
    // stays behind, but a destroyed sender's connections are gone, so its slots are not called any
    // more.
    session.client.reset();
    // The server sees the connections go; nothing of the client is left to call back.
    QTRY_VERIFY_WITH_TIMEOUT(!server.dataSocket() ||
                                 server.dataSocket()->state() == QAbstractSocket::UnconnectedState,
                             WaitMs);
}

void TestFtpClient::sourceChangesSizeDuringUpload_data()
{
    // Given relative to the 1 MiB image: -512 * 1024 leaves 524288 bytes, and -1024 * 1024 leaves
    // an empty file. The row with 0 shows that the set-up itself does no harm.
    QTest::addColumn<qint64>("change"); // bytes added to the file once the upload has started
    QTest::addColumn<bool>("ok");

    QTest::newRow("unchanged") << qint64(0) << true;
    QTest::newRow("shrinks by half") << qint64(-512 * 1024) << false;
    QTest::newRow("emptied") << qint64(-1024 * 1024) << false;
    QTest::newRow("grows by one byte") << qint64(1) << false;
}

void TestFtpClient::sourceChangesSizeDuringUpload()
{
    QFETCH(qint64, change);
    QFETCH(bool, ok);

    ScriptedFtpServer server;
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) { server.reply("214 Done\r\n"); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    const QByteArray firmware = randomBytes(1024 * 1024);
    QTemporaryFile file;
    QVERIFY(file.open());
    // Flushed so that the second handle opened below sees the whole megabyte and not what happened
    // to be written out so far.
    QVERIFY(file.write(firmware) == firmware.size() && file.flush());
    // A second handle on the same file. The client reads through this one while the test changes
    // the file through the other, as another program would.
    QFile source(file.fileName());
    QVERIFY(source.open(QIODevice::ReadOnly));

    // Someone changes the file just after the client took its size.
    bool changed = false;
    connect(session.client.get(), &FtpClient::dataTransferProgress, this, [&] {
        // Progress is reported many times, so the flag keeps the change to the first report, which
        // comes once the client has taken the size.
        if (changed)
            return;
        changed = true;
        if (change < 0)
            QVERIFY(file.resize(firmware.size() + change));
        else if (change > 0)
            QVERIFY(file.seek(firmware.size()) && file.write("+") == 1 && file.flush());
    });
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    session.client->rawCommand(QStringLiteral("FWSTATUS"));
    QVERIFY(session.log->waitForDone());
    QVERIFY(changed);
    // The size announced is that of the unchanged file, which proves that the change came after
    // the client had committed itself to 1048576 bytes.
    QVERIFY(server.received("ALLO " + QByteArray::number(firmware.size())));

    if (ok) {
        QCOMPARE(session.log->events.last(), QStringLiteral("done ok None"));
        QCOMPARE(server.files.value("fw.bin"), firmware);
        return;
    }
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
    QVERIFY2(session.client->errorString().startsWith(QLatin1String("Uploading file failed: ")),
             qPrintable(session.client->errorString()));
    // No verdict is asked for an image the device did not get whole.
    QVERIFY(!server.received("FWSTATUS"));
    QVERIFY(session.log->rawCodes.isEmpty());
}

void TestFtpClient::staleFinalReply_failsTransferAndDropsConnection()
{
    // A 226 left over from before comes with the answer to ALLO, ahead of STOR's own replies.
    ScriptedFtpServer server;
    server.handlers.insert("ALLO", [&](const QByteArray &) {
        // Both replies are in one write, so the 226 is already there when the client sends STOR.
        // It cannot be the answer to a command the server had not yet seen.
        server.reply("202 No storage allocation necessary\r\n226 Transfer complete\r\n");
    });
    server.handlers.insert("FWSTATUS", [&](const QByteArray &) { server.reply("214 Done\r\n"); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(64 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    session.client->rawCommand(QStringLiteral("FWSTATUS"));
    QVERIFY(session.log->waitForDone());

    QCOMPARE(session.log->finishedIds, QList<int>{putId});
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
    QCOMPARE(session.client->state(), FtpClient::Unconnected);
    // The client treats this as a breach of the protocol and closes. If it went on, each later
    // reply would be taken for the answer to the command before it.
    QCOMPARE(session.client->error(), FtpClient::ProtocolError);
    // Neither the stale reply nor the real one was taken as another command's answer.
    QVERIFY(session.log->rawCodes.isEmpty());
    QVERIFY(!server.received("FWSTATUS"));
}

void TestFtpClient::uploadFinalReply_waitsWhileLinkLives_data()
{
    QTest::addColumn<bool>("hangUp"); // instead of the late 226
    QTest::newRow("226 long after the last byte") << false;
    QTest::newRow("hang-up instead of the final reply") << true;
}

void TestFtpClient::uploadFinalReply_waitsWhileLinkLives()
{
    QFETCH(bool, hangUp);

    // A device that writes its flash before it answers STOR.
    ScriptedFtpServer server;
    QByteArray stored;
    server.handlers.insert("STOR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            server.reply("150 Ok to send data\r\n");
            QTcpSocket *data = server.dataSocket();
            connect(data, &QIODevice::readyRead, &server, [&, data] { stored += data->readAll(); });
            // The upload ends when the client closes the data connection. What is still in the
            // socket's buffer is read first, then the server either hangs up or confirms 1.5 s
            // later.
            connect(data, &QAbstractSocket::disconnected, &server, [&, data] {
                stored += data->readAll();
                if (hangUp)
                    server.closeControl();
                else
                    QTimer::singleShot(1500, &server,
                                       [&] { server.reply("226 Transfer complete\r\n"); });
            });
        });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    // Five times shorter than the 1500 ms the final reply takes. The upload can succeed only if
    // this limit is not applied to the wait after the last byte.
    session.client->setReplyTimeout(300);
    QVERIFY(session.loggedIn());
    session.clearLog();

    // A dead link is found by keepalive probes on the control connection, within two minutes.
    QTcpSocket *control = clientSocket(session.client.get(), server.port(), true);
    QVERIFY(control);
    const auto fd = int(control->socketDescriptor());
    // Returns -1 when the option cannot be read. That fails the checks below, all of which ask for
    // positive values.
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
    // A silent peer is given up after the idle time plus all the probes. Values of 30, 10 and 3,
    // for example, would give 30 + 10 * 3 = 60 seconds, well under the limit of 120.
    QVERIFY2(idle > 0 && interval > 0 && probes > 0 && idle + interval * probes <= 120,
             qPrintable(QStringLiteral("%1 %2 %3").arg(idle).arg(interval).arg(probes)));

    const QByteArray firmware = randomBytes(256 * 1024);
    QBuffer source;
    source.setData(firmware);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int putId = session.client->put(&source, QStringLiteral("fw.bin"));
    QVERIFY(session.log->waitForDone());
    // The server has the whole image in both rows, so in the hang-up row the missing confirmation
    // alone makes the upload fail.
    QCOMPARE(stored, firmware);
    if (hangUp) {
        QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(putId));
        QCOMPARE(session.client->state(), FtpClient::Unconnected);
        return;
    }
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok Put").arg(putId));
    QCOMPARE(session.client->state(), FtpClient::LoggedIn);
}

void TestFtpClient::uploadProgress_countsBytesThePeerTook()
{
    // The server takes the data connection but reads nothing until released, with a small
    // receive window, and the client's kernel send buffer holds a fixed 512 KiB: far more than
    // the server took, yet less than the 1 MiB image, whose rest waits in the client's socket.
    ScriptedFtpServer server;
    server.dataReceiveBuffer = 4096;
    // Bounds what Qt reads ahead into the server's socket object, on top of what the kernel holds
    // for it. The limit on the progress below adds the two.
    constexpr qint64 ServerHolds = 4096;
    bool release = false;
    QByteArray stored;
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();
    FtpClient *client = session.client.get();
    server.handlers.insert("STOR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            // Before the 150: nothing has been written yet.
            if (QTcpSocket *mine = clientSocket(client, server.port(), false)) {
                // Linux doubles the value given for SO_SNDBUF, up to a system limit, so 256 KiB
                // makes the 512 KiB mentioned above. Setting it also stops the kernel from growing
                // the buffer by itself.
                const int size = 256 * 1024;
                QCOMPARE(::setsockopt(int(mine->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size,
                                      sizeof size),
                         0);
            }
            server.reply("150 Ok to send data\r\n");
            QTcpSocket *data = server.dataSocket();
            // Qt would otherwise take everything the kernel has into the socket's own buffer.
            data->setReadBufferSize(ServerHolds);
            connect(data, &QIODevice::readyRead, &server, [&, data] {
                // Until released the data is left where it is. The receive window then stays
                // closed, and the client's side fills up.
                if (release)
                    stored += data->readAll();
            });
            connect(data, &QAbstractSocket::disconnected, &server, [&, data] {
                stored += data->readAll();
                server.reply("226 Transfer complete\r\n");
            });
        });
    });

    const QByteArray firmware = randomBytes(1024 * 1024);
    const qint64 total = firmware.size();
    QBuffer source;
    source.setData(firmware);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // Bytes reported as sent plus bytes still in the client's socket never exceed the image.
    QList<qint64> reportedPlusBuffered;
    // Reported and still unsent bytes must not overlap. If progress counted what was merely handed
    // to the socket, a report of 1048576 with 300000 bytes still waiting would give a sum above
    // the image's size.
    connect(client, &FtpClient::dataTransferProgress, this, [&](qint64 done, qint64) {
        const QTcpSocket *data = clientSocket(client, server.port(), false);
        reportedPlusBuffered << done + (data ? data->bytesToWrite() : 0);
    });
    const int putId = client->put(&source, QStringLiteral("fw.bin"));
    // Waits until bytes are stuck in the client's socket object. That happens when the kernel
    // takes no more, so both buffers on the way are full from here on.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QTcpSocket *data = clientSocket(client, server.port(), false);
            return server.dataSocket() && data && data->bytesToWrite() > 0;
        },
        WaitMs));
    QVERIFY(!session.log->progress.isEmpty());
    // The peer has taken no more than its receive buffer holds: that is all the progress may
    // claim, however much waits in the client's socket and kernel. Several looks at the send
    // queue pass meanwhile.
    int received = 0;
    socklen_t length = sizeof received;
    QCOMPARE(::getsockopt(int(server.dataSocket()->socketDescriptor()), SOL_SOCKET, SO_RCVBUF,
                          &received, &length),
             0);
    QTest::qWait(500);
    // With a receive buffer reported as 8192 bytes, for example, the progress may claim at most
    // 8192 + 4096 = 12288 bytes, although hundreds of KiB have left the client's own buffers.
    QVERIFY2(session.log->progress.last().first <= received + ServerHolds,
             qPrintable(QStringLiteral("%1 reported, the peer holds at most %2")
                            .arg(session.log->progress.last().first)
                            .arg(received)));

    release = true;
    // The waiting bytes have been signalled already, and readyRead() does not come again for them.
    // Reading them here opens the window, and the slot takes over for what follows.
    stored += server.dataSocket()->readAll();
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok Put").arg(putId));
    QCOMPARE(stored, firmware);
    QCOMPARE(session.log->progress.last(), qMakePair(total, total));
    for (qint64 value : std::as_const(reportedPlusBuffered))
        QVERIFY2(value <= total, qPrintable(QString::number(value)));
}

void TestFtpClient::preliminaryReplies_doNotExtendLogin_data()
{
    QTest::addColumn<QByteArray>("verb"); // answered with a stream of 120 replies
    QTest::addColumn<QString>("failing");
    QTest::newRow("greeting") << QByteArray() << "ConnectToHost";
    QTest::newRow("USER") << QByteArray("USER") << "Login";
    QTest::newRow("PASS") << QByteArray("PASS") << "Login";
}

void TestFtpClient::preliminaryReplies_doNotExtendLogin()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, failing);

    // 120 every 50 ms for 3 s, then the answer that would let the login through.
    constexpr int Count = 60;
    ScriptedFtpServer server;
    if (verb.isEmpty()) {
        // As many preliminary lines as the other rows get, followed by the real greeting. A client
        // that put up with all of them would connect after all, and the test would notice.
        server.greeting = QList<QByteArray>(Count, "120 Wait\r\n");
        server.greeting << "220 Ready\r\n";
    } else {
        // The reply that would let the login go on differs by verb: 331 asks for the password
        // after USER, while 230 completes the login after PASS.
        const QByteArray last = verb == "USER" ? "331 Password please\r\n" : "230 Logged in\r\n";
        // The last reply is captured by value, since the handler runs long after this block has
        // been left.
        server.handlers.insert(verb, [&server, last](const QByteArray &) {
            trickleReplies(&server, "120 Wait\r\n", Count, 50, last);
        });
    }
    QVERIFY(server.listen());
    FtpClient client;
    // The replies come 50 ms apart, well within this limit. If each 120 started the clock again it
    // would not run out, so a timeout shows that the limit covers the whole wait.
    client.setReplyTimeout(300);
    ClientLog log(&client);
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    client.login();
    QVERIFY(log.waitForDone());
    QVERIFY2(log.lastFinished().endsWith(QStringLiteral("error ") + failing),
             qPrintable(log.events.join('|')));
    // When the login fails the connect has finished before it, which makes two outcomes. When the
    // greeting fails there is one, and the login is dropped.
    QCOMPARE(log.finishedIds.size(), failing == QLatin1String("Login") ? 2 : 1);
    QCOMPARE(client.state(), FtpClient::Unconnected);
    QCOMPARE(client.error(), FtpClient::TimedOut);
}

void TestFtpClient::replyFloodDuringModalLoop_staysBounded()
{
    // The device answers with a long stream of 1xx replies while the window shows a modal box
    // from its reply slot.
    constexpr int Lines = 100000;
    const QByteArray line = "150 flood\r\n";
    ScriptedFtpServer server;
    int sent = 0;
    server.handlers.insert("FLOOD", [&](const QByteArray &) {
        QTcpSocket *control = server.controlSocket();
        const auto pump = [&, control] {
            // Tops the server's socket up to about 64 KiB and stops, so the flood does not pile up
            // in the test's own memory. It is called again whenever bytes have gone out, until all
            // the lines are written.
            while (sent < Lines && control->bytesToWrite() < 64 * 1024) {
                control->write(line);
                // The final reply follows the last line directly. Since `sent` has reached its
                // limit then, later calls write nothing and the 200 goes out once.
                if (++sent == Lines)
                    control->write("200 Done\r\n");
            }
        };
        connect(control, &QIODevice::bytesWritten, &server, pump);
        pump();
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    FtpClient *client = session.client.get();
    QTcpSocket *control = clientSocket(client, server.port(), true);
    QVERIFY(control);
    qint64 mostBuffered = 0;
    bool modalShown = false;
    connect(client, &FtpClient::rawCommandReply, this, [&] {
        // The box opens for the first reply alone. Without the flag each of the 100000 replies
        // would open one for a second.
        if (modalShown)
            return;
        modalShown = true;
        QEventLoop modal;
        QTimer sample;
        // Looks every 5 ms at how much the client's control socket has read and not yet handled,
        // while the slot keeps the client from working through its replies.
        connect(&sample, &QTimer::timeout, &modal,
                [&] { mostBuffered = qMax(mostBuffered, control->bytesAvailable()); });
        sample.start(5);
        QTimer::singleShot(1000, &modal, &QEventLoop::quit);
        modal.exec();
    });
    const int id = client->rawCommand(QStringLiteral("FLOOD"));
    QVERIFY(session.log->waitForDone(1, 60000));

    // The whole flood is 100000 lines of 11 bytes, about 1.1 MB. Staying below 128 KiB shows that
    // the client stops reading and leaves the rest to the kernel and the server.
    QVERIFY2(mostBuffered <= 128 * 1024, qPrintable(QString::number(mostBuffered)));
    // Reading went on after the box: every reply arrived, in order, and the command ended once.
    QCOMPARE(session.log->finishedIds, QList<int>{id});
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 ok RawCommand").arg(id));
    // The 100000 preliminary replies plus the closing 200.
    QCOMPARE(session.log->rawCodes.size(), Lines + 1);
    QCOMPARE(session.log->rawCodes.count(150), Lines);
    QCOMPARE(session.log->rawCodes.last(), 200);
    QCOMPARE(client->state(), FtpClient::LoggedIn);
}

void TestFtpClient::downloadOutcome_followsFinalReplyNotSize_data()
{
    QTest::addColumn<QByteArray>("sizeReply"); // empty: the default, the true size
    QTest::addColumn<QByteArray>("finalReply");
    QTest::addColumn<bool>("ok");

    // The server announces 1000 bytes and then sends 307200. More than announced is taken as a
    // file that grew, such as a log still being written, and is kept whole.
    QTest::newRow("grew after SIZE")
        << QByteArray("213 1000\r\n") << QByteArray("226 Transfer complete\r\n") << true;
    QTest::newRow("SIZE of 0") << QByteArray("213 0\r\n") << QByteArray("226 Transfer complete\r\n")
                               << true;
    QTest::newRow("final 250") << QByteArray() << QByteArray("250 Done\r\n") << true;
    QTest::newRow("final 200") << QByteArray() << QByteArray("200 Done\r\n") << true;
    // The file arrives complete in this row as well, but the server says that it failed, and its
    // word decides.
    QTest::newRow("final 451") << QByteArray() << QByteArray("451 Local error\r\n") << false;
    QTest::newRow("final 426") << QByteArray() << QByteArray("426 Aborted\r\n") << false;
}

void TestFtpClient::downloadOutcome_followsFinalReplyNotSize()
{
    QFETCH(QByteArray, sizeReply);
    QFETCH(QByteArray, finalReply);
    QFETCH(bool, ok);

    ScriptedFtpServer server;
    const QByteArray payload = randomBytes(300 * 1024);
    server.files.insert("zelkor_log.txt", payload);
    server.transferFinal = finalReply;
    if (!sizeReply.isEmpty())
        server.handlers.insert("SIZE", [&](const QByteArray &) { server.reply(sizeReply); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int id = session.client->get(QStringLiteral("zelkor_log.txt"), &sink);
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(),
             QStringLiteral("finished %1 %2 Get").arg(id).arg(ok ? "ok" : "error"));
    QCOMPARE(session.client->state(), FtpClient::LoggedIn);
    if (ok) {
        QCOMPARE(sink.data(), payload);
        // Compares the count of bytes and not the total, because the total may come from the SIZE
        // reply, which is deliberately wrong in some rows.
        QCOMPARE(session.log->progress.last().first, qint64(payload.size()));
    } else {
        QVERIFY2(
            session.client->errorString().startsWith(QLatin1String("Downloading file failed: ")),
            qPrintable(session.client->errorString()));
        QCOMPARE(session.client->error(), FtpClient::ServerRefused);
        // The first three characters of the reply are its code, so "451 Local error" is expected
        // to give 451.
        QCOMPARE(session.client->errorReplyCode(), finalReply.left(3).toInt());
    }
}

void TestFtpClient::replyReadBeforeCommand_isOutOfStep_data()
{
    // Replies the server sends in one packet with the answer to the command before: the next
    // command goes out while they are already read, so none can be its answer.
    QTest::addColumn<QByteArray>("firstCommand"); // PCFWUPGD, or a put of fw.bin
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<bool>("firstOk");
    QTest::newRow("214 with STOR's 226, FWSTATUS then answers 213")
        << QByteArray("STOR") << QByteArray("226 Transfer complete\r\n214 Upgrade done\r\n")
        << true;
    QTest::newRow("a second 200 with PCFWUPGD's, then TYPE")
        << QByteArray("PCFWUPGD") << QByteArray("200 Ready\r\n200 Stray\r\n") << true;
}

void TestFtpClient::replyReadBeforeCommand_isOutOfStep()
{
    QFETCH(QByteArray, firstCommand);
    QFETCH(QByteArray, firstAnswer);
    QFETCH(bool, firstOk);

    ScriptedFtpServer server;
    // An upload's closing reply is set through transferFinal, so that the stray line leaves
    // together with the 226. For the other command a handler sends both lines at once.
    if (firstCommand == "STOR")
        server.transferFinal = firstAnswer;
    else
        server.handlers.insert(firstCommand,
                               [&](const QByteArray &) { server.reply(firstAnswer); });
    server.handlers.insert("FWSTATUS",
                           [&](const QByteArray &) { server.reply("213 Not done\r\n"); });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(64 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    int firstId = 0;
    int secondId = 0;
    FtpClient::Command secondKind = FtpClient::None;
    // The second command is queued from the first one's end, as the front ends do.
    connect(session.client.get(), &FtpClient::commandFinished, this, [&](int id, bool) {
        // The slot also runs for the second command's end and must not queue a third one then.
        if (id != firstId)
            return;
        if (firstCommand == "STOR") {
            secondId = session.client->rawCommand(QStringLiteral("FWSTATUS"));
            secondKind = FtpClient::RawCommand;
        } else {
            secondId = session.client->put(&source, QStringLiteral("fw.bin"));
            secondKind = FtpClient::Put;
        }
    });
    // Assigned after the slot was connected but before the event loop runs. No signal comes until
    // then, so the slot finds the right id.
    firstId = firstCommand == "STOR"
                  ? session.client->put(&source, QStringLiteral("fw.bin"))
                  : session.client->rawCommand(QString::fromLatin1(firstCommand));
    QVERIFY(session.log->waitForDone());

    // Both commands end, the first with its proper answer and the second with an error: the stray
    // reply is blamed on the command that finds it waiting.
    QCOMPARE(session.log->finishedIds, (QList<int>{firstId, secondId}));
    QVERIFY(session.log->events.contains(
        QStringLiteral("finished %1 %2").arg(firstId).arg(firstOk ? "ok" : "error") + ' ' +
        ClientLog::commandName(firstCommand == "STOR" ? FtpClient::Put : FtpClient::RawCommand)));
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error %2")
                                              .arg(secondId)
                                              .arg(ClientLog::commandName(secondKind)));
    QCOMPARE(session.client->error(), FtpClient::ProtocolError);
    QCOMPARE(session.client->state(), FtpClient::Unconnected);
    // No verdict was delivered, and nothing of the upload followed the stray 200.
    QVERIFY(!session.log->rawCodes.contains(214) && !session.log->rawCodes.contains(213));
    if (firstCommand != "STOR")
        QVERIFY(!server.received("STOR"));
}

void TestFtpClient::downloadEnd_shortOrResetFails_data()
{
    QTest::addColumn<int>("sent");          // bytes sent
    QTest::addColumn<bool>("sizeAnswered"); // SIZE answered 660, or refused
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("ok");
    // Makes eight rows, each amount sent once with an orderly close and once with a reset. The
    // server says 226 in all of them, so its reply cannot tell the cases apart.
    for (bool reset : {false, true}) {
        const char *end = reset ? "reset" : "close";
        // 330 bytes against the announced 660: short however the connection ends.
        QTest::addRow("short, %s", end) << 330 << true << reset << false;
        // A reset once the announced size is in cuts nothing.
        QTest::addRow("exact, %s", end) << 660 << true << reset << true;
        // 990 bytes are more than announced, so nothing that was promised is missing, and a reset
        // at the end does no harm either.
        QTest::addRow("longer, %s", end) << 990 << true << reset << true;
        // Without a size a reset may have cut the file anywhere.
        QTest::addRow("no size, %s", end) << 660 << false << reset << !reset;
    }
}

void TestFtpClient::downloadEnd_shortOrResetFails()
{
    QFETCH(int, sent);
    QFETCH(bool, sizeAnswered);
    QFETCH(bool, reset);
    QFETCH(bool, ok);

    ScriptedFtpServer server;
    const QByteArray payload = randomBytes(sent);
    server.handlers.insert("SIZE", [&](const QByteArray &) {
        server.reply(sizeAnswered ? "213 660\r\n" : "550 Not a plain file\r\n");
    });
    server.handlers.insert("RETR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            server.reply("150 Opening data connection\r\n");
            QTcpSocket *data = server.dataSocket();
            data->write(payload);
            if (reset) {
                // Hands the payload to the system before the connection is reset. Bytes still in
                // the socket object's own buffer would otherwise be lost with it.
                data->flush();
                server.resetData();
                server.reply("226 Transfer complete\r\n");
            } else {
                // Connected before the close is started, so the signal cannot be missed. The 226
                // then follows the end of the data, the usual order.
                connect(data, &QAbstractSocket::disconnected, &server,
                        [&] { server.reply("226 Transfer complete\r\n"); });
                data->disconnectFromHost();
            }
        });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int id = session.client->get(QStringLiteral("zelkor_log.txt"), &sink);
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(),
             QStringLiteral("finished %1 %2 Get").arg(id).arg(ok ? "ok" : "error"));
    // A failed row must also give the right reason: a reset is named as such, while a short file
    // closed in order reports 330 of the 660 bytes.
    if (ok)
        QCOMPARE(sink.data(), payload);
    else
        QVERIFY2(session.client->errorString().contains(reset ? "reset" : "330 of the 660"),
                 qPrintable(session.client->errorString()));
}

void TestFtpClient::uploadEndedByReset_fails()
{
    // The device takes part of the image, resets the data connection and still says 226.
    ScriptedFtpServer server;
    qint64 stored = 0;
    server.handlers.insert("STOR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            server.reply("150 Ok to send data\r\n");
            QTcpSocket *data = server.dataSocket();
            connect(data, &QIODevice::readyRead, &server, [&, data] {
                stored += data->readAll().size();
                // Resets once 65536 bytes have come in, a small part of the 16 MiB image. The
                // check for the socket keeps a later call from doing it again once the connection
                // is gone.
                if (stored >= 64 * 1024 && server.dataSocket()) {
                    server.resetData();
                    server.reply("226 Transfer complete\r\n");
                }
            });
        });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(16 * 1024 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int id = session.client->put(&source, QStringLiteral("fw.bin"));
    QVERIFY(session.log->waitForDone());
    // A reset while data is still unsent outweighs the 226: the reply cannot be true of an image
    // that was not delivered in full.
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Put").arg(id));
}

void TestFtpClient::abortDuringTransfer_sendsAborThenCloses_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("STOR") << true;
    QTest::newRow("RETR") << false;
}

void TestFtpClient::abortDuringTransfer_sendsAborThenCloses()
{
    QFETCH(bool, upload);

    ScriptedFtpServer server;
    qint64 moved = 0;
    bool abortSeen = false;
    bool closedAfterAbort = false;
    // The transfer starts and never ends by itself.
    server.handlers.insert(upload ? "STOR" : "RETR", [&](const QByteArray &) {
        server.whenDataConnected([&] {
            server.reply("150 Ok\r\n");
            QTcpSocket *data = server.dataSocket();
            if (upload) {
                connect(data, &QIODevice::readyRead, &server,
                        [&moved, data] { moved += data->readAll().size(); });
            } else {
                data->write(QByteArray(4096, 'x'));
                moved = 4096;
            }
            // Notes at the moment the control connection closes whether ABOR had come by then. Two
            // separate flags would show that both happened, but not in which order.
            connect(server.controlSocket(), &QAbstractSocket::disconnected, &server,
                    [&] { closedAfterAbort = abortSeen; });
        });
    });
    // Not answered: the client must not wait for it.
    server.handlers.insert("ABOR", [&](const QByteArray &) { abortSeen = true; });
    QVERIFY(server.listen());
    Session session(server.port());
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer buffer;
    if (upload)
        buffer.setData(randomBytes(8 * 1024 * 1024));
    QVERIFY(buffer.open(upload ? QIODevice::ReadOnly : QIODevice::WriteOnly));
    const int id = upload ? session.client->put(&buffer, QStringLiteral("fw.bin"))
                          : session.client->get(QStringLiteral("zelkor_log.txt"), &buffer);
    // Waits until data has moved and the transfer is the current command, so that the abort meets
    // it while it is running.
    QTRY_VERIFY_WITH_TIMEOUT(moved > 0 && session.client->currentId() == id, WaitMs);
    session.client->abort();
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(),
             QStringLiteral("finished %1 error %2").arg(id).arg(upload ? "Put" : "Get"));
    // The server may notice the close a little after the client has reported its outcome, hence a
    // wait instead of a plain check.
    QTRY_VERIFY_WITH_TIMEOUT(closedAfterAbort, WaitMs);
    QCOMPARE(server.commands().last(), QByteArray("ABOR"));
}

void TestFtpClient::commandTimeout_zeroWaitsAfterLogin_data()
{
    QTest::addColumn<int>("commandTimeout");
    QTest::addColumn<bool>("ok");
    // With -1 no limit of its own is set and the reply timeout applies to the commands after the
    // login; 0 switches the limit off for them.
    QTest::newRow("follows the reply timeout") << -1 << false;
    QTest::newRow("none") << 0 << true;
}

void TestFtpClient::commandTimeout_zeroWaitsAfterLogin()
{
    QFETCH(int, commandTimeout);
    QFETCH(bool, ok);

    // A device that erases its flash when ALLO announces the size, and answers after that.
    ScriptedFtpServer server;
    server.handlers.insert("ALLO", [&](const QByteArray &) {
        // Answers after 1500 ms, well past the reply timeout of 400 ms set below. Whether the
        // upload survives depends on the command timeout alone.
        QTimer::singleShot(1500, &server, [&] { server.reply("200 Erased\r\n"); });
    });
    QVERIFY(server.listen());
    Session session(server.port());
    session.client->setReplyTimeout(400);
    session.client->setCommandTimeout(commandTimeout);
    // The login has gone through under the 400 ms limit in both rows, so the row with 0 does not
    // merely have a client without any time limit.
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer source;
    source.setData(randomBytes(64 * 1024));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const int id = session.client->put(&source, QStringLiteral("fw.bin"));
    QVERIFY(session.log->waitForDone());
    QCOMPARE(session.log->lastFinished(),
             QStringLiteral("finished %1 %2 Put").arg(id).arg(ok ? "ok" : "error"));
    if (ok)
        QCOMPARE(server.files.value("fw.bin"), source.data());
    else
        QCOMPARE(session.client->error(), FtpClient::TimedOut);
}

void TestFtpClient::commandTimeout_boundsTheDataConnection_data()
{
    QTest::addColumn<int>("commandTimeout");
    QTest::addColumn<bool>("waits");
    QTest::newRow("follows the connect timeout") << -1 << false;
    QTest::newRow("none: as long as the link lives") << 0 << true;
}

void TestFtpClient::commandTimeout_boundsTheDataConnection()
{
    QFETCH(int, commandTimeout);
    QFETCH(bool, waits);

    // The device names a data port whose listener has no room left: the handshake is never
    // answered.
    FullListener listener;
    const quint16 silentPort = listener.port();
    QVERIFY(silentPort != 0);

    ScriptedFtpServer server;
    server.epsvSupported = false;
    // Ignores the port the server really listens on and names the full listener's instead, split
    // into two bytes as the reply requires.
    server.pasvReply = [silentPort](quint16) {
        return "227 Entering Passive Mode (127,0,0,1," + QByteArray::number(silentPort / 256) +
               ',' + QByteArray::number(silentPort % 256) + ")\r\n";
    };
    server.files.insert("zelkor_log.txt", randomBytes(100));
    QVERIFY(server.listen());
    Session session(server.port());
    session.client->setConnectTimeout(300);
    session.client->setReplyTimeout(300);
    session.client->setCommandTimeout(commandTimeout);
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    const int id = session.client->get(QStringLiteral("zelkor_log.txt"), &sink);
    if (waits) {
        // Well past every limit set above, the command still runs and the link is up.
        QTest::qWait(2000);
        QVERIFY(session.log->finishedIds.isEmpty());
        QCOMPARE(session.client->state(), FtpClient::LoggedIn);
        // Nothing in this row would end the download, so the test ends it and checks that a
        // command stuck in this phase can still be aborted.
        session.client->abort();
        QVERIFY(session.log->waitForDone());
        QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Get").arg(id));
        return;
    }
    QVERIFY(session.log->waitForDone(1, 10000));
    // Some systems refuse a connection to a full queue instead of ignoring it. The download then
    // fails for another reason, and there is no timeout to check.
    if (session.client->error() != FtpClient::TimedOut &&
        session.client->errorString().contains(QLatin1String("refused")))
        QSKIP("this kernel refused the connection despite the full queue");
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 error Get").arg(id));
    QCOMPARE(session.client->error(), FtpClient::TimedOut);
}

void TestFtpClient::minimumRate_endsStalledTransfer_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("stall");
    QTest::newRow("upload the device stops reading") << true << true;
    QTest::newRow("download trickling a byte at a time") << false << true;
    QTest::newRow("upload at full speed") << true << false;
    QTest::newRow("download at full speed") << false << false;
}

void TestFtpClient::minimumRate_endsStalledTransfer()
{
    QFETCH(bool, upload);
    QFETCH(bool, stall);

    ScriptedFtpServer server;
    // Past what the kernel's socket buffers hold, so a stalled upload stays unsent.
    const QByteArray payload = randomBytes(16 * 1024 * 1024);
    server.files.insert("zelkor_log.txt", payload);
    if (stall) {
        // Together with the small read buffer set below, this keeps the server from soaking up
        // much of an upload that it is not meant to read.
        server.dataReceiveBuffer = 4096;
        server.handlers.insert(upload ? "STOR" : "RETR", [&](const QByteArray &) {
            server.whenDataConnected([&] {
                server.reply("150 Ok\r\n");
                QTcpSocket *data = server.dataSocket();
                // The upload is never read; the download gets one byte every 200 ms.
                data->setReadBufferSize(4096);
                // A child of the data socket, so it stops by itself when the client closes the
                // connection. In the upload row it ticks without doing anything.
                auto *timer = new QTimer(data);
                connect(timer, &QTimer::timeout, data, [data, upload] {
                    if (!upload)
                        data->write("x", 1);
                });
                timer->start(200);
            });
        });
    }
    QVERIFY(server.listen());
    Session session(server.port());
    // At least 1024 bytes per second, averaged over periods of 1000 ms. The trickled download
    // brings one byte every 200 ms, about 5 bytes per second, so it is never idle for long but far
    // too slow.
    session.client->setMinimumRate(1024, 1000);
    QVERIFY(session.loggedIn());
    session.clearLog();

    QBuffer buffer;
    if (upload)
        buffer.setData(payload);
    QVERIFY(buffer.open(upload ? QIODevice::ReadOnly : QIODevice::WriteOnly));
    QElapsedTimer clock;
    clock.start();
    const int id = upload ? session.client->put(&buffer, QStringLiteral("fw.bin"))
                          : session.client->get(QStringLiteral("zelkor_log.txt"), &buffer);
    // Less than WaitMs, because 16 MiB over loopback take a moment and a stalled transfer should
    // be cut off within a few seconds.
    QVERIFY(session.log->waitForDone(1, 10000));
    QCOMPARE(session.log->lastFinished(), QStringLiteral("finished %1 %2 %3")
                                              .arg(id)
                                              .arg(stall ? "error" : "ok")
                                              .arg(upload ? "Put" : "Get"));
    if (stall) {
        QCOMPARE(session.client->error(), FtpClient::TimedOut);
        QVERIFY2(session.client->errorString().contains("below the minimum of 1024 bytes/s"),
                 qPrintable(session.client->errorString()));
        // One period of the average, and a look or two after it.
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    }
}

// Supplies a main() with a QCoreApplication, so the test runs without a display. The moc output is
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestFtpClient)
#include "tst_ftpclient.moc"

void TestFtpClient::errorDetail_isTheErrorWithoutItsStep_data()
{
    // Each row makes one command fail and gives the message in two parts, the name of the step and
    // the bare reason, so that both can be checked against the same error.
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("detail");

    QTest::newRow("login refused") << QByteArray("PASS") << QByteArray("530 Not you\r\n") << "login"
                                   << "Login failed: "
                                   << "Not you";
    QTest::newRow("upload refused") << QByteArray("STOR") << QByteArray("553 No room\r\n") << "put"
                                    << "Uploading file failed: "
                                    << "No room";
    QTest::newRow("download refused")
        << QByteArray("RETR") << QByteArray("550 No file\r\n") << "get"
        << "Downloading file failed: "
        << "No file";
    // A 226 in answer to RETR without a 150 before it is out of place. Here the reason is the
    // client's own wording, which quotes the reply with its code.
    QTest::newRow("download out of step")
        << QByteArray("RETR") << QByteArray("226 Done\r\n") << "get"
        << "Downloading file failed: "
        << "Unexpected reply: 226 Done";
    // A raw command's error never had a step's name.
    QTest::newRow("raw command refused")
        << QByteArray("FWSTATUS") << QByteArray("502 What\r\n") << "raw"
        << ""
        << "What";
}

void TestFtpClient::errorDetail_isTheErrorWithoutItsStep()
{
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, answer);
    QFETCH(QString, command);
    QFETCH(QString, step);
    QFETCH(QString, detail);

    ScriptedFtpServer server;
    // Replaces the answer to the one command named by the row; the rest of the session runs on the
    // server's normal replies.
    server.handlers.insert(verb, [&](const QByteArray &) { server.reply(answer); });
    QVERIFY(server.listen());
    FtpClient client;
    ClientLog log(&client);
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    client.login();
    QBuffer buffer;
    buffer.setData("image");
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    // The login row adds nothing here, since its failure comes from the login queued above. That
    // login precedes the command in the other rows and succeeds there.
    if (command == QLatin1String("put"))
        client.put(&buffer, QStringLiteral("fw.bin"));
    else if (command == QLatin1String("get"))
        client.get(QStringLiteral("log.txt"), &buffer);
    else if (command == QLatin1String("raw"))
        client.rawCommand(QStringLiteral("FWSTATUS"));
    QVERIFY(log.waitForDone());

    QCOMPARE(log.events.last(), QStringLiteral("done error None"));
    QCOMPARE(client.errorDetail(), detail);
    // The full message must be exactly the two parts joined, so a caller that shows the detail on
    // its own loses nothing but the name of the step.
    QCOMPARE(client.errorString(), step + detail);

    // The next command starts without the old error.
    client.rawCommand(QStringLiteral("NOOP"));
    // Where the failure has closed the connection there is no session left to run the NOOP in, so
    // the row ends here.
    if (client.state() == FtpClient::Unconnected)
        return;
    // The first run ended with the error, so the NOOP ends the second. Its success must leave no
    // trace of the earlier message.
    QVERIFY(log.waitForDone(2));
    QCOMPARE(client.errorDetail(), QString());
}
