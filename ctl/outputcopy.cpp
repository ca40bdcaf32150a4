#include "outputcopy.h"

#include "ctl/outputwriter.h"

#include <QIODevice>
#include <QTimer>

OutputCopy::OutputCopy(std::unique_ptr<QIODevice> source, OutputWriter *out, QObject *parent)
    : QObject(parent), m_source(std::move(source)), m_out(out), m_size(m_source->size())
{
    connect(m_out, &OutputWriter::drained, this, [this] {
        if (!m_waitingForDrain)
            return;
        m_waitingForDrain = false;
        writeNext();
    });
}

OutputCopy::~OutputCopy() = default;

void OutputCopy::start()
{
    if (m_running || !m_source)
        return;
    m_running = true;
    writeNext();
}

void OutputCopy::writeNext()
{
    if (!m_running)
        return;
    if (m_out->hasFailed()) {
        end(QStringLiteral("stdout: %1").arg(m_out->errorString()));
        return;
    }
    QByteArray chunk(chunkBytes, Qt::Uninitialized);
    const qint64 n = m_source->read(chunk.data(), chunk.size());
    if (n < 0) {
        end(m_source->errorString());
        return;
    }
    if (n == 0) {
        end(QString());
        return;
    }
    chunk.truncate(n);
    if (!m_out->write(chunk, OutputWriter::Kind::Result)) {
        end(QStringLiteral("stdout: %1").arg(m_out->errorString()));
        return;
    }
    m_written += n;
    // The next chunk once this one is out; from the event loop even when it went at once, so
    // that a fast reader of a large file does not hold up everything else either.
    if (m_out->isDrained())
        QTimer::singleShot(0, this, &OutputCopy::writeNext);
    else
        m_waitingForDrain = true;
}

void OutputCopy::end(const QString &error)
{
    m_running = false;
    m_waitingForDrain = false;
    m_succeeded = error.isEmpty();
    m_error = error;
    m_source.reset();
    emit finished();
}

void OutputCopy::abort()
{
    m_running = false;
    m_waitingForDrain = false;
    m_source.reset();
}
