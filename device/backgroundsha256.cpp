#include "backgroundsha256.h"

#include "device/filerangereader.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Inputs below this are hashed at once: handing them over buys nothing for a few kilobytes.
constexpr qint64 handOverFrom = 64 * 1024;
// How far one hash may fall behind before the one adding data waits for it: copies are memory
// held per hash; ranges of a file cost nothing to hold, but all of them must be read once the
// digest is asked for.
constexpr qint64 maxQueuedBytes = 8 * 1024 * 1024;
constexpr qint64 maxQueuedRange = 32 * 1024 * 1024;
// A pool thread hashes this much of a range before the next hash has its turn.
constexpr qint64 rangeTurn = 1024 * 1024;
// Ranges are read in pieces this big, into one buffer per thread.
constexpr qint64 rangeReadPiece = 64 * 1024;
// Hashing runs far faster than any link the images go over: a few threads keep up with every
// upload of a run.
constexpr unsigned mostHashThreads = 4;

// The threads every hash of the process shares, started as work comes and kept until exit.
// Hashes with queued data wait in line; a thread hashes one buffer of the first, then puts it
// back at the end, so that no upload waits for another to finish.
class HashThreads
{
public:
    static HashThreads &instance()
    {
        static HashThreads threads;
        return threads;
    }

    ~HashThreads()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread &thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    HashThreads(const HashThreads &) = delete;
    HashThreads &operator=(const HashThreads &) = delete;

    // Whether a thread is there, or could be started, to take work; false when the system
    // refuses every thread, and the caller then hashes for itself.
    bool available()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        growIfIdle();
        return !m_threads.empty();
    }

    // `hash` has data queued; only after available() said yes.
    void post(BackgroundSha256 *hash)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting.push_back(hash);
            growIfIdle();
        }
        m_changed.notify_one();
    }

private:
    HashThreads() = default;

    // A thread more when none is idle, as long as the system grants one.
    void growIfIdle()
    {
        if (m_idle > 0 || m_threads.size() >= m_most || m_refused)
            return;
        try {
            m_threads.emplace_back(&HashThreads::work, this);
        } catch (const std::system_error &) {
            // A process or thread limit: the threads there are do the work, or the callers do.
            // Asked again only once a thread could end (none do before exit).
            m_refused = true;
        }
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_changed.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            --m_idle;
            if (m_waiting.empty())
                return;
            BackgroundSha256 *hash = m_waiting.front();
            m_waiting.pop_front();
            lock.unlock();
            const bool more = hash->hashOne();
            lock.lock();
            if (more)
                m_waiting.push_back(hash);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<BackgroundSha256 *> m_waiting;
    std::vector<std::thread> m_threads;
    const size_t m_most = std::clamp(std::thread::hardware_concurrency(), 1U, mostHashThreads);
    int m_idle = 0;
    bool m_refused = false;
    bool m_stopping = false;
};

} // namespace

BackgroundSha256::BackgroundSha256() = default;

BackgroundSha256::~BackgroundSha256()
{
    // What is still queued is not wanted; the pool lets go of this hash once it sees that.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_queuedBytes = 0;
    m_queuedRange = 0;
    m_changed.wait(lock, [this] { return !m_posted; });
}

void BackgroundSha256::addData(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_failed)
        return;
    if (hashAtOnce(size)) {
        m_hash.addData(data, size);
        return;
    }
    m_changed.wait(lock, [this] { return m_queuedBytes < maxQueuedBytes; });
    // A buffer the pool is done with is written over: a fresh one per chunk would cost a page
    // fault per page.
    QByteArray buffer = m_spare.isEmpty() ? QByteArray() : m_spare.takeLast();
    buffer.resize(size);
    std::memcpy(buffer.data(), data, size_t(size));
    enqueue(Piece{std::move(buffer)}, lock);
}

void BackgroundSha256::addFileRange(const FileRangeReader *file, qint64 offset, qint64 length)
{
    if (length <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_failed)
        return;
    if (hashAtOnce(length)) {
        // The hash is idle and no pool thread holds it: this thread may touch it.
        if (!hashRange(file, offset, length))
            m_failed = true;
        return;
    }
    m_changed.wait(lock, [this] { return m_queuedRange < maxQueuedRange; });
    if (m_failed)
        return;
    Piece piece;
    piece.file = file;
    piece.offset = offset;
    piece.length = length;
    enqueue(std::move(piece), lock);
}

bool BackgroundSha256::hashRange(const FileRangeReader *file, qint64 offset, qint64 length)
{
    // One buffer per thread, whichever hash it works for: the memory does not grow with the
    // number of uploads.
    thread_local std::vector<char> buffer = std::vector<char>(size_t(rangeReadPiece));
    while (length > 0) {
        const qint64 got = file->read(buffer.data(), qMin(length, rangeReadPiece), offset);
        // 0 is the file's end: it shrank below what was sent.
        if (got <= 0)
            return false;
        m_hash.addData(buffer.data(), got);
        offset += got;
        length -= got;
    }
    return true;
}

bool BackgroundSha256::failed() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

bool BackgroundSha256::hashAtOnce(qint64 size) const
{
    const bool idle = !m_posted && m_queue.isEmpty();
    return idle && (size < handOverFrom || !HashThreads::instance().available());
}

void BackgroundSha256::enqueue(Piece piece, std::unique_lock<std::mutex> &lock)
{
    if (piece.file)
        m_queuedRange += piece.length;
    else
        m_queuedBytes += piece.bytes.size();
    m_queue.append(std::move(piece));
    const bool post = !m_posted;
    m_posted = true;
    lock.unlock();
    if (post)
        HashThreads::instance().post(this);
}

bool BackgroundSha256::hashOne()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.isEmpty()) {
        m_posted = false;
        // Notified under the lock: once it is released this hash may be gone.
        m_changed.notify_all();
        return false;
    }
    Piece &first = m_queue.first();
    if (first.file) {
        // A turn's worth of the range; the rest stays first in line.
        const FileRangeReader *file = first.file;
        const qint64 offset = first.offset;
        const qint64 length = qMin(first.length, rangeTurn);
        first.offset += length;
        first.length -= length;
        if (first.length == 0)
            m_queue.removeFirst();
        m_busy = true;
        lock.unlock();
        // Only this thread touches the hash while it is busy.
        const bool read = hashRange(file, offset, length);
        lock.lock();
        m_busy = false;
        m_queuedRange = std::max<qint64>(0, m_queuedRange - length);
        if (!read) {
            m_failed = true;
            m_queue.clear();
            m_queuedBytes = 0;
            m_queuedRange = 0;
        }
        m_changed.notify_all();
        return true;
    }
    QByteArray buffer = std::move(m_queue.takeFirst().bytes);
    m_busy = true;
    lock.unlock();
    // Only this thread touches the hash while it is busy.
    m_hash.addData(buffer.constData(), buffer.size());
    lock.lock();
    m_busy = false;
    m_queuedBytes = std::max<qint64>(0, m_queuedBytes - buffer.size());
    if (m_spare.size() < 4)
        m_spare.append(std::move(buffer));
    m_changed.notify_all();
    // Handed back to the pool even when empty: it lets go only here, under the lock.
    return true;
}

QByteArray BackgroundSha256::result() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitUntilIdle(lock);
    return m_failed ? QByteArray() : m_hash.result();
}

void BackgroundSha256::waitUntilIdle(std::unique_lock<std::mutex> &lock) const
{
    m_changed.wait(lock, [this] { return m_queue.isEmpty() && !m_busy; });
}
