#ifndef HASHINGREADER_H
#define HASHINGREADER_H

#include "device/backgroundsha256.h"

#include <QIODevice>

#include <memory>

// Reads another device from its current position and hashes every byte as it is handed out, so
// an upload knows the digest of exactly the bytes it sent without reading the file twice. The
// hashing runs beside the reading, on a thread of its own. The
// source must stay alive while this reads it; it is neither opened nor closed here. Opened
// unbuffered, so nothing is read ahead of what the reader asked for.
class HashingReader : public QIODevice
{
    Q_OBJECT

public:
    explicit HashingReader(QIODevice *source, QObject *parent = nullptr);

    // Opens for reading only; the source must already be open for reading.
    bool open(OpenMode mode) override;
    bool isSequential() const override;
    // The bytes from the source's position at open() to its end, as the source says now.
    qint64 size() const override;

    // Bytes handed out so far and their SHA-256.
    qint64 bytesRead() const { return m_count; }
    [[nodiscard]] QByteArray sha256() const { return m_hash->result(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QIODevice *m_source;
    qint64 m_start = 0;
    qint64 m_count = 0;
    std::unique_ptr<BackgroundSha256> m_hash;
};

#endif // HASHINGREADER_H
