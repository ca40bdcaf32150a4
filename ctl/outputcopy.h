#ifndef OUTPUTCOPY_H
#define OUTPUTCOPY_H

#include <QObject>
#include <QString>

#include <memory>

class OutputWriter;
class QIODevice;

// A file's bytes written to the tool's output a chunk at a time, each read only once the one
// before it has reached the descriptor: however large the file, one chunk of it is in memory,
// and the event loop runs between chunks, so a reader that is slow or stops holds up nothing
// else. Every read and write is checked; finished() comes once the last byte reached the
// descriptor, a read or write failed, or abort() gave up.
class OutputCopy : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 chunkBytes = 64 * 1024;

    // `source` is open for reading; the copy owns it and closes it when it ends.
    OutputCopy(std::unique_ptr<QIODevice> source, OutputWriter *out, QObject *parent = nullptr);
    ~OutputCopy() override;

    // Writes the first chunk now, the rest as the descriptor takes them.
    void start();
    // Stops at once, before the next chunk, and closes the source; no finished() follows.
    void abort();

    bool isRunning() const { return m_running; }
    bool succeeded() const { return m_succeeded; }
    // The source's size, and how much of it reached the descriptor (or is on its way there).
    qint64 size() const { return m_size; }
    qint64 bytesWritten() const { return m_written; }
    // For people, once it failed: "stdout: No space left on device", or why the source could
    // not be read.
    QString errorString() const { return m_error; }

signals:
    void finished();

private:
    void writeNext();
    void end(const QString &error);

    std::unique_ptr<QIODevice> m_source;
    OutputWriter *m_out;
    qint64 m_size = 0;
    qint64 m_written = 0;
    // A chunk is queued and the next waits until the writer has drained.
    bool m_waitingForDrain = false;
    bool m_running = false;
    bool m_succeeded = false;
    QString m_error;
};

#endif // OUTPUTCOPY_H
