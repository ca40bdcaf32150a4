/*
 * Stores a capture's incoming bytes in a temporary file beside the target and moves it into place
 * only at the end. open() judges the target, takes hold of its folder and creates the temporary
 * file; writeData() then counts, limits and stores what arrives. commit() forces the bytes to the
 * disk, judges the target once more and renames, while discard() drops the file and the folder. A
 * failure is kept in m_failed, which stops later writes and makes commit() discard.
 */
#include "capturefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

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
    // m_temporary keeps its text after the file is gone, so m_file decides whether a temporary
    // file exists.
    return m_file ? m_temporary : QString();
}

// Sets only the error text on refusal; the callers mark the capture failed. Before the folder is
// held the full path is looked up, afterwards the bare name inside the folder.
bool CaptureFile::checkTarget()
{
    // Looks at the name itself, not at what a symlink points to.
    bool symbolicLink = false;
    bool other = false;
    if (m_folder && m_folder->isOpen()) {
        const CaptureFolder::Entry entry = m_folder->entry(QFileInfo(m_target).fileName());
        symbolicLink = entry == CaptureFolder::Entry::SymbolicLink;
        other = entry == CaptureFolder::Entry::Other;
    } else {
        // exists() follows links, so a dangling link counts as missing there and only isSymLink()
        // catches it.
        const QFileInfo info(m_target);
        symbolicLink = info.isSymLink();
        other = info.exists() && !info.isFile();
    }
    if (symbolicLink) {
        setErrorString(
            tr("'%1' is a symbolic link; captures are not written through links.").arg(m_target));
        return false;
    }
    if (other) {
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
    // ReadWrite contains the ReadOnly bit, so it is refused as well.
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
        // The folder may already be held although no file was made; this lets go of it.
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
    m_folder = std::make_unique<CaptureFolder>(info.absolutePath());
    if (!m_folder->open(why))
        return false;
    // The target is judged again through the folder now held.
    if (!checkTarget()) {
        *why = errorString();
        return false;
    }
    // A fresh name that must not exist yet: creating it exclusively also refuses a symlink
    // planted under that name.
    for (int attempt = 0; attempt < 16 && !m_file; ++attempt) {
        // Only a name already taken leads to another try, up to 16; any other error ends the loop
        // at once.
        const QString name =
            QStringLiteral("%1.part-%2")
                .arg(info.fileName(), QString::number(QRandomGenerator::global()->generate(), 16));
        bool nameTaken = false;
        m_file = m_folder->createNew(name, info.fileName(), why, &nameTaken);
        if (m_file)
            m_temporary = info.absoluteDir().filePath(name);
        else if (!nameTaken)
            return false;
    }
    return m_file != nullptr;
}

bool CaptureFile::renameOverTarget(QString *why)
{
    return m_folder->replace(QFileInfo(m_temporary).fileName(), QFileInfo(m_target).fileName(),
                             why);
}

void CaptureFile::removeTemporary()
{
    // The name is removed through the folder, so the folder must be released last.
    if (m_file) {
        m_file->close();
        m_folder->remove(QFileInfo(m_temporary).fileName());
        m_file.reset();
    }
    m_folder.reset();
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
    // Counted before any check, so a refused write still shows in bytesReceived();
    // CaptureDownload::finish() compares that count with its limit to tell an oversized answer
    // from other failures.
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
        // With a limit of 100 and 90 stored, a write of 30 stores 10 and still returns 30, so the
        // sender sees no short write. Under Fail the same write stores nothing.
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
    // The first failure's reason stands; later ones are often only its consequences.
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
    QString why;
    if (!m_failed && !CaptureFolder::sync(*m_file, &why))
        fail(tr("Can't write '%1' to the disk: %2").arg(m_temporary, why));
    if (!m_failed) {
        // Closing can itself report an error, so it is checked before the rename. m_file stays
        // set, so that discard() can still remove the temporary file.
        m_file->close();
        if (m_file->error() != QFileDevice::NoError)
            fail(tr("Can't write '%1': %2").arg(m_temporary, m_file->errorString()));
    }
    // The target may have changed since open(); renaming replaces a link rather than writing
    // through it, but a name that is no longer a regular file is left alone.
    if (!m_failed && !checkTarget())
        m_failed = true;
    if (!m_failed && !renameOverTarget(&why))
        fail(tr("Can't rename '%1' to '%2': %3").arg(m_temporary, m_target, why));
    if (m_failed) {
        discard();
        return false;
    }
    // The temporary name is gone after the rename; with m_file empty, removeTemporary() only
    // releases the folder.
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
