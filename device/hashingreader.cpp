#include "hashingreader.h"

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
    if (m_digest == Digest::Sha256)
        m_hash = std::make_unique<BackgroundSha256>();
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
