/*
 * Keeps output in a first-in, first-out queue and offers its head to the channel until the channel
 * takes nothing more. write() appends and flushes at once; the channel's writable signal resumes
 * flush() later. The first failure, from a write, the close or a caller, empties the queue, and
 * drained() is emitted then too.
 */
#include "outputwriter.h"

#include "ctl/outputchannel.h"

OutputWriter::OutputWriter(int fd, QObject *parent)
    : QObject(parent), m_fd(fd), m_channel(new OutputChannel(fd, this))
{
    connect(m_channel, &OutputChannel::writable, this, &OutputWriter::flush);
}

OutputWriter::~OutputWriter() = default;

bool OutputWriter::write(const QByteArray &bytes, Kind kind)
{
    if (m_failed || m_finished) {
        if (kind == Kind::Result)
            ++m_lostResults;
        return false;
    }
    if (bytes.isEmpty())
        return true;
    // Checked before adding, so one chunk may overshoot: with 262143 bytes queued, 1000 bytes of
    // progress are still taken. Queued results count towards the limit too.
    if (kind == Kind::Progress && m_queuedBytes >= progressQueueLimit)
        return false;
    m_queue.append({bytes, 0, kind});
    m_queuedBytes += bytes.size();
    if (!m_waiting)
        flush();
    return !m_failed;
}

void OutputWriter::failWith(const QString &why)
{
    if (m_failed)
        return;
    m_failed = true;
    m_error = why;
    for (const Chunk &chunk : std::as_const(m_queue))
        if (chunk.kind == Kind::Result)
            ++m_lostResults;
    m_queue.clear();
    m_queuedBytes = 0;
    m_waiting = false;
    // Emitted last, so that a listener finds hasFailed() true and the queue empty.
    emit drained();
}

void OutputWriter::flush()
{
    m_waiting = false;
    while (!m_queue.isEmpty() && !m_failed) {
        Chunk &chunk = m_queue.first();
        const qint64 n = m_channel->write(chunk.bytes.constData() + chunk.offset,
                                          chunk.bytes.size() - chunk.offset);
        if (n < 0) {
            // This clears the queue, so `chunk` must not be used afterwards.
            failWith(m_channel->errorString());
            return;
        }
        // The head stays queued: the Windows channel reports these bytes as written only when they
        // are offered again.
        if (n == 0) {
            m_waiting = true;
            return;
        }
        chunk.offset += n;
        m_queuedBytes -= n;
        if (chunk.offset == chunk.bytes.size())
            m_queue.removeFirst();
    }
    if (m_queue.isEmpty() && !m_failed)
        emit drained();
}

bool OutputWriter::finish()
{
    if (m_finished)
        return !m_failed;
    if (!m_queue.isEmpty())
        failWith(tr("the reader did not take it in time"));
    m_finished = true;
    m_waiting = false;
    // A file system may report a failed write only when the file is closed.
    if (!m_channel->close() && !m_failed)
        failWith(m_channel->errorString());
    return !m_failed;
}
