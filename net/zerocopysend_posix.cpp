// Zero-copy sends on POSIX systems: sendfile(2) where the system has it (Linux).
#include "zerocopysend.h"

#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <unistd.h>
#if __has_include(<sys/sendfile.h>)
#include <sys/sendfile.h>
#define ZELKOR_HAS_SENDFILE 1
#endif

#ifdef ZELKOR_HAS_SENDFILE
namespace {

// sendfile() has no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE, whose default ends
// the process. It is held back in this thread for the call, and one the call raised is taken.
class SigpipeHeld
{
public:
    SigpipeHeld()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

    void takeRaised() const
    {
        if (m_wasPending)
            return;
        const timespec none = {0, 0};
        while (sigtimedwait(&m_pipe, nullptr, &none) == -1 && errno == EINTR) {
        }
    }

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_wasPending = false;
};

} // namespace
#endif

ZeroCopySend::Status ZeroCopySend::send(qintptr socket, int file, qint64 offset, qint64 length,
                                        qint64 *sent, QString *error)
{
    *sent = 0;
#ifdef ZELKOR_HAS_SENDFILE
    if (socket < 0 || file < 0 || offset < 0 || length <= 0)
        return Status::Unsupported;
    const SigpipeHeld held;
    off_t from = off_t(offset);
    ssize_t n = 0;
    do {
        n = ::sendfile(int(socket), file, &from, size_t(length));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *sent = n;
        return Status::Sent;
    }
    const int fault = errno;
    switch (fault) {
    case EAGAIN:
        return Status::WouldBlock;
    case EINVAL:
    case ESPIPE:
    case ENOSYS:
    case EOPNOTSUPP:
        return Status::Unsupported;
    case EPIPE:
        held.takeRaised();
        return Status::PeerGone;
    case ECONNRESET:
        return Status::PeerGone;
    default:
        *error = qt_error_string(fault);
        return Status::Failed;
    }
#else
    Q_UNUSED(socket);
    Q_UNUSED(file);
    Q_UNUSED(offset);
    Q_UNUSED(length);
    Q_UNUSED(error);
    return Status::Unsupported;
#endif
}
