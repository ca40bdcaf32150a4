// One transfer on its own, over a real data connection to a server in this process on
// loopback: how the end of the data and the final reply make its outcome in each direction,
// a sequential source that ends before the connection opens, and the transfer's own waits.

#include "net/ftptransfer.h"
#include "support/pipesource.h"
#include "support/rawsocketoption.h"

#include <QBuffer>
#include <QHostAddress>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using Outcome = FtpTransfer::Outcome;
using Direction = FtpTransfer::Direction;

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 23);
    return bytes;
}

// The server's end of the data connection: it takes one connection and keeps what arrives.
class DataServer
{
public:
    DataServer()
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            if (m_peer)
                return;
            m_peer = m_server.nextPendingConnection();
            QObject::connect(m_peer, &QIODevice::readyRead, m_peer,
                             [this] { m_received += m_peer->readAll(); });
        });
    }

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] bool waitForPeer()
    {
        return QTest::qWaitFor([this] { return !m_peer.isNull(); }, 5000);
    }
    QTcpSocket *peer() { return m_peer; }
    [[nodiscard]] const QByteArray &received() const { return m_received; }
    // A zero linger time makes the close a reset.
    void reset()
    {
        m_peer->flush();
        const linger option{1, 0};
        QVERIFY(setRawSocketOption(m_peer->socketDescriptor(), SOL_SOCKET, SO_LINGER, &option,
                                   sizeof option));
        m_peer->abort();
    }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_peer;
    QByteArray m_received;
};

} // namespace

class TestFtpTransfer : public QObject
{
    Q_OBJECT

private slots:
    void upload_outcome_data();
    void upload_outcome();
    void download_outcome_data();
    void download_outcome();
    void waits_endInTimedOutOnlyWhileDue_data();
    void waits_endInTimedOutOnlyWhileDue();
    void start_setsDirectionAndForgetsTheLastTransfer();
};

void TestFtpTransfer::upload_outcome_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("serverClosesEarly");
    QTest::addColumn<int>("finalCode");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("sized, whole, 226")
        << false << qsizetype(1 << 20) << false << 226 << Outcome::Succeeded;
    QTest::newRow("sized, whole, 451")
        << false << qsizetype(1 << 20) << false << 451 << Outcome::Refused;
    // The source ends before the data connection opens: the end must not be lost.
    QTest::newRow("sequential, whole, 226")
        << true << qsizetype(200 * 1024) << false << 226 << Outcome::Succeeded;
    // A server may answer 226 to a data connection it closed early: our own count decides.
    QTest::newRow("sized, closed early, 226")
        << false << qsizetype(32 << 20) << true << 226 << Outcome::Failed;
}

void TestFtpTransfer::upload_outcome()
{
    QFETCH(bool, sequential);
    QFETCH(qsizetype, size);
    QFETCH(bool, serverClosesEarly);
    QFETCH(int, finalCode);
    QFETCH(Outcome, outcome);

    const QByteArray payload = pattern(size);
    QBuffer sized;
    sized.setData(payload);
    QVERIFY(sized.open(QIODevice::ReadOnly));
    PipeSource pipe;
    QVERIFY(pipe.open(QIODevice::ReadOnly | QIODevice::Unbuffered));

    FtpTransfer transfer;
    transfer.start(Direction::Upload, sequential ? static_cast<QIODevice *>(&pipe) : &sized);
    QVERIFY(transfer.isUpload());
    QCOMPARE(transfer.sizeKnown(), !sequential);
    if (!sequential)
        QCOMPARE(transfer.total(), size);
    if (sequential) {
        pipe.push(payload);
        pipe.finish();
    }

    DataServer server;
    QSignalSpy opened(&transfer, &FtpTransfer::dataOpened);
    transfer.openData(QHostAddress::LocalHost, server.port(), 5000);
    QVERIFY(server.waitForPeer());
    QVERIFY(opened.count() > 0 || opened.wait(5000));
    transfer.serverReady();
    QVERIFY(transfer.preliminarySeen());

    if (serverClosesEarly) {
        QTRY_VERIFY_WITH_TIMEOUT(!server.received().isEmpty(), 5000);
        server.peer()->close();
    }
    QTRY_VERIFY_WITH_TIMEOUT(transfer.dataClosed(), 10000);
    // The server has not answered yet.
    QCOMPARE(transfer.outcome(), Outcome::AwaitingReply);
    if (!serverClosesEarly) {
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), payload.size(), 5000);
        QVERIFY(server.received() == payload);
        QCOMPARE(transfer.done(), size);
        // Every byte is out: the final reply may take as long as the device needs.
        QVERIFY(transfer.uploadSent());
    } else {
        QVERIFY(!transfer.localError().isEmpty());
        QVERIFY(!transfer.uploadSent());
    }
    transfer.setFinalReply(finalCode, QStringLiteral("Transfer complete"));
    QCOMPARE(transfer.outcome(), outcome);
}

void TestFtpTransfer::download_outcome_data()
{
    QTest::addColumn<qsizetype>("sent");
    // -1: the server named no size.
    QTest::addColumn<qsizetype>("announced");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("finalFirst");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("whole, close") << qsizetype(660) << qsizetype(660) << false << false
                                  << Outcome::Succeeded;
    // A file may grow after its SIZE; one that stops short of it was cut.
    QTest::newRow("short, close") << qsizetype(330) << qsizetype(660) << false << false
                                  << Outcome::Short;
    QTest::newRow("longer, close")
        << qsizetype(990) << qsizetype(660) << false << false << Outcome::Succeeded;
    // A reset is believed only once the size the server named is in.
    QTest::newRow("whole, reset") << qsizetype(660) << qsizetype(660) << true << false
                                  << Outcome::Succeeded;
    QTest::newRow("short, reset") << qsizetype(330) << qsizetype(660) << true << false
                                  << Outcome::Failed;
    QTest::newRow("no size, reset")
        << qsizetype(660) << qsizetype(-1) << true << false << Outcome::Failed;
    QTest::newRow("no size, close")
        << qsizetype(660) << qsizetype(-1) << false << false << Outcome::Succeeded;
    // 226 may come before the data connection closes: the last bytes must still land.
    QTest::newRow("226 before the close")
        << qsizetype(660) << qsizetype(660) << false << true << Outcome::Succeeded;
}

void TestFtpTransfer::download_outcome()
{
    QFETCH(qsizetype, sent);
    QFETCH(qsizetype, announced);
    QFETCH(bool, reset);
    QFETCH(bool, finalFirst);
    QFETCH(Outcome, outcome);

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    FtpTransfer transfer;
    transfer.start(Direction::Download, &sink);
    QVERIFY(!transfer.isUpload());
    QVERIFY(!transfer.sizeKnown());
    if (announced >= 0)
        transfer.setTotal(announced);

    DataServer server;
    QSignalSpy opened(&transfer, &FtpTransfer::dataOpened);
    transfer.openData(QHostAddress::LocalHost, server.port(), 5000);
    QVERIFY(server.waitForPeer());
    QVERIFY(opened.count() > 0 || opened.wait(5000));
    transfer.serverReady();

    const QByteArray payload = pattern(sent);
    server.peer()->write(payload);
    QVERIFY(server.peer()->waitForBytesWritten(5000));
    QTRY_COMPARE_WITH_TIMEOUT(transfer.done(), sent, 5000);
    if (finalFirst) {
        transfer.setFinalReply(226, QStringLiteral("Transfer complete"));
        QCOMPARE(transfer.outcome(), Outcome::AwaitingData);
    }
    if (reset)
        server.reset();
    else
        server.peer()->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(transfer.dataClosed(), 5000);
    if (!finalFirst) {
        QCOMPARE(transfer.outcome(), Outcome::AwaitingReply);
        transfer.setFinalReply(226, QStringLiteral("Transfer complete"));
    }
    QCOMPARE(transfer.outcome(), outcome);
    if (outcome == Outcome::Succeeded || outcome == Outcome::Short) {
        QVERIFY(sink.data() == payload);
        QCOMPARE(transfer.done(), sent);
    }
    if (outcome == Outcome::Short)
        QVERIFY2(transfer.shortText().contains(QStringLiteral("330 of the 660")),
                 qPrintable(transfer.shortText()));
}

void TestFtpTransfer::waits_endInTimedOutOnlyWhileDue_data()
{
    QTest::addColumn<qint64>("minRate");
    QTest::addColumn<int>("period");
    // Bytes the server sends every 20 ms.
    QTest::addColumn<int>("trickle");
    QTest::addColumn<bool>("tearDown");
    // Empty: no timedOut() may come.
    QTest::addColumn<QString>("why");

    QTest::newRow("stall") << qint64(0) << 300 << 0 << false << "moved no byte";
    QTest::newRow("below the rate")
        << qint64(1 << 20) << 300 << 10 << false << "below the minimum of 1048576 bytes/s";
    QTest::newRow("no watch asked") << qint64(0) << 0 << 0 << false << QString();
    // Torn down, the transfer's waits say nothing more; the data connection opened long
    // before its short limit, which must not fire afterwards either.
    QTest::newRow("torn down") << qint64(0) << 300 << 0 << true << QString();
}

void TestFtpTransfer::waits_endInTimedOutOnlyWhileDue()
{
    QFETCH(qint64, minRate);
    QFETCH(int, period);
    QFETCH(int, trickle);
    QFETCH(bool, tearDown);
    QFETCH(QString, why);

    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));
    FtpTransfer transfer;
    transfer.setMinimumRate(minRate, period);
    transfer.start(Direction::Download, &sink);
    QSignalSpy timedOut(&transfer, &FtpTransfer::timedOut);

    DataServer server;
    QSignalSpy opened(&transfer, &FtpTransfer::dataOpened);
    transfer.openData(QHostAddress::LocalHost, server.port(), 200);
    QVERIFY(server.waitForPeer());
    QVERIFY(opened.count() > 0 || opened.wait(5000));
    transfer.serverReady();
    if (tearDown)
        transfer.teardown();

    QTimer trickler;
    QObject::connect(&trickler, &QTimer::timeout, server.peer(),
                     [&] { server.peer()->write(QByteArray(trickle, 'x')); });
    if (trickle > 0)
        trickler.start(20);

    if (why.isEmpty()) {
        QVERIFY(!timedOut.wait(1000));
        return;
    }
    QVERIFY(timedOut.wait(5000));
    const QString reason = timedOut.constFirst().constFirst().toString();
    QVERIFY2(reason.contains(why), qPrintable(reason));
}

void TestFtpTransfer::start_setsDirectionAndForgetsTheLastTransfer()
{
    QBuffer source;
    source.setData(pattern(100));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(source.seek(40));
    QBuffer sink;
    QVERIFY(sink.open(QIODevice::WriteOnly));

    FtpTransfer transfer;
    transfer.start(Direction::Upload, &source);
    // An upload sends from the source's position to its end.
    QCOMPARE(transfer.total(), qint64(60));
    transfer.setFinalReply(226, QStringLiteral("done"));

    transfer.start(Direction::Download, &sink);
    QCOMPARE(transfer.direction(), Direction::Download);
    QVERIFY(!transfer.sizeKnown());
    QCOMPARE(transfer.total(), qint64(0));
    QCOMPARE(transfer.outcome(), Outcome::AwaitingReply);
    QVERIFY(!transfer.preliminarySeen());
}

QTEST_GUILESS_MAIN(TestFtpTransfer)
#include "tst_ftptransfer.moc"
