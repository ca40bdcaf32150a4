#include "hashingreader.h"

HashingReader::HashingReader(QIODevice *source, QObject *parent)
    : QIODevice(parent), source(source), hash(std::make_unique<BackgroundSha256>())
{
}

bool HashingReader::open(OpenMode mode)
{
    if ((mode & (WriteOnly | Append | Truncate)) || !source || !source->isReadable()) {
        setErrorString(tr("The source cannot be read"));
        return false;
    }
    start = source->isSequential() ? 0 : source->pos();
    count = 0;
    hash = std::make_unique<BackgroundSha256>();
    return QIODevice::open(ReadOnly | Unbuffered);
}

bool HashingReader::isSequential() const
{
    return source->isSequential();
}

qint64 HashingReader::size() const
{
    return source->isSequential() ? 0 : qMax<qint64>(0, source->size() - start);
}

qint64 HashingReader::readData(char *data, qint64 maxSize)
{
    const qint64 got = source->read(data, maxSize);
    if (got < 0) {
        setErrorString(source->errorString());
        return -1;
    }
    hash->addData(data, got);
    count += got;
    return got;
}

qint64 HashingReader::writeData(const char *, qint64)
{
    return -1;
}
