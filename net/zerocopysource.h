#ifndef ZEROCOPYSOURCE_H
#define ZEROCOPYSOURCE_H

#include <QtGlobal>

// What an upload's source offers besides reading: the open file its next bytes come from, so
// that the data connection can hand them to the socket straight from the file, without copying
// them through this process (ZeroCopySend). The source is told which bytes went out that way
// and moves on past them as if they had been read.
class ZeroCopySource
{
public:
    virtual ~ZeroCopySource() = default;

    // The file's descriptor, or -1 when the bytes cannot be sent from a file.
    [[nodiscard]] virtual int zeroCopyHandle() const = 0;
    // Where in that file the next byte of the upload stands.
    [[nodiscard]] virtual qint64 zeroCopyOffset() const = 0;
    // The next `count` bytes left through the socket straight from the file; false when the
    // source could not take them as read.
    [[nodiscard]] virtual bool zeroCopySent(qint64 count) = 0;

protected:
    ZeroCopySource() = default;
    ZeroCopySource(const ZeroCopySource &) = default;
    ZeroCopySource &operator=(const ZeroCopySource &) = default;
};

#endif // ZEROCOPYSOURCE_H
