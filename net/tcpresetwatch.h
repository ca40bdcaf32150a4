#ifndef TCPRESETWATCH_H
#define TCPRESETWATCH_H

#include <QtGlobal>

// Tells, once a TCP stream has ended, whether the peer closed it or reset it; and, while it
// lasts, whether input waits on it. Qt reads a close and a reset both as an end of stream and
// drops its own descriptor at once; the watch holds a second reference to the connection from
// watch() on, so that its state can still be asked afterwards.
class TcpResetWatch
{
public:
    TcpResetWatch() = default;
    ~TcpResetWatch();
    TcpResetWatch(const TcpResetWatch &) = delete;
    TcpResetWatch &operator=(const TcpResetWatch &) = delete;

    // Starts watching a connected socket.
    void watch(qintptr socket);
    // Whether a read would not wait: bytes, the end of the stream or a reset are there. False
    // when not watching.
    [[nodiscard]] bool readable() const;
    // After the stream has ended: true when a reset ended it. False when unknown.
    [[nodiscard]] bool endedByReset() const;
    // Lets go of the connection.
    void release();

private:
    qintptr m_handle = -1;
};

#endif // TCPRESETWATCH_H
