// The unacknowledged part of a TCP send queue on POSIX systems.
#include "tcpsendqueue.h"

#include <sys/ioctl.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

qint64 TcpSendQueue::unacknowledged(qintptr socket)
{
    const auto fd = int(socket);
    if (fd < 0)
        return 0;
#ifdef SIOCOUTQ
    // Linux: every byte still in the send queue, unsent or awaiting its acknowledgement.
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        return queued;
#endif
    return 0;
}
