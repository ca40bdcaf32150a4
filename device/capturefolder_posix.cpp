// The capture's folder on POSIX systems: a directory descriptor and the *at() calls.
#include "capturefolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

bool CaptureFolder::open(QString *why)
{
    close();
    m_handle = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_handle < 0) {
        *why = systemError(errno);
        return false;
    }
    return true;
}

bool CaptureFolder::isOpen() const
{
    return m_handle >= 0;
}

void CaptureFolder::close()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
    m_handle = -1;
}

CaptureFolder::Entry CaptureFolder::entry(const QString &name) const
{
    struct stat info
    {
    };
    if (::fstatat(int(m_handle), QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) !=
        0)
        return Entry::Missing;
    if (S_ISLNK(info.st_mode))
        return Entry::SymbolicLink;
    return S_ISREG(info.st_mode) ? Entry::Regular : Entry::Other;
}

std::unique_ptr<QFile> CaptureFolder::createNew(const QString &name, const QString &permissionsOf,
                                                QString *why, bool *nameTaken)
{
    *nameTaken = false;
    struct stat model
    {
    };
    const bool modelExists = ::fstatat(int(m_handle), QFile::encodeName(permissionsOf).constData(),
                                       &model, AT_SYMLINK_NOFOLLOW) == 0;
    // Exclusive creation also refuses a symlink planted under the name.
    const int fd = ::openat(int(m_handle), QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = systemError(errno);
        *nameTaken = errno == EEXIST;
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // Unbuffered: every write reaches the file at once, so a full disk shows at that write.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        remove(name);
        *why = file->errorString();
        return nullptr;
    }
    if (modelExists)
        ::fchmod(fd, model.st_mode & 07777);
    return file;
}

bool CaptureFolder::sync(QFile &file, QString *why)
{
    // A filesystem may report a full disk only when the data is made to reach it.
    if (::fsync(file.handle()) != 0 && errno != EINVAL) {
        *why = systemError(errno);
        return false;
    }
    return true;
}

bool CaptureFolder::replace(const QString &from, const QString &to, QString *why)
{
    if (::renameat(int(m_handle), QFile::encodeName(from).constData(), int(m_handle),
                   QFile::encodeName(to).constData()) != 0) {
        *why = systemError(errno);
        return false;
    }
    return true;
}

void CaptureFolder::remove(const QString &name)
{
    ::unlinkat(int(m_handle), QFile::encodeName(name).constData(), 0);
}
