// TCP keepalive intervals on POSIX systems.
#include "tcpkeepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Sets idle time, interval and probe count as socket options where TCP_KEEPIDLE is defined;
// elsewhere it returns false and leaves the socket untouched.
bool TcpKeepAlive::shorten(qintptr socket, int idleSeconds, int intervalSeconds, int probes)
{
    const auto fd = int(socket);
    if (fd < 0)
        return false;
#ifdef TCP_KEEPIDLE
    // The chain stops at the first refusal, so false can still leave the earlier options changed.
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) ==
               0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
#else
    Q_UNUSED(idleSeconds);
    Q_UNUSED(intervalSeconds);
    Q_UNUSED(probes);
    return false;
#endif
}
