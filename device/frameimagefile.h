#ifndef FRAMEIMAGEFILE_H
#define FRAMEIMAGEFILE_H

#include <QByteArray>
#include <QString>

class QImage;

// Saves a captured frame as an image file, encoded in memory first, so the file is written whole
// or not at all and an earlier file at the path stays as it was.
class FrameImageFile
{
public:
    enum class Links {
        // The path came from the user's own dialog: a link there is the user's choice and is
        // written through; where the folder forbids new files, the file is written in place.
        Follow,
        // An unattended run's path: a symbolic link or anything but a regular file is refused.
        Refuse,
    };

    // The frame encoded in `format` as Qt's image writers name it ("PNG", "BMP", "JPG"); empty
    // when it cannot be, with the reason in `why`.
    [[nodiscard]] static QByteArray encode(const QImage &image, const QByteArray &format,
                                           QString *why = nullptr);
    // The same, written to `path`; `why` says what failed.
    [[nodiscard]] static bool save(const QImage &image, const QString &path,
                                   const QByteArray &format, Links links, QString *why = nullptr);
};

#endif // FRAMEIMAGEFILE_H
