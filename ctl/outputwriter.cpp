#include "outputwriter.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

OutputWriter::OutputWriter(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    m_savedFlags = ::fcntl(m_fd, F_GETFL);
    if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
        ::fcntl(m_fd, F_SETFL, m_savedFlags | O_NONBLOCK);
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &OutputWriter::flush);
}

OutputWriter::~OutputWriter()
{
    restoreFlags();
}

void OutputWriter::restoreFlags()
{
    // The descriptor is shared with whoever started the tool (a shell, a terminal).
    if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
        ::fcntl(m_fd, F_SETFL, m_savedFlags);
    m_savedFlags = -1;
}

bool OutputWriter::write(const QByteArray &bytes, Kind kind)
{
    if (m_failed || m_finished) {
        if (kind == Kind::Result)
            ++m_lostResults;
        return false;
    }
    if (bytes.isEmpty())
        return true;
    if (kind == Kind::Progress && m_queuedBytes >= progressQueueLimit)
        return false;
    m_queue.append({bytes, 0, kind});
    m_queuedBytes += bytes.size();
    if (!m_notifier->isEnabled())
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
    m_notifier->setEnabled(false);
    emit drained();
}

void OutputWriter::fail(int error)
{
    failWith(QString::fromLocal8Bit(std::strerror(error)));
}

void OutputWriter::flush()
{
    m_notifier->setEnabled(false);
    while (!m_queue.isEmpty() && !m_failed) {
        Chunk &chunk = m_queue.first();
        const ssize_t n = ::write(m_fd, chunk.bytes.constData() + chunk.offset,
                                  size_t(chunk.bytes.size() - chunk.offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_notifier->setEnabled(true);
                return;
            }
            fail(errno);
            return;
        }
        if (n == 0) {
            m_notifier->setEnabled(true);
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
    m_notifier->setEnabled(false);
    restoreFlags();
    // A file system may report a failed write only when the file is closed.
    if (::close(m_fd) != 0 && errno != EINTR && !m_failed)
        fail(errno);
    return !m_failed;
}
