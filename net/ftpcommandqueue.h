#ifndef FTPCOMMANDQUEUE_H
#define FTPCOMMANDQUEUE_H

// The client's commands in order: the ones waiting, the one running, and the epoch that tells
// code which emitted a signal whether its command survived the slots. No I/O and no signals:
// the client starts, finishes and aborts commands through it.

#include "ftpclient.h"

#include <QIODevice>
#include <QList>
#include <QPointer>
#include <QString>

class FtpCommandQueue
{
public:
    struct Request
    {
        int id = 0;
        FtpClient::Command kind = FtpClient::None;
        QString host;
        quint16 port = 0;
        QString user;
        QString password;
        QString file;
        QPointer<QIODevice> device;
        FtpClient::TransferType type = FtpClient::Binary;
        FtpClient::TransferMode mode = FtpClient::Passive;
        QString raw;
    };

    // Gives the request its id and queues it.
    int enqueue(Request request);
    [[nodiscard]] bool hasPending() const { return !m_pending.isEmpty(); }
    // Drops the waiting commands; the running one is not touched.
    void clearPending() { m_pending.clear(); }
    // Whether a queued command may start now: none runs and no abort is owed.
    [[nodiscard]] bool canStart() const { return !m_running && !m_abortPending && hasPending(); }
    // Makes the oldest waiting command the running one, in a new epoch.
    void startNext();

    [[nodiscard]] const Request &current() const { return m_current; }
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] bool isFinishing() const { return m_finishing; }
    [[nodiscard]] bool isAbortPending() const { return m_abortPending; }
    // The running command may still act: it is neither finishing nor aborted.
    [[nodiscard]] bool commandActive() const
    {
        return m_running && !m_finishing && !m_abortPending;
    }

    // Runs `emitSignal`; false when the slots it reached ended or aborted the running command.
    // Every signal the client emits while a command runs goes through here or through
    // finishing, so this is the one place that knows.
    template <typename Emit> [[nodiscard]] bool guardedEmit(Emit &&emitSignal)
    {
        const quint64 before = m_epoch;
        emitSignal();
        return before == m_epoch;
    }

    // The running command's outcome is about to be told: later code of that command stops.
    void beginFinish();
    // The outcome was told. True when an abort came while it was being told, so the queue's
    // end counts as failed.
    [[nodiscard]] bool endFinish();
    // Marks the running command aborted. False when there is nothing to abort or it is already
    // aborted; an abort during finishing only fails the queue's end.
    [[nodiscard]] bool beginAbort();
    // The aborted command is about to be told its outcome.
    void endAbort() { m_abortPending = false; }

private:
    QList<Request> m_pending;
    Request m_current;
    int m_nextId = 1;
    bool m_running = false;
    bool m_finishing = false;
    bool m_abortPending = false;
    bool m_abortedWhileFinishing = false;
    // Bumped whenever the running command starts, ends or is aborted.
    quint64 m_epoch = 0;
};

#endif // FTPCOMMANDQUEUE_H
