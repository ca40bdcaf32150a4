// The standard streams on POSIX systems.
#include "standardstreams.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool StandardStreams::reopenIfClosed(int fd)
{
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return false;
    const int opened = ::open("/dev/null", O_RDWR);
    // open() returns the lowest free descriptor, often fd itself. With 0 and 1 both closed and fd
    // 1 asked for, it returns 0, which is copied to 1 and closed again.
    if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
    return true;
}

void StandardStreams::keepRunningWhenReaderLeaves()
{
    std::signal(SIGPIPE, SIG_IGN);
}

bool StandardStreams::isTerminal(int fd)
{
    return ::isatty(fd) != 0;
}

bool StandardStreams::enableCursorControl(int fd)
{
    return isTerminal(fd);
}

QSize StandardStreams::terminalSize(int fd)
{
    winsize size = {};
    // A terminal may report a size of zero; that counts as unknown.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        return {size.ws_col, size.ws_row};
    return {};
}

int StandardStreams::duplicate(int fd, QString *why)
{
    // Gives the lowest free descriptor from 3 up, closed on exec.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    return copy;
}
