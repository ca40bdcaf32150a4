#ifndef RAWSOCKETOPTION_H
#define RAWSOCKETOPTION_H

// Socket options Qt does not offer, set on the system's socket under a Qt socket. The one
// place the tests' servers meet the two socket interfaces.

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

inline bool setRawSocketOption(qintptr socket, int level, int name, const void *value, int size)
{
#ifdef Q_OS_WIN
    return ::setsockopt(SOCKET(socket), level, name, static_cast<const char *>(value), size) == 0;
#else
    return ::setsockopt(int(socket), level, name, value, socklen_t(size)) == 0;
#endif
}

#endif // RAWSOCKETOPTION_H
