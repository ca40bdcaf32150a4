// Positional reads on Windows: a second file object on the same file (ReOpenFile), so that the
// offsets given to ReadFile move no pointer the first handle reads from.
#include "filerangereader.h"

#include <io.h>
#include <windows.h>

#include <limits>

std::unique_ptr<FileRangeReader> FileRangeReader::duplicate(int handle)
{
    if (handle < 0)
        return nullptr;
    const auto original = reinterpret_cast<HANDLE>(::_get_osfhandle(handle));
    if (original == INVALID_HANDLE_VALUE)
        return nullptr;
    const HANDLE own = ::ReOpenFile(original, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::unique_ptr<FileRangeReader>(new FileRangeReader(reinterpret_cast<qintptr>(own)));
}

FileRangeReader::~FileRangeReader()
{
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

qint64 FileRangeReader::read(char *data, qint64 size, qint64 offset) const
{
    OVERLAPPED at = {};
    at.Offset = DWORD(quint64(offset) & 0xffffffffU);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    const auto wanted = DWORD(qMin<qint64>(size, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (::ReadFile(reinterpret_cast<HANDLE>(m_handle), data, wanted, &got, &at))
        return qint64(got);
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}
