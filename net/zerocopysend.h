#ifndef ZEROCOPYSEND_H
#define ZEROCOPYSEND_H

#include <QString>
#include <QtGlobal>

// Hands bytes of an open file to a connected, non-blocking socket inside the system, without a
// copy through this process, where the system can (sendfile on Linux). Elsewhere, and for files
// the system cannot send that way, the caller reads and writes them itself.
class ZeroCopySend
{
public:
    enum class Status {
        Sent,        // `sent` bytes went out (0 only at the file's end)
        WouldBlock,  // the socket's buffer is full: wait until it can be written
        Unsupported, // not for this file or system: send the plain way, nothing went out
        PeerGone,    // the peer closed or reset the connection: the socket will tell how
        Failed       // another fault, in `error`
    };

    // Up to `length` bytes of `file` from `offset` to `socket`.
    [[nodiscard]] static Status send(qintptr socket, int file, qint64 offset, qint64 length,
                                     qint64 *sent, QString *error);
};

#endif // ZEROCOPYSEND_H
