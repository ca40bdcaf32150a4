// The unacknowledged part of a TCP send queue on Windows: not asked; bytes written count.
#include "tcpsendqueue.h"

qint64 TcpSendQueue::unacknowledged(qintptr socket)
{
    Q_UNUSED(socket);
    return 0;
}
