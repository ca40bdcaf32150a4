#include "firmwareimage.h"

#include "device/sha256.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::unique_ptr<QFile> FirmwareImage::open(const QString &path, Problem *problem,
                                           QString *systemError, Emptiness empty,
                                           bool *outOfResources)
{
    if (outOfResources)
        *outOfResources = false;
    const auto refuse = [&](Problem why, const QString &words = QString()) {
        *problem = why;
        if (systemError)
            *systemError = words;
        return std::unique_ptr<QFile>();
    };

    auto file = std::make_unique<QFile>(path);
#ifdef Q_OS_UNIX
    // O_NONBLOCK lets a FIFO open at once, so its type can be seen and refused.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (outOfResources)
            *outOfResources = cause == EMFILE || cause == ENFILE || cause == ENOMEM;
        return refuse(cause == ENOENT ? Problem::Missing : Problem::Unreadable,
                      QString::fromLocal8Bit(std::strerror(cause)));
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(Problem::NotRegular);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(Problem::Unreadable, file->errorString());
    }
#else
    const QFileInfo info(path);
    if (!info.exists())
        return refuse(Problem::Missing, QFile::tr("No such file or directory"));
    if (!info.isFile())
        return refuse(Problem::NotRegular);
    if (!file->open(QIODevice::ReadOnly))
        return refuse(Problem::Unreadable, file->errorString());
#endif
    if (empty == Emptiness::Refuse && file->size() <= 0)
        return refuse(Problem::Empty);
    *problem = Problem::None;
    if (systemError)
        systemError->clear();
    return file;
}

bool FirmwareImage::Identity::operator==(const Identity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

std::optional<FirmwareImage::Identity> FirmwareImage::identityOf(const QFile &file)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (file.handle() < 0 || ::fstat(file.handle(), &info) != 0)
        return std::nullopt;
    constexpr qint64 nsPerSecond = 1000000000;
    Identity identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = qint64(info.st_size);
    identity.modifiedNs = qint64(info.st_mtim.tv_sec) * nsPerSecond + info.st_mtim.tv_nsec;
    identity.changedNs = qint64(info.st_ctim.tv_sec) * nsPerSecond + info.st_ctim.tv_nsec;
    return identity;
#else
    Q_UNUSED(file);
    return std::nullopt;
#endif
}

std::optional<FirmwareImage::Measure> FirmwareImage::measure(QIODevice &image, QString *error)
{
    Sha256 hash;
    Measure measured;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = image.read(chunk.data(), chunk.size());
        if (got < 0) {
            if (error)
                *error = image.errorString();
            return std::nullopt;
        }
        if (got == 0)
            break;
        hash.addData(chunk.constData(), got);
        measured.size += got;
    }
    measured.sha256 = hash.result();
    return measured;
}
