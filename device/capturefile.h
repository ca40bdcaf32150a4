#ifndef CAPTUREFILE_H
#define CAPTUREFILE_H

#include "device/capturefolder.h"
#include "device/devicerules.h"

#include <QIODevice>
#include <QString>

#include <memory>

class QFile;

// The local file a capture downloads into. Bytes go to a temporary file beside the target, so
// the target keeps its earlier contents until the whole capture has reached the disk; commit()
// then renames the temporary file over it. Without a successful commit() the temporary file
// is removed again. The folder is held open from open() on and both files are named relative
// to it, so a folder moved or renamed meanwhile still gets the capture (or loses the
// temporary file) in its new place, never leaving it behind. The target is never written through a
// symlink, and a target that exists but is not a regular file is refused.
//
// A byte limit bounds what a device can put on the disk: with Drop the bytes beyond it are
// accepted and thrown away (one screen frame is all a frame capture keeps) up to
// DeviceRules::frameAnswerLimit in all, past which a write fails (an endless answer must end); with
// Fail a write beyond the limit fails (a log that large is not a log).
class CaptureFile : public QIODevice
{
    Q_OBJECT

public:
    enum class LimitPolicy { Drop, Fail };

    explicit CaptureFile(const QString &targetPath, QObject *parent = nullptr);
    // Discards unless committed.
    ~CaptureFile() override;

    // A negative limit means none. Set before writing.
    void setLimit(qint64 bytes, LimitPolicy policy);
    qint64 limit() const;
    LimitPolicy limitPolicy() const;

    QString targetPath() const;
    // Empty until open() has created the temporary file, and again after commit() or discard().
    QString temporaryPath() const;

    // Write-only: creates the temporary file beside the target. Fails with errorString() set
    // when the target is a symlink or exists as anything but a regular file, or the temporary
    // file cannot be created.
    bool open(OpenMode mode) override;
    bool isSequential() const override;

    // Flushes and syncs the temporary file, checks that every write and the flush succeeded
    // and renames it over the target. On any failure the temporary file is removed, the
    // target is untouched and errorString() says why.
    [[nodiscard]] bool commit();
    // Removes the temporary file; the target stays as it was.
    void discard();

    // True once a write or the limit has failed the capture; commit() then refuses.
    bool hasFailed() const;
    // Bytes given to write(), and the bytes of them that went to the file (fewer when the
    // Drop limit threw some away).
    qint64 bytesReceived() const;
    qint64 bytesStored() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void fail(const QString &why);
    bool checkTarget();
    bool createTemporary(QString *why);
    [[nodiscard]] bool renameOverTarget(QString *why);
    void removeTemporary();

    QString m_target;
    QString m_temporary;
    std::unique_ptr<CaptureFolder> m_folder;
    std::unique_ptr<QFile> m_file;
    qint64 m_byteLimit = -1;
    LimitPolicy m_policy = LimitPolicy::Fail;
    qint64 m_received = 0;
    qint64 m_stored = 0;
    bool m_failed = false;
    bool m_committed = false;
};

#endif // CAPTUREFILE_H
