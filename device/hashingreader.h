#ifndef HASHINGREADER_H
#define HASHINGREADER_H

#include "device/backgroundsha256.h"
#include "device/filerangereader.h"
#include "net/zerocopysource.h"

#include <QByteArray>

#include <QIODevice>

#include <memory>

// Reads another device from its current position and counts every byte as it is handed out;
// asked to, it also hashes them, so an upload knows the digest of exactly the bytes it sent
// without reading the file twice. The hashing runs beside the reading (BackgroundSha256). The
// source must stay alive while this reads it; it is neither opened nor closed here. Opened
// unbuffered, so nothing is read ahead of what the reader asked for. A file source may also be
// sent straight from the file (ZeroCopySource): the bytes are counted alike, and hashed from the
// same range of the file after they went out, which the file's identity checks hold to; the
// range is read through a handle of the hash's own, never copied here.
class HashingReader : public QIODevice, public ZeroCopySource
{
    Q_OBJECT

public:
    enum class Digest { None, Sha256 };

    explicit HashingReader(QIODevice *source, Digest digest = Digest::Sha256,
                           QObject *parent = nullptr);

    // Opens for reading only; the source must already be open for reading.
    bool open(OpenMode mode) override;
    bool isSequential() const override;
    // The bytes from the source's position at open() to its end, as the source says now.
    qint64 size() const override;

    // Bytes handed out so far and their SHA-256 (empty when no digest was asked for).
    qint64 bytesRead() const { return m_count; }
    [[nodiscard]] QByteArray sha256() const { return m_hash ? m_hash->result() : QByteArray(); }

    [[nodiscard]] int zeroCopyHandle() const override;
    [[nodiscard]] qint64 zeroCopyOffset() const override;
    [[nodiscard]] bool zeroCopySent(qint64 count) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QIODevice *m_source;
    qint64 m_start = 0;
    qint64 m_count = 0;
    Digest m_digest;
    // The file again, for the hash to read what was sent from it; declared before the hash,
    // which reads it until the hash is gone.
    std::unique_ptr<FileRangeReader> m_sentRange;
    std::unique_ptr<BackgroundSha256> m_hash; // only when a digest is asked for
};

#endif // HASHINGREADER_H
