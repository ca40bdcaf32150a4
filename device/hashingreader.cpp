#include "hashingreader.h"

#include <QFileDevice>

namespace {

// Bytes sent straight from the file are read back for the hash in pieces this big: the pieces
// and the spare buffers the hashing threads keep are memory held per upload, and hundreds of
// uploads may run at once.
constexpr qint64 hashPiece = 64 * 1024;

} // namespace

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

int HashingReader::zeroCopyHandle() const
{
    const auto *file = qobject_cast<const QFileDevice *>(m_source);
    return file && isOpen() && !file->isSequential() ? file->handle() : -1;
}

qint64 HashingReader::zeroCopyOffset() const
{
    return m_source->pos();
}

bool HashingReader::zeroCopySent(qint64 count)
{
    if (!m_hash) {
        if (!m_source->seek(m_source->pos() + count))
            return false;
        m_count += count;
        return true;
    }
    // The hash follows the bytes that went out: read back from the same place of the file.
    for (qint64 left = count; left > 0;) {
        const qint64 piece = qMin(left, hashPiece);
        m_hashBuffer.resize(piece);
        if (m_source->read(m_hashBuffer.data(), piece) != piece)
            return false;
        // Queued as it is, not copied again; another buffer comes back to read into.
        m_hash->addBuffer(m_hashBuffer);
        m_count += piece;
        left -= piece;
    }
    return true;
}
