/*
 * Carries one command at a time from waiting through running to finished or aborted, moving the
 * epoch to stop code of an ended command.
 */
#include "ftpcommandqueue.h"

int FtpCommandQueue::enqueue(Request request)
{
    request.id = m_nextId++;
    m_pending.append(request);
    return request.id;
}

void FtpCommandQueue::startNext()
{
    Q_ASSERT(canStart());
    m_current = m_pending.takeFirst();
    m_running = true;
    ++m_epoch;
}

void FtpCommandQueue::beginFinish()
{
    Q_ASSERT(m_running && !m_finishing);
    ++m_epoch;
    m_finishing = true;
}

bool FtpCommandQueue::endFinish()
{
    m_finishing = false;
    m_running = false;
    m_current = Request();
    // Read before the reset, so one abort fails a single finish.
    const bool aborted = m_abortedWhileFinishing;
    m_abortedWhileFinishing = false;
    return aborted;
}

bool FtpCommandQueue::beginAbort()
{
    if (!m_running || m_abortPending)
        return false;
    // beginFinish() already moved the epoch, so a flag for endFinish() is enough.
    if (m_finishing) {
        m_abortedWhileFinishing = true;
        return false;
    }
    // m_running stays set, so canStart() refuses until endFinish() has run.
    m_abortPending = true;
    ++m_epoch;
    return true;
}
