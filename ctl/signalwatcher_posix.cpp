// SIGINT and SIGTERM through a pipe that the event loop watches.
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Global because a signal handler is given no object; -1 marks an end that is not open.
int pipeFds[2] = {-1, -1};
const int watched[] = {SIGINT, SIGTERM};

void handle(int signalNumber)
{
    // Only async-signal-safe calls here; errno belongs to whatever the signal interrupted.
    const int savedErrno = errno;
    // The number fits in a byte: SIGINT goes in as 2 and comes out as received(2).
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

struct SignalWatcher::Platform
{
    // Null when the pipe could not be made, which is what isActive() reports.
    std::unique_ptr<QSocketNotifier> notifier;
};

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent), m_platform(std::make_unique<Platform>())
{
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the read loop below
    // ends once the pipe is empty. On failure no handler is installed.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_platform->notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(m_platform->notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char bytes[16];
        ssize_t got;
        while ((got = ::read(pipeFds[0], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < got; ++i)
                emit received(bytes[i]);
    });

    struct sigaction action = {};
    action.sa_handler = &handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : watched)
        ::sigaction(number, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    // The default actions come back first, so that a later signal does not write to a closed pipe.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : watched)
        ::sigaction(number, &action, nullptr);
    // Gone before the descriptor it watches is closed.
    m_platform->notifier.reset();
    for (int &fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool SignalWatcher::isActive() const
{
    return m_platform->notifier != nullptr;
}
