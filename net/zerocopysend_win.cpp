// Zero-copy sends on Windows: none; the caller takes the plain path.
#include "zerocopysend.h"

ZeroCopySend::Status ZeroCopySend::send(qintptr socket, int file, qint64 offset, qint64 length,
                                        qint64 *sent, QString *error)
{
    Q_UNUSED(socket);
    Q_UNUSED(file);
    Q_UNUSED(offset);
    Q_UNUSED(length);
    Q_UNUSED(error);
    *sent = 0;
    return Status::Unsupported;
}
