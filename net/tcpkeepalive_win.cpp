// TCP keepalive intervals on Windows.
#include "tcpkeepalive.h"

#include <winsock2.h>

#include <mstcpip.h>

namespace {

// Windows 10 (1709) and later take the probe count as a socket option; older ones always send
// ten.
constexpr int tcpKeepCount = 16;

} // namespace

bool TcpKeepAlive::shorten(qintptr socket, int idleSeconds, int intervalSeconds, int probes)
{
    const auto handle = SOCKET(socket);
    if (socket < 0 || handle == INVALID_SOCKET)
        return false;
    tcp_keepalive settings = {};
    settings.onoff = 1;
    settings.keepalivetime = ULONG(idleSeconds) * 1000;
    settings.keepaliveinterval = ULONG(intervalSeconds) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
                   nullptr, nullptr) != 0)
        return false;
    const DWORD count = DWORD(probes);
    ::setsockopt(handle, IPPROTO_TCP, tcpKeepCount, reinterpret_cast<const char *>(&count),
                 sizeof count);
    return true;
}
