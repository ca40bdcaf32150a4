#include "imagefilewriter.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

bool ImageFileWriter::save(const QImage &image, const QString &path, const QByteArray &format,
                           QString *errorMessage)
{
    const auto fail = [&](const QString &why) {
        if (errorMessage)
            *errorMessage = QStringLiteral("saving %1: %2").arg(path, why);
        return false;
    };

    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return fail(writer.errorString());

    // QSaveFile writes through a symbolic link to its target; the user asked for this path.
    const QFileInfo info(path);
    if (info.isSymLink())
        return fail(QStringLiteral("it is a symbolic link; refusing to write through it"));
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("it exists and is not a regular file"));

    QSaveFile file(path);
    // A folder the user cannot create files in still lets an existing file be replaced.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (file.write(encoded) != encoded.size() || !file.flush())
        return fail(file.errorString());
    if (!file.commit())
        return fail(file.errorString());
    return true;
}
