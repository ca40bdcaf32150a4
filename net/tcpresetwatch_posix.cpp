// Telling a reset from a close on POSIX systems.
#include "tcpresetwatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TcpResetWatch::~TcpResetWatch()
{
    release();
}

void TcpResetWatch::watch(qintptr socket)
{
    release();
    if (socket >= 0)
        m_handle = ::dup(int(socket));
}

bool TcpResetWatch::readable() const
{
    if (m_handle < 0)
        return false;
    pollfd entry{int(m_handle), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TcpResetWatch::endedByReset() const
{
#ifdef Q_OS_LINUX
    if (m_handle < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(int(m_handle), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    // An orderly end leaves the socket waiting for our own close; a reset has closed it.
    return info.tcpi_state == TCP_CLOSE;
#else
    return false;
#endif
}

void TcpResetWatch::release()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
    m_handle = -1;
}
