// Opening and identifying a firmware image on POSIX systems.
#include "firmwareimage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<QFile> FirmwareImage::openRegular(const QString &path, Problem *problem,
                                                  QString *systemError, bool *outOfResources)
{
    const auto refuse = [&](Problem why, const QString &words = QString()) {
        *problem = why;
        if (systemError)
            *systemError = words;
        return std::unique_ptr<QFile>();
    };

    auto file = std::make_unique<QFile>(path);
    // O_NONBLOCK lets a FIFO open at once, so its type can be seen and refused.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved before anything else runs, since later calls, such as those that build the
        // message, may overwrite errno.
        const int cause = errno;
        // EMFILE is the process's limit on descriptors and ENFILE the system's; like ENOMEM, they
        // say nothing about the file itself.
        if (outOfResources)
            *outOfResources = cause == EMFILE || cause == ENFILE || cause == ENOMEM;
        return refuse(cause == ENOENT ? Problem::Missing : Problem::Unreadable,
                      QString::fromLocal8Bit(std::strerror(cause)));
    }
    struct stat info = {};
    // The descriptor is judged, not the path, so a rename in between cannot change which file is
    // meant. No QFile owns the descriptor yet, so a refusal has to close it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(Problem::NotRegular);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Once this succeeds, AutoCloseHandle makes the QFile close the descriptor; after a failure it
    // is still ours to close.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(Problem::Unreadable, file->errorString());
    }
    return file;
}

std::optional<FirmwareImage::Identity> FirmwareImage::identityOf(const QFile &file)
{
    struct stat info = {};
    if (file.handle() < 0 || ::fstat(file.handle(), &info) != 0)
        return std::nullopt;
    constexpr qint64 nsPerSecond = 1000000000;
    Identity identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = qint64(info.st_size);
    // Seconds and the remainder join in one count: 2 s and 5 ns give 2000000005, so two writes
    // within one second can still be told apart.
    identity.modifiedNs = qint64(info.st_mtim.tv_sec) * nsPerSecond + info.st_mtim.tv_nsec;
    identity.changedNs = qint64(info.st_ctim.tv_sec) * nsPerSecond + info.st_ctim.tv_nsec;
    return identity;
}
