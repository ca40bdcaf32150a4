#ifndef OUTPUTCHANNEL_H
#define OUTPUTCHANNEL_H

#include <QObject>
#include <QString>

#include <memory>

// One descriptor (stdout, stderr) written without ever waiting for it: a reader that stops
// reading must freeze neither the event loop nor anything it serves. The caller offers the
// bytes at the head of its output; write() says how many of them have been written, and when
// none could be yet, writable() comes once it is worth offering them again. Bytes offered and
// not yet written are offered again, unchanged, until they are.
class OutputChannel : public QObject
{
    Q_OBJECT

public:
    // Takes over fd until close() (or destruction, which leaves it open), setting it up for
    // writes that never wait.
    explicit OutputChannel(int fd, QObject *parent = nullptr);
    ~OutputChannel() override;

    // Bytes written, 0 when none could be now, -1 when the descriptor failed (errorString()).
    qint64 write(const char *data, qint64 size);
    QString errorString() const;
    // Gives up on what has not been written, puts the descriptor back as it was found and
    // closes it; false when the close failed (a file system may report a failed write only
    // then).
    [[nodiscard]] bool close();

signals:
    void writable();

private:
    struct Platform;
    std::unique_ptr<Platform> m_platform;
};

#endif // OUTPUTCHANNEL_H
