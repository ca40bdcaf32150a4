#include "hashingreader.h"

#include <QFileDevice>

HashingReader::HashingReader(QIODevice *source, Digest digest, QObject *parent)
    : QIODevice(parent), m_source(source), m_digest(digest)
{
}

bool HashingReader::open(OpenMode mode)
{
    if ((mode & (WriteOnly | Append | Truncate)) || !m_source || !m_source->isReadable()) {
        setErrorString(tr("The source cannot be read"));
        return false;
    }
    m_start = m_source->isSequential() ? 0 : m_source->pos();
    m_count = 0;
    m_hash.reset();
    m_sentRange.reset();
    if (m_digest == Digest::Sha256) {
        m_hash = std::make_unique<BackgroundSha256>();
        // Without a handle of its own the hash cannot follow bytes sent from the file, and
        // they then go out the plain way.
        if (const auto *file = qobject_cast<const QFileDevice *>(m_source);
            file && !file->isSequential())
            m_sentRange = FileRangeReader::duplicate(file->handle());
    }
    return QIODevice::open(ReadOnly | Unbuffered);
}

bool HashingReader::isSequential() const
{
    return m_source->isSequential();
}

qint64 HashingReader::size() const
{
    return m_source->isSequential() ? 0 : qMax<qint64>(0, m_source->size() - m_start);
}

qint64 HashingReader::readData(char *data, qint64 maxSize)
{
    const qint64 got = m_source->read(data, maxSize);
    if (got < 0) {
        setErrorString(m_source->errorString());
        return -1;
    }
    if (m_hash)
        m_hash->addData(data, got);
    m_count += got;
    return got;
}

qint64 HashingReader::writeData(const char *, qint64)
{
    return -1;
}

int HashingReader::zeroCopyHandle() const
{
    const auto *file = qobject_cast<const QFileDevice *>(m_source);
    if (!file || !isOpen() || file->isSequential() || (m_hash && !m_sentRange))
        return -1;
    return file->handle();
}

qint64 HashingReader::zeroCopyOffset() const
{
    return m_source->pos();
}

bool HashingReader::zeroCopySent(qint64 count)
{
    const qint64 offset = m_source->pos();
    // A hash that could not read what went out before has no digest to give: stop here.
    if (m_hash && (!m_sentRange || m_hash->failed()))
        return false;
    if (!m_source->seek(offset + count))
        return false;
    // The hash follows the bytes that went out, from the same place of the file.
    if (m_hash)
        m_hash->addFileRange(m_sentRange.get(), offset, count);
    m_count += count;
    return true;
}
