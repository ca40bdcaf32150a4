#ifndef PIPESOURCE_H
#define PIPESOURCE_H

#include <QByteArray>
#include <QIODevice>

#include <cstring>

// A pipe-like source for uploads: bytes become readable as they are pushed, and the end is
// announced with readChannelFinished(), as a process or a socket would. Opened by its user.
class PipeSource : public QIODevice
{
public:
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return m_pending.size() + QIODevice::bytesAvailable();
    }
    void push(const QByteArray &bytes)
    {
        m_pending += bytes;
        emit readyRead();
    }
    void finish() { emit readChannelFinished(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_pending.size());
        std::memcpy(data, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_pending;
};

#endif // PIPESOURCE_H
