#ifndef FILERANGEREADER_H
#define FILERANGEREADER_H

#include <QtGlobal>

#include <memory>

// A handle of its own on a file another part of the program has open, for reading any range
// of it from another thread: its reads neither move nor follow the other handle's position,
// and a file the other side closes cannot turn into another file under it.
class FileRangeReader
{
public:
    // A reader of the file open as `handle` (a C runtime descriptor); nothing where the system
    // offers no positional reads or grants no handle.
    [[nodiscard]] static std::unique_ptr<FileRangeReader> duplicate(int handle);
    ~FileRangeReader();
    FileRangeReader(const FileRangeReader &) = delete;
    FileRangeReader &operator=(const FileRangeReader &) = delete;

    // Up to `size` bytes from `offset` into `data`: the count read, 0 past the file's end, -1
    // on a read error. Safe from any thread, several at once.
    [[nodiscard]] qint64 read(char *data, qint64 size, qint64 offset) const;

private:
    explicit FileRangeReader(qintptr handle) : m_handle(handle) {}
    qintptr m_handle;
};

#endif // FILERANGEREADER_H
