// A probe's diagnosis without any device: the step that failed and what the client saw, and
// the failure, the advice and the way the link may end that follow.

#include "device/probediagnosis.h"

#include <QTest>

// Runs a table of probe outcomes through ProbeDiagnosis::diagnose and checks the verdict for each,
// with no connection opened. Qt Test calls diagnose_data() first, then diagnose() once per row,
// and QFETCH picks up each column by name and type. Both enums are declared as metatypes because
// the table holds its values by metatype and could not carry them otherwise.
Q_DECLARE_METATYPE(DeviceSession::Failure)
Q_DECLARE_METATYPE(FtpClient::Error)

class TestProbeDiagnosis : public QObject
{
    Q_OBJECT

private slots:
    void diagnose_data();
    void diagnose();
};

void TestProbeDiagnosis::diagnose_data()
{
    // Each row must stream its values in this column order. A wrong type stops the test at run
    // time, but two swapped neighbouring bools would go unnoticed.
    QTest::addColumn<bool>("loggingIn");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<FtpClient::Error>("error");
    QTest::addColumn<bool>("linkUp");
    QTest::addColumn<bool>("tcpConnected");
    QTest::addColumn<DeviceSession::Failure>("failure");
    QTest::addColumn<QString>("says"); // a part of the message, the advice above all
    QTest::addColumn<bool>("polite");

    using E = FtpClient;
    using F = DeviceSession::Failure;
    // Connecting: what the client saw decides, and the link is always dropped.
    QTest::newRow("refused") << false << false << E::ConnectionRefused << false << false
                             << F::NothingListening << "not in service mode" << false;
    QTest::newRow("unreachable") << false << false << E::HostUnreachable << false << false
                                 << F::NoRoute << "check the cable" << false;
    QTest::newRow("no address") << false << false << E::HostNotFound << false << false << F::NoRoute
                                << "check the name" << false;
    // Differs from the next row only in linkUp and tcpConnected: the same expired limit means
    // TimedOut without a connection and NoGreeting with one.
    QTest::newRow("silence, no connection") << false << true << E::NoError << false << false
                                            << F::TimedOut << "a firewall may drop it" << false;
    QTest::newRow("connection, no greeting in time")
        << false << true << E::NoError << true << true << F::NoGreeting << "sent no greeting"
        << false;
    // Same failure as the row above, but timedOut is false, so here the message must also quote
    // the client's words.
    QTest::newRow("the client's own limit, connected")
        << false << false << E::TimedOut << true << true << F::NoGreeting << "sent no greeting"
        << false;
    QTest::newRow("greeting refuses") << false << false << E::ServerRefused << true << true
                                      << F::NoGreeting << "busy or shutting down" << false;
    // The link is already down, yet tcpConnected still records that a connection existed, so
    // NoGreeting is expected and not NoRoute.
    QTest::newRow("hung up before greeting") << false << false << E::RemoteClosed << false << true
                                             << F::NoGreeting << "did not greet" << false;
    QTest::newRow("refused on this machine") << false << false << E::UnknownError << false << false
                                             << F::NoRoute << "Cannot reach" << false;
    // Logging in: the greeting came.
    QTest::newRow("login refused") << true << false << E::ServerRefused << true << true
                                   << F::LoginRefused << "refused the anonymous login" << true;
    // A polite close is expected even though linkUp is false.
    QTest::newRow("hung up in the login") << true << false << E::RemoteClosed << false << true
                                          << F::LoginRefused << "hung up during the login" << true;
    // The 2.5 s in the text comes from timeoutMsecs = 2500 in diagnose(), so the two must change
    // together.
    QTest::newRow("login unanswered in time")
        << true << true << E::NoError << true << true << F::TimedOut
        << "did not answer the login (no answer within 2.5 s)" << false;
}

void TestProbeDiagnosis::diagnose()
{
    QFETCH(bool, loggingIn);
    QFETCH(bool, timedOut);
    QFETCH(FtpClient::Error, error);
    QFETCH(bool, linkUp);
    QFETCH(bool, tcpConnected);
    QFETCH(DeviceSession::Failure, failure);
    QFETCH(QString, says);
    QFETCH(bool, polite);

    ProbeDiagnosis::Facts facts;
    facts.device = QStringLiteral("127.0.0.1:2100");
    facts.loggingIn = loggingIn;
    facts.timedOut = timedOut;
    facts.timeoutMsecs = 2500;
    facts.error = error;
    // The line break is deliberate: the message must show these words joined by a space.
    facts.detail = QStringLiteral("the client's\nwords");
    facts.linkUp = linkUp;
    facts.tcpConnected = tcpConnected;
    const ProbeDiagnosis::Verdict verdict = ProbeDiagnosis::diagnose(facts);
    QCOMPARE(verdict.failure, failure);
    // Matches only a fragment, so the wording around it can change without breaking the row.
    QVERIFY2(verdict.message.contains(says), qPrintable(verdict.message));
    QVERIFY(verdict.message.contains(facts.device));
    // The client's words, on one line, unless the session's own limit is what passed.
    QCOMPARE(verdict.message.contains(QStringLiteral("the client's words")), !timedOut);
    QCOMPARE(verdict.closePolitely, polite);
}

QTEST_GUILESS_MAIN(TestProbeDiagnosis)
#include "tst_probediagnosis.moc"
