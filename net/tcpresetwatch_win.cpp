// Telling a reset from a close on Windows.
#include "tcpresetwatch.h"

// The connection-state query (SIO_TCP_INFO) came with Windows 10 version 1703; older systems
// refuse it at run time and the fallback below answers.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003

#include <winsock2.h>

#include <mstcpip.h>

TcpResetWatch::~TcpResetWatch()
{
    release();
}

void TcpResetWatch::watch(qintptr socket)
{
    release();
    if (socket < 0)
        return;
    // A duplicate of the socket for this process: the connection lives on after Qt closes its
    // own.
    WSAPROTOCOL_INFOW protocol = {};
    if (::WSADuplicateSocketW(SOCKET(socket), ::GetCurrentProcessId(), &protocol) != 0)
        return;
    const SOCKET copy =
        ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &protocol, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET)
        return;
    // Asked only once the stream has ended, but never to wait.
    u_long nonBlocking = 1;
    ::ioctlsocket(copy, FIONBIO, &nonBlocking);
    m_handle = qintptr(copy);
}

bool TcpResetWatch::readable() const
{
    if (m_handle < 0)
        return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(SOCKET(m_handle), &set);
    timeval now = {0, 0};
    // The first argument is ignored on Windows.
    return ::select(0, &set, nullptr, nullptr, &now) > 0;
}

bool TcpResetWatch::endedByReset() const
{
    if (m_handle < 0)
        return false;
    const auto socket = SOCKET(m_handle);
    // Windows 10 (1703) and later: the connection's state, as on Linux. An orderly end leaves it
    // waiting for our own close; a reset has closed it.
    DWORD version = 0;
    TCP_INFO_v0 info = {};
    DWORD returned = 0;
    if (::WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) == 0)
        return info.State == TCPSTATE_CLOSED;
    // Elsewhere a reset stays the answer to every later read, where a close reads as the end.
    char byte = 0;
    if (::recv(socket, &byte, 1, MSG_PEEK) != SOCKET_ERROR)
        return false;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

void TcpResetWatch::release()
{
    if (m_handle >= 0)
        ::closesocket(SOCKET(m_handle));
    m_handle = -1;
}
