// Opening and identifying a firmware image on Windows.
#include "firmwareimage.h"

#include <QFileInfo>

#include <io.h>
#include <windows.h>

namespace {

// Gives the system handle behind the file's C runtime descriptor, or INVALID_HANDLE_VALUE when
// there is no descriptor, so callers have one value to test. The QFile keeps ownership, and the
// handle must not be closed here.
HANDLE nativeHandle(const QFile &file)
{
    return file.handle() < 0 ? INVALID_HANDLE_VALUE
                             : reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
}

// FILETIME counts 100 ns steps.
qint64 nanoseconds(LARGE_INTEGER time)
{
    return qint64(time.QuadPart) * 100;
}

} // namespace

std::unique_ptr<QFile> FirmwareImage::openRegular(const QString &path, Problem *problem,
                                                  QString *systemError, bool *outOfResources)
{
    const auto refuse = [&](Problem why, const QString &words = QString()) {
        *problem = why;
        if (systemError)
            *systemError = words;
        return std::unique_ptr<QFile>();
    };

    // Opening a named pipe or a device waits for nothing on Windows; its type is judged on the
    // handle below.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        // Read at once, because the QFileInfo queries below make system calls that can replace it.
        const DWORD cause = ::GetLastError();
        const QFileInfo info(path);
        // A directory fails to open and ends up here, not at the handle check below. The path is
        // looked at only to pick the reason for a refusal, never to accept a file.
        if (info.exists() && !info.isFile())
            return refuse(Problem::NotRegular);
        if (outOfResources)
            *outOfResources =
                cause == ERROR_TOO_MANY_OPEN_FILES || cause == ERROR_NOT_ENOUGH_MEMORY;
        return refuse(info.exists() ? Problem::Unreadable : Problem::Missing, file->errorString());
    }
    const HANDLE handle = nativeHandle(*file);
    BY_HANDLE_FILE_INFORMATION info = {};
    // The order matters: the handle must be valid before its type is asked, and a pipe or console
    // is turned away before file information is requested. On refusal `file` goes out of scope and
    // closes the handle.
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(Problem::NotRegular);
    return file;
}

std::optional<FirmwareImage::Identity> FirmwareImage::identityOf(const QFile &file)
{
    const HANDLE handle = nativeHandle(file);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info = {};
    FILE_BASIC_INFO times = {};
    // Two queries are needed, as only FILE_BASIC_INFO carries a change time. If either fails there
    // is no identity at all, rather than one with zeros that might equal another.
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
        return std::nullopt;
    Identity identity;
    identity.device = info.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    identity.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.modifiedNs = nanoseconds(times.LastWriteTime);
    // ChangeTime moves with every change to the file, its contents or its attributes.
    identity.changedNs = nanoseconds(times.ChangeTime);
    return identity;
}
