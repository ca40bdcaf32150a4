// The client's command queue on its own: ids and order, when a command may start, and the
// epoch that tells code after a signal whether its command is still the running one.

#include "net/ftpcommandqueue.h"

#include <QTest>

namespace {

enum class SlotAction { Nothing, Enqueue, ClearPending, Abort, Finish, FinishAndStartNext };

FtpCommandQueue::Request request(FtpClient::Command kind)
{
    FtpCommandQueue::Request r;
    r.kind = kind;
    return r;
}

// Ends the running command the way the client does: outcome told, then the queue moves on.
bool finishRunning(FtpCommandQueue &queue)
{
    queue.beginFinish();
    return queue.endFinish();
}

} // namespace

class TestFtpCommandQueue : public QObject
{
    Q_OBJECT

private slots:
    void commands_runInOrderWithAscendingIds();
    void slotDuringSignal_decidesWhetherCommandSurvives_data();
    void slotDuringSignal_decidesWhetherCommandSurvives();
    void abort_data();
    void abort();
};

void TestFtpCommandQueue::commands_runInOrderWithAscendingIds()
{
    FtpCommandQueue queue;
    QVERIFY(!queue.canStart());
    const int connect = queue.enqueue(request(FtpClient::ConnectToHost));
    const int login = queue.enqueue(request(FtpClient::Login));
    const int put = queue.enqueue(request(FtpClient::Put));
    QVERIFY(connect < login && login < put);

    const QList<QPair<int, FtpClient::Command>> expected = {
        {connect, FtpClient::ConnectToHost}, {login, FtpClient::Login}, {put, FtpClient::Put}};
    for (const auto &[id, kind] : expected) {
        QVERIFY(queue.canStart());
        queue.startNext();
        QCOMPARE(queue.current().id, id);
        QCOMPARE(queue.current().kind, kind);
        QVERIFY(queue.commandActive());
        // One command at a time: the next waits while this one runs.
        QVERIFY(!queue.canStart());
        QVERIFY(!finishRunning(queue));
        QVERIFY(!queue.isRunning());
    }
    QVERIFY(!queue.hasPending());

    // Ids are never reused, even once the queue ran empty.
    QVERIFY(queue.enqueue(request(FtpClient::Close)) > put);
}

// What a slot reached by a signal of the running command does, and whether the code that
// emitted it may go on.
void TestFtpCommandQueue::slotDuringSignal_decidesWhetherCommandSurvives_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<bool>("survives");
    QTest::addColumn<bool>("runningAfter");

    QTest::newRow("nothing") << int(SlotAction::Nothing) << true << true;
    QTest::newRow("queues another command") << int(SlotAction::Enqueue) << true << true;
    QTest::newRow("drops the waiting commands") << int(SlotAction::ClearPending) << true << true;
    QTest::newRow("aborts") << int(SlotAction::Abort) << false << true;
    QTest::newRow("finishes the command") << int(SlotAction::Finish) << false << false;
    // The command ended and the next one started from inside the slot: a new command with the
    // same running flag must not pass for the old one.
    QTest::newRow("finishes and starts the next")
        << int(SlotAction::FinishAndStartNext) << false << true;
}

void TestFtpCommandQueue::slotDuringSignal_decidesWhetherCommandSurvives()
{
    QFETCH(int, slot);
    QFETCH(bool, survives);
    QFETCH(bool, runningAfter);

    FtpCommandQueue queue;
    queue.enqueue(request(FtpClient::Get));
    queue.enqueue(request(FtpClient::Put));
    queue.startNext();

    const bool survived = queue.guardedEmit([&] {
        switch (SlotAction(slot)) {
        case SlotAction::Nothing:
            break;
        case SlotAction::Enqueue:
            queue.enqueue(request(FtpClient::Close));
            break;
        case SlotAction::ClearPending:
            queue.clearPending();
            break;
        case SlotAction::Abort:
            QVERIFY(queue.beginAbort());
            break;
        case SlotAction::Finish:
            QVERIFY(!finishRunning(queue));
            break;
        case SlotAction::FinishAndStartNext:
            QVERIFY(!finishRunning(queue));
            queue.startNext();
            break;
        }
    });
    QCOMPARE(survived, survives);
    QCOMPARE(queue.isRunning(), runningAfter);
    // A signal whose slots leave the command alone lets the next one go on too.
    if (survives)
        QVERIFY(queue.guardedEmit([] {}));
}

// Where the running command stands when abort() comes, and what the queue then owes.
void TestFtpCommandQueue::abort_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("aborts");
    QTest::addColumn<bool>("queueEndFails");

    QTest::newRow("nothing running") << "idle" << false << false;
    QTest::newRow("running") << "running" << true << false;
    QTest::newRow("already aborted") << "aborted" << false << false;
    // The outcome is being told: too late to abort the command, but the queue's end fails.
    QTest::newRow("while finishing") << "finishing" << false << true;
}

void TestFtpCommandQueue::abort()
{
    QFETCH(QString, when);
    QFETCH(bool, aborts);
    QFETCH(bool, queueEndFails);

    FtpCommandQueue queue;
    queue.enqueue(request(FtpClient::RawCommand));
    queue.enqueue(request(FtpClient::Close));
    if (when != QLatin1String("idle"))
        queue.startNext();
    if (when == QLatin1String("aborted"))
        QVERIFY(queue.beginAbort());
    if (when == QLatin1String("finishing"))
        queue.beginFinish();

    QCOMPARE(queue.beginAbort(), aborts);

    if (when == QLatin1String("idle")) {
        // Nothing started, nothing owed: the waiting commands may still start.
        QVERIFY(queue.canStart());
        return;
    }
    if (when == QLatin1String("finishing")) {
        QCOMPARE(queue.endFinish(), queueEndFails);
        QVERIFY(queue.canStart());
        return;
    }
    // An aborted command blocks the queue until its outcome has been told.
    QVERIFY(queue.isAbortPending());
    QVERIFY(!queue.commandActive());
    QVERIFY(!queue.canStart());
    queue.endAbort();
    QCOMPARE(finishRunning(queue), queueEndFails);
    QVERIFY(queue.canStart());
}

QTEST_GUILESS_MAIN(TestFtpCommandQueue)
#include "tst_ftpcommandqueue.moc"
