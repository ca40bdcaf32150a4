#ifndef BACKGROUNDSHA256_H
#define BACKGROUNDSHA256_H

#include "device/sha256.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>

class FileRangeReader;

// SHA-256 of a stream, computed beside the one who feeds it, so that hashing a large image runs
// while it is sent instead of before or between the sends. Data is copied into a bounded queue
// that a small pool of threads, shared by every hash of the process, works off in turn; the one
// who adds data waits only when its hash falls that far behind. Bytes that are in a file are
// not copied at all: only their range is queued, and the pool reads it into buffers of its own,
// so a hundred uploads hold no copies of their images. No hash owns a thread: a hundred uploads
// use the same few. When the system grants no thread at all (a process or thread limit), the
// data is hashed at once in the caller's thread instead; the digest is the same.
class BackgroundSha256
{
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    void addData(const char *data, qint64 size);
    // The next `length` bytes are those of `file` from `offset`; the file must outlive this hash.
    void addFileRange(const FileRangeReader *file, qint64 offset, qint64 length);
    // Whether a range could not be read whole: the file shrank or failed. The hash then has no
    // digest, and adding more changes nothing.
    [[nodiscard]] bool failed() const;
    // The digest of everything added so far (32 bytes), once the pool has caught up; empty
    // when a range could not be read.
    [[nodiscard]] QByteArray result() const;

    // For the pool: hashes the oldest queued buffer, or a turn's worth of the oldest range; true
    // while more are queued, and the hash must then be handed back to the pool. Once it returns
    // false the pool lets go of it.
    bool hashOne();

private:
    // Bytes copied in (`bytes`), or a range of a file (`file`, `offset`, `length`).
    struct Piece
    {
        QByteArray bytes;
        const FileRangeReader *file = nullptr;
        qint64 offset = 0;
        qint64 length = 0;
    };

    void waitUntilIdle(std::unique_lock<std::mutex> &lock) const;
    // Whether `size` bytes are hashed at once, in the caller's thread, rather than queued.
    [[nodiscard]] bool hashAtOnce(qint64 size) const;
    // Queues `piece`, and hands the hash to the pool; unlocks `lock`.
    void enqueue(Piece piece, std::unique_lock<std::mutex> &lock);
    // Hashes `length` bytes of `file` from `offset` in the calling thread; false when they
    // cannot all be read.
    bool hashRange(const FileRangeReader *file, qint64 offset, qint64 length);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<Piece> m_queue;      // waiting to be hashed, oldest first
    QList<QByteArray> m_spare; // hashed buffers kept for reuse
    qint64 m_queuedBytes = 0;  // copied bytes waiting
    qint64 m_queuedRange = 0;  // file bytes waiting
    bool m_failed = false;
    bool m_busy = false;   // a pool thread is hashing a piece it took off the queue
    bool m_posted = false; // the pool holds this hash: it must outlive that
    Sha256 m_hash;         // touched by one thread at a time: the pool's while m_busy
};

#endif // BACKGROUNDSHA256_H
