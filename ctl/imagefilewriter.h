#ifndef IMAGEFILEWRITER_H
#define IMAGEFILEWRITER_H

#include <QByteArray>
#include <QString>

class QImage;

// Writes a captured frame to the user's file whole or not at all: encoded in memory first, then
// through a CaptureFile, so the earlier file stays as it was unless every byte reached the
// disk, and a symbolic link at the path is refused, never followed.
class ImageFileWriter
{
public:
    [[nodiscard]] static bool save(const QImage &image, const QString &path,
                                   const QByteArray &format, QString *errorMessage);
};

#endif // IMAGEFILEWRITER_H
