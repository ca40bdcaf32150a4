#ifndef FIRMWAREIMAGE_H
#define FIRMWAREIMAGE_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <optional>

class QIODevice;

// Opens a firmware image for sending. Only a regular file will do, and its type is judged on the
// open descriptor, never by name first: opening a FIFO blocks until a writer comes, a device node
// streams without end, and a file swapped after a look at its name would slip through. Every front
// end opens firmware here, so none of them can block on it.
class FirmwareImage
{
public:
    enum class Problem { None, Missing, NotRegular, Empty, Unreadable };
    enum class Emptiness { Refuse, Accept };

    // The opened file (read-only, at its start) or nothing, with the reason in `problem` and,
    // for Missing and Unreadable, the system's words in `systemError`. Empty is a problem only
    // when `empty` refuses it. `outOfResources` tells an Unreadable that is no fault of the
    // file: the process or the system has no file handle or memory left for it.
    [[nodiscard]] static std::unique_ptr<QFile> open(const QString &path, Problem *problem,
                                                     QString *systemError = nullptr,
                                                     Emptiness empty = Emptiness::Refuse,
                                                     bool *outOfResources = nullptr);

    // Which file an open image is and how it stood: a file replaced under its name has another
    // inode, one written in place another change time (which no one can set back). Two equal
    // identities mean the bytes were not touched in between.
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity &other) const;
        bool operator!=(const Identity &other) const { return !(*this == other); }
    };
    // The identity of an open file now; nothing where the system cannot tell.
    [[nodiscard]] static std::optional<Identity> identityOf(const QFile &file);

    // What an image holds: its size and SHA-256 (raw, 32 bytes).
    struct Measure
    {
        qint64 size = 0;
        QByteArray sha256;
    };
    // Reads `image` from where it stands to its end in one streamed pass and measures what was
    // read. Nothing on a read error, with the device's words in `error`.
    [[nodiscard]] static std::optional<Measure> measure(QIODevice &image, QString *error = nullptr);

private:
    // The system's part of open(): the file opened read-only if it is a regular file, else
    // nothing with `problem` set (Missing, NotRegular or Unreadable).
    static std::unique_ptr<QFile> openRegular(const QString &path, Problem *problem,
                                              QString *systemError, bool *outOfResources);
};

#endif // FIRMWAREIMAGE_H
