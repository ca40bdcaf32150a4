// A non-blocking descriptor and a notifier for when it takes more.
#include "outputchannel.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

struct OutputChannel::Platform
{
    int fd = -1;
    // The flags found at construction; -1 when they could not be read or have been put back
    // already.
    int savedFlags = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QString error;

    void restoreFlags()
    {
        // The descriptor is shared with whoever started the tool (a shell, a terminal).
        if (savedFlags >= 0 && !(savedFlags & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, savedFlags);
        // The destructor calls this again after close(). The -1 keeps it from changing a
        // descriptor number that may belong to another file by then.
        savedFlags = -1;
    }
};

OutputChannel::OutputChannel(int fd, QObject *parent)
    : QObject(parent), m_platform(std::make_unique<Platform>())
{
    Platform &p = *m_platform;
    p.fd = fd;
    p.savedFlags = ::fcntl(fd, F_GETFL);
    if (p.savedFlags >= 0 && !(p.savedFlags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, p.savedFlags | O_NONBLOCK);
    // Kept off until a write finds no room: a descriptor that can take bytes would otherwise wake
    // the event loop over and over.
    p.notifier = std::make_unique<QSocketNotifier>(qintptr(fd), QSocketNotifier::Write);
    p.notifier->setEnabled(false);
    connect(p.notifier.get(), &QSocketNotifier::activated, this, [this] {
        m_platform->notifier->setEnabled(false);
        emit writable();
    });
}

OutputChannel::~OutputChannel()
{
    m_platform->restoreFlags();
}

qint64 OutputChannel::write(const char *data, qint64 size)
{
    Platform &p = *m_platform;
    for (;;) {
        const ssize_t n = ::write(p.fd, data, size_t(size));
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            p.notifier->setEnabled(true);
            return 0;
        }
        p.error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
}

QString OutputChannel::errorString() const
{
    return m_platform->error;
}

bool OutputChannel::close()
{
    Platform &p = *m_platform;
    p.notifier->setEnabled(false);
    // Has to come before the close, while fd still names the shared descriptor. An interrupted
    // close counts as done, since trying again could close a number already reused.
    p.restoreFlags();
    if (::close(p.fd) != 0 && errno != EINTR) {
        p.error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
