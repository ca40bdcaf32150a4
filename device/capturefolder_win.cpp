// The capture's folder on Windows. Files cannot be named relative to an open folder here, so
// the folder is held open without delete sharing: while the capture runs it cannot be renamed
// or moved, and full paths keep naming the same place.
#include "capturefolder.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

QString lastError()
{
    return qt_error_string(int(::GetLastError()));
}

// A full path in the form that is not limited to MAX_PATH characters.
std::wstring longPath(const QString &path)
{
    QString native = QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath()));
    if (native.startsWith(QLatin1String("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QLatin1String("\\\\")))
        native = QStringLiteral("\\\\?\\UNC\\") + native.mid(2);
    else
        native.prepend(QStringLiteral("\\\\?\\"));
    return native.toStdWString();
}

} // namespace

bool CaptureFolder::open(QString *why)
{
    close();
    const HANDLE folder = ::CreateFileW(longPath(m_path).c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        *why = lastError();
        return false;
    }
    m_handle = reinterpret_cast<qintptr>(folder);
    return true;
}

bool CaptureFolder::isOpen() const
{
    return m_handle != -1;
}

void CaptureFolder::close()
{
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

CaptureFolder::Entry CaptureFolder::entry(const QString &name) const
{
    const DWORD attributes = ::GetFileAttributesW(longPath(QDir(m_path).filePath(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Entry::Missing;
    // Symbolic links and junctions.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::SymbolicLink;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return Entry::Other;
    return Entry::Regular;
}

std::unique_ptr<QFile> CaptureFolder::createNew(const QString &name, const QString &permissionsOf,
                                                QString *why, bool *nameTaken)
{
    // The new file inherits the folder's access rules; replace() keeps those of the file it
    // replaces.
    Q_UNUSED(permissionsOf);
    *nameTaken = false;
    const HANDLE handle =
        ::CreateFileW(longPath(QDir(m_path).filePath(name)).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        *nameTaken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        *why = qt_error_string(int(error));
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        remove(name);
        *why = qt_error_string(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // Unbuffered: every write reaches the file at once, so a full disk shows at that write.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::_close(fd);
        remove(name);
        *why = file->errorString();
        return nullptr;
    }
    return file;
}

bool CaptureFolder::sync(QFile &file, QString *why)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || !::FlushFileBuffers(handle)) {
        *why = lastError();
        return false;
    }
    return true;
}

bool CaptureFolder::replace(const QString &from, const QString &to, QString *why)
{
    const std::wstring source = longPath(QDir(m_path).filePath(from));
    const std::wstring target = longPath(QDir(m_path).filePath(to));
    // ReplaceFileW keeps the replaced file's attributes and access rules; a target that does
    // not exist (any more) is a plain move, written through to the disk.
    if (entry(to) != Entry::Missing &&
        ::ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr))
        return true;
    if (entry(to) == Entry::Missing &&
        ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *why = lastError();
    return false;
}

void CaptureFolder::remove(const QString &name)
{
    ::DeleteFileW(longPath(QDir(m_path).filePath(name)).c_str());
}
