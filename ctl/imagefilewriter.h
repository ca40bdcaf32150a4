#ifndef IMAGEFILEWRITER_H
#define IMAGEFILEWRITER_H

#include <QByteArray>
#include <QString>

class QImage;

// Writes a captured frame to the user's file whole or not at all: encoded in memory first, then
// through a QSaveFile with every write and the flush checked (commit() alone may report success
// after a failed flush). A symbolic link at the path is refused, never followed.
class ImageFileWriter
{
public:
    [[nodiscard]] static bool save(const QImage &image, const QString &path,
                                   const QByteArray &format, QString *errorMessage);
};

#endif // IMAGEFILEWRITER_H
