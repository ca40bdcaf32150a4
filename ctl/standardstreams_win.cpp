// The standard streams on Windows: C runtime descriptors over the process's standard handles.
#include "standardstreams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool isOpen(HANDLE handle)
{
    // The C runtime marks a standard stream the process was started without with -2.
    return handle != INVALID_HANDLE_VALUE && handle != reinterpret_cast<HANDLE>(-2) &&
           handle != nullptr;
}

} // namespace

bool StandardStreams::reopenIfClosed(int fd)
{
    if (isOpen(handleOf(fd)))
        return false;
    const int opened = ::_open("NUL", _O_RDWR | _O_BINARY);
    if (opened >= 0 && opened != fd) {
        ::_dup2(opened, fd);
        ::_close(opened);
    }
    return true;
}

void StandardStreams::keepRunningWhenReaderLeaves()
{
    // Windows has no signal for it: the write fails, and says so.
}

bool StandardStreams::isTerminal(int fd)
{
    // _isatty() also says yes for NUL and other character devices; a console has a mode.
    DWORD mode = 0;
    return isOpen(handleOf(fd)) && ::GetConsoleMode(handleOf(fd), &mode) != 0;
}

bool StandardStreams::enableCursorControl(int fd)
{
    const HANDLE handle = handleOf(fd);
    DWORD mode = 0;
    if (!isOpen(handle) || !::GetConsoleMode(handle, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

QSize StandardStreams::terminalSize(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!isOpen(handleOf(fd)) || !::GetConsoleScreenBufferInfo(handleOf(fd), &info))
        return {};
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0)
        return {};
    return {columns, rows};
}

int StandardStreams::duplicate(int fd, QString *why)
{
    HANDLE copy = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!isOpen(handleOf(fd)) || !::DuplicateHandle(process, handleOf(fd), process, &copy, 0, FALSE,
                                                    DUPLICATE_SAME_ACCESS)) {
        *why = qt_error_string(int(::GetLastError()));
        return -1;
    }
    const int copyFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (copyFd < 0) {
        ::CloseHandle(copy);
        *why = qt_error_string(ERROR_TOO_MANY_OPEN_FILES);
    }
    return copyFd;
}
