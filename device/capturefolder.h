#ifndef CAPTUREFOLDER_H
#define CAPTUREFOLDER_H

#include <QString>

#include <memory>

class QFile;

// The folder a capture is saved into, held open while the capture runs, with the few file
// operations a capture needs on names inside it. Where the system allows, names are resolved
// relative to the open folder, so a folder moved meanwhile keeps its files together; where it
// does not, the folder is held so that it cannot be moved.
class CaptureFolder
{
public:
    enum class Entry { Missing, Regular, SymbolicLink, Other };

    explicit CaptureFolder(QString path);
    ~CaptureFolder();
    CaptureFolder(const CaptureFolder &) = delete;
    CaptureFolder &operator=(const CaptureFolder &) = delete;

    bool open(QString *why);
    bool isOpen() const;
    void close();

    // What the name stands for now, a link itself rather than what it points to. Missing also
    // when it cannot be looked at.
    Entry entry(const QString &name) const;
    // Creates `name`, which must not exist yet (not even as a link), for unbuffered writing. The
    // file takes the permissions of `permissionsOf` where that exists. Nothing on failure, with
    // the reason in `why` and `nameTaken` telling a name that already existed.
    std::unique_ptr<QFile> createNew(const QString &name, const QString &permissionsOf,
                                     QString *why, bool *nameTaken);
    // Makes what was written to `file` reach the disk.
    static bool sync(QFile &file, QString *why);
    // Puts `from` in the place of `to` in one step: `to` holds either its old or its new bytes.
    bool replace(const QString &from, const QString &to, QString *why);
    void remove(const QString &name);

private:
    QString m_path;
    // The open folder: a descriptor on POSIX systems, a handle on Windows.
    qintptr m_handle = -1;
};

#endif // CAPTUREFOLDER_H
