/*
 * Encodes an image in memory, then writes the finished bytes to a path in one of two ways, chosen
 * by `links`. Since encoding comes first, an unknown format or a failing image writer leaves the
 * target untouched. The reason for a failure goes to `why` if the caller passed one, and the
 * result is then false or an empty array.
 */
#include "frameimagefile.h"

#include "device/capturefile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

namespace {

// Returns false so that a failing branch in save() can store its reason and leave in one
// statement.
bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

QByteArray FrameImageFile::encode(const QImage &image, const QByteArray &format, QString *why)
{
    // Qt lists its formats in lower case, so "PNG" is looked up as "png".
    if (!QImageWriter::supportedImageFormats().contains(format.toLower())) {
        fail(why, QCoreApplication::translate("FrameImageFile", "No writer for the format '%1'")
                      .arg(QString::fromLatin1(format)));
        return QByteArray();
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image) || encoded.isEmpty()) {
        fail(why, writer.errorString());
        return QByteArray();
    }
    return encoded;
}

bool FrameImageFile::save(const QImage &image, const QString &path, const QByteArray &format,
                          Links links, QString *why)
{
    const QByteArray encoded = encode(image, format, why);
    if (encoded.isEmpty())
        return false;

    if (links == Links::Refuse) {
        CaptureFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return fail(why, file.errorString());
        if (file.write(encoded) != encoded.size()) {
            // Copied before discard(), so nothing done there can change the reason reported.
            const QString error = file.errorString();
            file.discard();
            return fail(why, error);
        }
        if (!file.commit())
            return fail(why, file.errorString());
        return true;
    }

    // Written beside the target and renamed over it; every write and the flush are checked
    // before the commit, which does not report a failed flush of its own.
    QSaveFile out(path);
    out.setDirectWriteFallback(true);
    // The chain stops at the first failure, so commit() is reached only after the full count was
    // written and flushed. If it is not reached, QSaveFile drops its temporary file when `out` is
    // destroyed.
    const bool saved = out.open(QIODevice::WriteOnly) && out.write(encoded) == encoded.size() &&
                       out.flush() && out.error() == QFileDevice::NoError && out.commit();
    if (!saved)
        return fail(why, out.errorString());
    return true;
}
