// Positional reads on POSIX systems: a descriptor of our own, read with pread().
#include "filerangereader.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<FileRangeReader> FileRangeReader::duplicate(int handle)
{
    if (handle < 0)
        return nullptr;
    // The duplicate takes a free descriptor number, closes itself on exec and stays usable after
    // the caller closes its own.
    const int own = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    return std::unique_ptr<FileRangeReader>(new FileRangeReader(own));
}

FileRangeReader::~FileRangeReader()
{
    ::close(int(m_handle));
}

qint64 FileRangeReader::read(char *data, qint64 size, qint64 offset) const
{
    // A signal that interrupts pread() before a byte arrives gives EINTR, and the same range is
    // asked for again. A short count goes back as it is.
    for (;;) {
        const ssize_t got = ::pread(int(m_handle), data, size_t(size), off_t(offset));
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -1;
    }
}
