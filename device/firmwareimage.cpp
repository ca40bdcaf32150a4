/*
 * Opens a firmware image through the system's own openRegular() and adds the test for an empty
 * file, compares file identities, and measures an image by streaming it through SHA-256. A file
 * from open() stands at its start, while measure() leaves its device at the end, so a caller that
 * reads the image again has to seek back.
 */
#include "firmwareimage.h"

#include "device/sha256.h"

std::unique_ptr<QFile> FirmwareImage::open(const QString &path, Problem *problem,
                                           QString *systemError, Emptiness empty,
                                           bool *outOfResources)
{
    // Cleared first, because openRegular() sets it only on some of its failures.
    if (outOfResources)
        *outOfResources = false;
    const auto refuse = [&](Problem why, const QString &words = QString()) {
        *problem = why;
        if (systemError)
            *systemError = words;
        return std::unique_ptr<QFile>();
    };

    std::unique_ptr<QFile> file = openRegular(path, problem, systemError, outOfResources);
    if (!file)
        return file;
    if (empty == Emptiness::Refuse && file->size() <= 0)
        return refuse(Problem::Empty);
    *problem = Problem::None;
    if (systemError)
        systemError->clear();
    return file;
}

bool FirmwareImage::Identity::operator==(const Identity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

std::optional<FirmwareImage::Measure> FirmwareImage::measure(QIODevice &image, QString *error)
{
    Sha256 hash;
    Measure measured;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = image.read(chunk.data(), chunk.size());
        if (got < 0) {
            if (error)
                *error = image.errorString();
            return std::nullopt;
        }
        if (got == 0)
            break;
        // Size and digest grow from the same chunks, so they describe the same bytes even if the
        // file's length changes during the pass.
        hash.addData(chunk.constData(), got);
        measured.size += got;
    }
    measured.sha256 = hash.result();
    return measured;
}
