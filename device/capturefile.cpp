#include "capturefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifndef Q_OS_UNIX
#include <filesystem>
#include <system_error>
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#else
std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdWString());
}
#endif

} // namespace

CaptureFile::CaptureFile(const QString &targetPath, QObject *parent)
    : QIODevice(parent), m_target(targetPath)
{
}

CaptureFile::~CaptureFile()
{
    if (!m_committed)
        discard();
}

void CaptureFile::setLimit(qint64 bytes, LimitPolicy limitPolicy)
{
    m_byteLimit = bytes;
    m_policy = limitPolicy;
}

qint64 CaptureFile::limit() const
{
    return m_byteLimit;
}

CaptureFile::LimitPolicy CaptureFile::limitPolicy() const
{
    return m_policy;
}

QString CaptureFile::targetPath() const
{
    return m_target;
}

QString CaptureFile::temporaryPath() const
{
    return m_file ? m_temporary : QString();
}

bool CaptureFile::checkTarget()
{
    // Looks at the name itself, not at what a symlink points to.
#ifdef Q_OS_UNIX
    if (m_dirFd >= 0) {
        struct stat info
        {
        };
        const QByteArray name = QFile::encodeName(QFileInfo(m_target).fileName());
        if (::fstatat(m_dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (S_ISLNK(info.st_mode)) {
            setErrorString(tr("'%1' is a symbolic link; captures are not written through links.")
                               .arg(m_target));
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            setErrorString(tr("'%1' exists and is not a regular file.").arg(m_target));
            return false;
        }
        return true;
    }
#endif
    const QFileInfo info(m_target);
    if (info.isSymLink()) {
        setErrorString(
            tr("'%1' is a symbolic link; captures are not written through links.").arg(m_target));
        return false;
    }
    if (info.exists() && !info.isFile()) {
        setErrorString(tr("'%1' exists and is not a regular file.").arg(m_target));
        return false;
    }
    return true;
}

bool CaptureFile::open(OpenMode mode)
{
    if (isOpen() || m_file || m_committed) {
        setErrorString(tr("A capture file is opened once."));
        return false;
    }
    m_failed = false;
    if ((mode & ReadOnly) || !(mode & WriteOnly)) {
        fail(tr("A capture file is write-only."));
        return false;
    }
    if (m_target.isEmpty()) {
        fail(tr("No file name given."));
        return false;
    }
    if (!checkTarget()) {
        m_failed = true;
        return false;
    }

    QString why;
    if (!createTemporary(&why)) {
        removeTemporary();
        fail(tr("Can't create a temporary file beside '%1': %2").arg(m_target, why));
        return false;
    }

    m_received = 0;
    m_stored = 0;
    return QIODevice::open(WriteOnly | Unbuffered);
}

bool CaptureFile::createTemporary(QString *why)
{
    const QFileInfo info(m_target);
#ifdef Q_OS_UNIX
    m_dirFd = ::open(QFile::encodeName(info.absolutePath()).constData(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        *why = systemError(errno);
        return false;
    }
    // The target is judged again through the folder now held.
    if (!checkTarget()) {
        *why = errorString();
        return false;
    }
    struct stat targetInfo
    {
    };
    const bool targetExists = ::fstatat(m_dirFd, QFile::encodeName(info.fileName()).constData(),
                                        &targetInfo, AT_SYMLINK_NOFOLLOW) == 0;
#endif
    // A fresh name that must not exist yet: creating it exclusively also refuses a symlink
    // planted under that name.
    for (int attempt = 0; attempt < 16 && !m_file; ++attempt) {
        const QString name =
            QStringLiteral("%1.part-%2")
                .arg(info.fileName(), QString::number(QRandomGenerator::global()->generate(), 16));
#ifdef Q_OS_UNIX
        const int fd = ::openat(m_dirFd, QFile::encodeName(name).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            *why = systemError(errno);
            if (errno == EEXIST)
                continue;
            return false;
        }
        auto candidate = std::make_unique<QFile>();
        // Unbuffered: every write reaches the file at once, so a full disk shows at that write.
        if (!candidate->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                             QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlinkat(m_dirFd, QFile::encodeName(name).constData(), 0);
            *why = candidate->errorString();
            return false;
        }
        if (targetExists)
            ::fchmod(fd, targetInfo.st_mode & 07777);
        m_temporary = info.absoluteDir().filePath(name);
        m_file = std::move(candidate);
#else
        auto candidate = std::make_unique<QFile>(info.absoluteDir().filePath(name));
        if (candidate->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            temporary = candidate->fileName();
            file = std::move(candidate);
            if (info.exists())
                file->setPermissions(info.permissions());
            break;
        }
        *why = candidate->errorString();
        if (candidate->error() != QFileDevice::OpenError ||
            !QFileInfo::exists(candidate->fileName()))
            return false;
#endif
    }
    return m_file != nullptr;
}

bool CaptureFile::renameOverTarget(QString *why)
{
#ifdef Q_OS_UNIX
    const QByteArray from = QFile::encodeName(QFileInfo(m_temporary).fileName());
    const QByteArray to = QFile::encodeName(QFileInfo(m_target).fileName());
    if (::renameat(m_dirFd, from.constData(), m_dirFd, to.constData()) != 0) {
        *why = systemError(errno);
        return false;
    }
#else
    std::error_code error;
    std::filesystem::rename(nativePath(temporary), nativePath(target), error);
    if (error) {
        *why = QString::fromStdString(error.message());
        return false;
    }
#endif
    return true;
}

void CaptureFile::removeTemporary()
{
    if (m_file) {
        m_file->close();
#ifdef Q_OS_UNIX
        ::unlinkat(m_dirFd, QFile::encodeName(QFileInfo(m_temporary).fileName()).constData(), 0);
#else
        QFile::remove(temporary);
#endif
        m_file.reset();
    }
#ifdef Q_OS_UNIX
    if (m_dirFd >= 0)
        ::close(m_dirFd);
    m_dirFd = -1;
#endif
}

bool CaptureFile::isSequential() const
{
    return true;
}

qint64 CaptureFile::readData(char *, qint64)
{
    return -1;
}

qint64 CaptureFile::writeData(const char *data, qint64 size)
{
    if (m_failed || !m_file)
        return -1;
    m_received += size;

    if (m_policy == LimitPolicy::Drop && m_received > DeviceRules::frameAnswerLimit) {
        fail(tr("More than %1 bytes arrived for '%2'.")
                 .arg(DeviceRules::frameAnswerLimit)
                 .arg(m_target));
        return -1;
    }
    qint64 toStore = size;
    if (m_byteLimit >= 0 && m_stored + size > m_byteLimit) {
        if (m_policy == LimitPolicy::Fail) {
            fail(tr("More than %1 bytes arrived for '%2'.").arg(m_byteLimit).arg(m_target));
            return -1;
        }
        toStore = m_byteLimit - m_stored;
    }
    if (toStore > 0) {
        const qint64 written = m_file->write(data, toStore);
        if (written != toStore) {
            fail(tr("Can't write '%1': %2").arg(m_temporary, m_file->errorString()));
            return -1;
        }
        m_stored += written;
    }
    return size;
}

void CaptureFile::fail(const QString &why)
{
    if (m_failed)
        return;
    m_failed = true;
    setErrorString(why);
}

bool CaptureFile::commit()
{
    if (m_committed)
        return true;
    // Without a file, the reason it was never opened (or was discarded) stands.
    if (!m_file) {
        if (!m_failed)
            fail(tr("Nothing to commit for '%1': it was never opened or was discarded.")
                     .arg(m_target));
        return false;
    }

    if (!m_failed && !m_file->flush())
        fail(tr("Can't write '%1': %2").arg(m_temporary, m_file->errorString()));
#ifdef Q_OS_UNIX
    // A filesystem may report a full disk only when the data is made to reach it.
    if (!m_failed && ::fsync(m_file->handle()) != 0 && errno != EINVAL)
        fail(tr("Can't write '%1' to the disk: %2").arg(m_temporary, systemError(errno)));
#endif
    if (!m_failed) {
        m_file->close();
        if (m_file->error() != QFileDevice::NoError)
            fail(tr("Can't write '%1': %2").arg(m_temporary, m_file->errorString()));
    }
    // The target may have changed since open(); renaming replaces a link rather than writing
    // through it, but a name that is no longer a regular file is left alone.
    if (!m_failed && !checkTarget())
        m_failed = true;
    QString why;
    if (!m_failed && !renameOverTarget(&why))
        fail(tr("Can't rename '%1' to '%2': %3").arg(m_temporary, m_target, why));
    if (m_failed) {
        discard();
        return false;
    }
    m_file.reset();
    removeTemporary();
    m_committed = true;
    QIODevice::close();
    return true;
}

void CaptureFile::discard()
{
    removeTemporary();
    if (isOpen())
        QIODevice::close();
}

bool CaptureFile::hasFailed() const
{
    return m_failed;
}

qint64 CaptureFile::bytesReceived() const
{
    return m_received;
}

qint64 CaptureFile::bytesStored() const
{
    return m_stored;
}
