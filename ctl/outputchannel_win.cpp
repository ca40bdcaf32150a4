// Windows has no non-blocking writes to a console, pipe or file: a thread of the channel's own
// does the writing, one chunk at a time, and may wait as long as the reader makes it.
#include "outputchannel.h"

#include <QByteArray>
#include <QMetaObject>

#include <condition_variable>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace {

// The most handed to the writing thread at once.
constexpr qint64 chunkLimit = 64 * 1024;

} // namespace

struct OutputChannel::Platform
{
    int fd = -1;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    OutputChannel *channel = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    QByteArray chunk;   // being written by the thread
    qint64 written = 0; // of chunk, once the thread is done with it
    bool busy = false;  // the thread has a chunk
    bool done = false;  // ... and has finished with it
    bool failed = false;
    bool stopping = false;
    QString error;

    static DWORD WINAPI run(void *self)
    {
        static_cast<Platform *>(self)->writeChunks();
        return 0;
    }

    void writeChunks()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || (busy && !done); });
            if (stopping)
                return;
            const QByteArray bytes = chunk;
            guard.unlock();
            qint64 sent = 0;
            DWORD error = 0;
            while (sent < bytes.size()) {
                DWORD n = 0;
                if (!::WriteFile(handle, bytes.constData() + sent, DWORD(bytes.size() - sent), &n,
                                 nullptr)) {
                    error = ::GetLastError();
                    break;
                }
                sent += n;
            }
            guard.lock();
            written = sent;
            done = true;
            if (error != 0 && !stopping) {
                failed = true;
                this->error = qt_error_string(int(error));
            }
            QMetaObject::invokeMethod(channel, &OutputChannel::writable, Qt::QueuedConnection);
        }
    }

    void stop()
    {
        if (!thread)
            return;
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        // A write the reader does not take is abandoned.
        while (::WaitForSingleObject(thread, 50) == WAIT_TIMEOUT)
            ::CancelSynchronousIo(thread);
        ::CloseHandle(thread);
        thread = nullptr;
    }
};

OutputChannel::OutputChannel(int fd, QObject *parent)
    : QObject(parent), m_platform(std::make_unique<Platform>())
{
    Platform &p = *m_platform;
    p.fd = fd;
    p.channel = this;
    p.handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (p.handle == INVALID_HANDLE_VALUE || p.handle == reinterpret_cast<HANDLE>(-2)) {
        p.failed = true;
        p.error = qt_error_string(ERROR_INVALID_HANDLE);
        return;
    }
    p.thread = ::CreateThread(nullptr, 0, &Platform::run, &p, 0, nullptr);
    if (!p.thread) {
        p.failed = true;
        p.error = qt_error_string(int(::GetLastError()));
    }
}

OutputChannel::~OutputChannel()
{
    m_platform->stop();
}

qint64 OutputChannel::write(const char *data, qint64 size)
{
    Platform &p = *m_platform;
    std::unique_lock<std::mutex> guard(p.lock);
    if (p.failed)
        return -1;
    if (p.busy && !p.done)
        return 0;
    if (p.busy) {
        // The thread has written (the start of) these same bytes.
        p.busy = false;
        return p.written;
    }
    p.chunk = QByteArray(data, qsizetype(std::min(size, chunkLimit)));
    p.written = 0;
    p.busy = true;
    p.done = false;
    guard.unlock();
    p.wake.notify_all();
    return 0;
}

QString OutputChannel::errorString() const
{
    const std::lock_guard<std::mutex> guard(m_platform->lock);
    return m_platform->error;
}

bool OutputChannel::close()
{
    Platform &p = *m_platform;
    p.stop();
    if (p.fd >= 0 && ::_close(p.fd) != 0) {
        p.error = qt_error_string(int(::GetLastError()));
        p.fd = -1;
        return false;
    }
    p.fd = -1;
    return true;
}
