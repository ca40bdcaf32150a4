#ifndef TCPSENDQUEUE_H
#define TCPSENDQUEUE_H

#include <QtGlobal>

// What the system still holds of the bytes written to a TCP socket: those not yet sent plus
// those sent but not acknowledged by the peer. Bytes written minus these are the bytes the peer
// has taken, which is what an upload's progress may claim; a fast local link takes megabytes
// into its buffers long before the peer reads them.
class TcpSendQueue
{
public:
    // Bytes written to the connected `socket` that its peer has not acknowledged; 0 where the
    // system does not tell (then every byte written counts as taken).
    [[nodiscard]] static qint64 unacknowledged(qintptr socket);
};

#endif // TCPSENDQUEUE_H
