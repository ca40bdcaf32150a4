#include "capturefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

namespace {

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

CaptureFile::CaptureFile(const QString &targetPath, QObject *parent)
    : QIODevice(parent), target(targetPath)
{
}

CaptureFile::~CaptureFile()
{
    if (!committed)
        discard();
}

void CaptureFile::setLimit(qint64 bytes, LimitPolicy limitPolicy)
{
    byteLimit = bytes;
    policy = limitPolicy;
}

qint64 CaptureFile::limit() const
{
    return byteLimit;
}

CaptureFile::LimitPolicy CaptureFile::limitPolicy() const
{
    return policy;
}

QString CaptureFile::targetPath() const
{
    return target;
}

QString CaptureFile::temporaryPath() const
{
    return file ? file->fileName() : QString();
}

bool CaptureFile::checkTarget()
{
    // Looks at the name itself, not at what a symlink points to.
    const QFileInfo info(target);
    if (info.isSymLink()) {
        setErrorString(
            tr("'%1' is a symbolic link; captures are not written through links.").arg(target));
        return false;
    }
    if (info.exists() && !info.isFile()) {
        setErrorString(tr("'%1' exists and is not a regular file.").arg(target));
        return false;
    }
    return true;
}

bool CaptureFile::open(OpenMode mode)
{
    if (isOpen() || file || committed) {
        setErrorString(tr("A capture file is opened once."));
        return false;
    }
    if ((mode & ReadOnly) || !(mode & WriteOnly)) {
        setErrorString(tr("A capture file is write-only."));
        return false;
    }
    if (target.isEmpty()) {
        setErrorString(tr("No file name given."));
        return false;
    }
    if (!checkTarget())
        return false;

    // A fresh name that must not exist yet: creating it exclusively also refuses a symlink
    // planted under that name.
    const QFileInfo info(target);
    const QString stem = info.absoluteDir().filePath(info.fileName());
    QString lastError;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        const QString name =
            QStringLiteral("%1.part-%2")
                .arg(stem, QString::number(QRandomGenerator::global()->generate(), 16));
        auto candidate = std::make_unique<QFile>(name);
        // Unbuffered: every write reaches the file at once, so a full disk shows at that write.
        if (candidate->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            file = std::move(candidate);
            break;
        }
        lastError = candidate->errorString();
        if (candidate->error() != QFileDevice::OpenError || !QFileInfo::exists(name))
            break;
    }
    if (!file) {
        setErrorString(tr("Can't create a temporary file beside '%1': %2").arg(target, lastError));
        return false;
    }
    if (info.exists())
        file->setPermissions(info.permissions());

    received = 0;
    stored = 0;
    failed = false;
    return QIODevice::open(WriteOnly | Unbuffered);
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
    if (failed || !file)
        return -1;
    received += size;

    qint64 toStore = size;
    if (byteLimit >= 0 && stored + size > byteLimit) {
        if (policy == LimitPolicy::Fail) {
            fail(tr("More than %1 bytes arrived for '%2'.").arg(byteLimit).arg(target));
            return -1;
        }
        toStore = byteLimit - stored;
    }
    if (toStore > 0) {
        const qint64 written = file->write(data, toStore);
        if (written != toStore) {
            fail(tr("Can't write '%1': %2").arg(file->fileName(), file->errorString()));
            return -1;
        }
        stored += written;
    }
    return size;
}

void CaptureFile::fail(const QString &why)
{
    if (failed)
        return;
    failed = true;
    setErrorString(why);
}

bool CaptureFile::commit()
{
    if (committed)
        return true;
    if (!file) {
        if (!failed)
            setErrorString(tr("Nothing to commit: '%1' was never opened.").arg(target));
        return false;
    }

    if (!failed && !file->flush())
        fail(tr("Can't write '%1': %2").arg(file->fileName(), file->errorString()));
#ifdef Q_OS_UNIX
    // A filesystem may report a full disk only when the data is made to reach it.
    if (!failed && ::fsync(file->handle()) != 0 && errno != EINVAL)
        fail(tr("Can't write '%1' to the disk: %2")
                 .arg(file->fileName(), QString::fromLocal8Bit(strerror(errno))));
#endif
    if (!failed) {
        file->close();
        if (file->error() != QFileDevice::NoError)
            fail(tr("Can't write '%1': %2").arg(file->fileName(), file->errorString()));
    }
    // The target may have changed since open(); renaming replaces a link rather than writing
    // through it, but a name that is no longer a regular file is left alone.
    if (!failed && !checkTarget())
        failed = true;
    if (!failed) {
        std::error_code error;
        std::filesystem::rename(nativePath(file->fileName()), nativePath(target), error);
        if (error)
            fail(tr("Can't rename '%1' to '%2': %3")
                     .arg(file->fileName(), target, QString::fromStdString(error.message())));
    }
    if (failed) {
        discard();
        return false;
    }
    file.reset();
    committed = true;
    QIODevice::close();
    return true;
}

void CaptureFile::discard()
{
    if (file) {
        file->close();
        file->remove();
        file.reset();
    }
    if (isOpen())
        QIODevice::close();
}

bool CaptureFile::hasFailed() const
{
    return failed;
}

qint64 CaptureFile::bytesReceived() const
{
    return received;
}

qint64 CaptureFile::bytesStored() const
{
    return stored;
}
