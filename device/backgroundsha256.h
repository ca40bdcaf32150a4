#ifndef BACKGROUNDSHA256_H
#define BACKGROUNDSHA256_H

#include "device/sha256.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>

// SHA-256 of a stream, computed beside the one who feeds it, so that hashing a large image runs
// while it is sent instead of before or between the sends. Data is copied into a bounded queue
// that a small pool of threads, shared by every hash of the process, works off in turn; the one
// who adds data waits only when its hash falls that far behind. No hash owns a thread: a hundred
// uploads use the same few. When the system grants no thread at all (a process or thread
// limit), the data is hashed at once in the caller's thread instead; the digest is the same.
class BackgroundSha256
{
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    void addData(const char *data, qint64 size);
    // As addData(), without the copy: `buffer` joins the queue as it is and is replaced by one
    // the pool is done with (or an empty one) for the caller to fill next.
    void addBuffer(QByteArray &buffer);
    // The digest of everything added so far (32 bytes), once the pool has caught up.
    [[nodiscard]] QByteArray result() const;

    // For the pool: hashes the oldest queued buffer; true while more are queued, and the hash
    // must then be handed back to the pool. Once it returns false the pool lets go of it.
    bool hashOne();

private:
    void waitUntilIdle(std::unique_lock<std::mutex> &lock) const;
    // Whether `size` bytes are hashed at once, in the caller's thread, rather than queued.
    [[nodiscard]] bool hashAtOnce(qint64 size) const;
    // Queues `buffer` once there is room, and hands the hash to the pool; unlocks `lock`.
    void enqueue(QByteArray buffer, std::unique_lock<std::mutex> &lock);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<QByteArray> m_queue; // waiting to be hashed, oldest first
    QList<QByteArray> m_spare; // hashed buffers kept for reuse
    qint64 m_queuedBytes = 0;
    bool m_busy = false;   // a pool thread is hashing a buffer it took off the queue
    bool m_posted = false; // the pool holds this hash: it must outlive that
    Sha256 m_hash;         // touched by one thread at a time: the pool's while m_busy
};

#endif // BACKGROUNDSHA256_H
