#ifndef OUTPUTWRITER_H
#define OUTPUTWRITER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class OutputChannel;

// The tool's output on one descriptor (stdout), written without ever blocking the event loop:
// text is queued and written as the descriptor takes it, so a reader that stops reading
// freezes no device and delays no signal. Progress may be dropped while the queue is full;
// results never are. Every write and the final close are checked: once one fails, what is
// still queued and everything after it counts as lost, and hasFailed() says so.
class OutputWriter : public QObject
{
    Q_OBJECT

public:
    enum class Kind { Progress, Result };

    // Progress is dropped while this much is waiting to be written.
    static constexpr qsizetype progressQueueLimit = 256 * 1024;

    // Takes fd over for writes that never wait, until finish() (or destruction, which leaves it
    // open).
    explicit OutputWriter(int fd, QObject *parent = nullptr);
    ~OutputWriter() override;

    int fd() const { return m_fd; }

    // Queues text and writes what the descriptor takes now. False when progress was dropped
    // or the output has already failed.
    bool write(const QByteArray &bytes, Kind kind);
    // Counts the output as failed from the start, e.g. when the descriptor was closed.
    void failWith(const QString &why);

    bool isDrained() const { return m_queue.isEmpty(); }
    bool hasFailed() const { return m_failed; }
    QString errorString() const { return m_error; }
    // Results that did not reach the descriptor (failed, or still queued at finish()).
    int lostResults() const { return m_lostResults; }

    // Gives up on what is still queued (counted as lost), puts the descriptor's flags back and
    // closes it, checking the close. False when any output was lost.
    [[nodiscard]] bool finish();

signals:
    // The queue has been written out (or the output failed).
    void drained();

private:
    struct Chunk
    {
        QByteArray bytes;
        qsizetype offset = 0;
        Kind kind = Kind::Progress;
    };

    void flush();

    int m_fd;
    OutputChannel *m_channel = nullptr;
    // The channel took nothing at the last offer and will say when to offer again.
    bool m_waiting = false;
    QList<Chunk> m_queue;
    qsizetype m_queuedBytes = 0;
    bool m_failed = false;
    bool m_finished = false;
    QString m_error;
    int m_lostResults = 0;
};

#endif // OUTPUTWRITER_H
