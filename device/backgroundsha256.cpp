#include "backgroundsha256.h"

#include <cstring>

namespace {

// Inputs below this are hashed at once: a thread buys nothing for a few kilobytes.
constexpr qint64 threadFrom = 64 * 1024;
// How far the hashing may fall behind before the one adding data waits for it.
constexpr qint64 maxQueuedBytes = 8 * 1024 * 1024;

} // namespace

BackgroundSha256::BackgroundSha256() = default;

BackgroundSha256::~BackgroundSha256()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void BackgroundSha256::addData(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable() && size < threadFrom) {
        m_hash.addData(data, size);
        return;
    }
    if (!m_thread.joinable())
        m_thread = std::thread(&BackgroundSha256::hashQueued, this);
    m_changed.wait(lock, [this] { return m_queuedBytes < maxQueuedBytes; });
    // A buffer the thread is done with is written over: a fresh one per chunk would cost a
    // page fault per page.
    QByteArray buffer = m_spare.isEmpty() ? QByteArray() : m_spare.takeLast();
    buffer.resize(size);
    std::memcpy(buffer.data(), data, size_t(size));
    m_queuedBytes += size;
    m_queue.append(std::move(buffer));
    lock.unlock();
    m_changed.notify_all();
}

QByteArray BackgroundSha256::result() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitUntilIdle(lock);
    return m_hash.result();
}

void BackgroundSha256::waitUntilIdle(std::unique_lock<std::mutex> &lock) const
{
    m_changed.wait(lock, [this] { return m_queue.isEmpty() && !m_busy; });
}

void BackgroundSha256::hashQueued()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queue.isEmpty(); });
        if (m_queue.isEmpty())
            return;
        QByteArray buffer = m_queue.takeFirst();
        m_busy = true;
        lock.unlock();
        // Only this thread touches the hash while it is busy.
        m_hash.addData(buffer.constData(), buffer.size());
        lock.lock();
        m_busy = false;
        m_queuedBytes -= buffer.size();
        if (m_spare.size() < 4)
            m_spare.append(std::move(buffer));
        m_changed.notify_all();
    }
}
