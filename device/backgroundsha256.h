#ifndef BACKGROUNDSHA256_H
#define BACKGROUNDSHA256_H

#include "device/sha256.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

// SHA-256 of a stream, computed on a thread of its own so that hashing a large image runs beside
// sending it instead of before or between the sends. Data is copied into a bounded queue; the
// one who adds it waits only when the hashing falls that far behind. Small inputs never start
// the thread.
class BackgroundSha256
{
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    void addData(const char *data, qint64 size);
    // The digest of everything added so far (32 bytes), once the thread has caught up.
    [[nodiscard]] QByteArray result() const;

private:
    void hashQueued();
    void waitUntilIdle(std::unique_lock<std::mutex> &lock) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<QByteArray> m_queue; // waiting to be hashed, oldest first
    QList<QByteArray> m_spare; // hashed buffers kept for reuse
    qint64 m_queuedBytes = 0;
    bool m_busy = false; // the thread is hashing a buffer it took off the queue
    bool m_stopping = false;
    Sha256 m_hash;        // the thread's once started; only touched under m_mutex otherwise
    std::thread m_thread; // started with the first large input
};

#endif // BACKGROUNDSHA256_H
