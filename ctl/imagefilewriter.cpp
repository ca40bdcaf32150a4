/*
 * Encodes the image, writes the bytes to a CaptureFile and commits it; the first step that fails
 * ends save() with false and a message naming the path.
 */
#include "imagefilewriter.h"

#include "device/capturefile.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

bool ImageFileWriter::save(const QImage &image, const QString &path, const QByteArray &format,
                           QString *errorMessage)
{
    const auto fail = [&](const QString &why) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Saving %1 failed: %2").arg(path, why);
        return false;
    };

    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // An unsupported format or an image that cannot be encoded ends here, before the path is
    // touched.
    if (!writer.write(image))
        return fail(writer.errorString());

    CaptureFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (file.write(encoded) != encoded.size()) {
        // The reason is read before discard(), while it still describes the failed write.
        const QString why = file.errorString();
        file.discard();
        return fail(why);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}
