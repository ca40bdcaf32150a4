/*
 * Converts the device's little-endian pixel words into an RGB16 image, row by row, after checking
 * that a whole frame is there.
 */
#include "rawframe.h"

QImage RawFrame::toImage(const QByteArray &bytes)
{
    if (bytes.size() < DeviceProtocol::frameByteCount)
        return QImage();

    QImage image(width, height, QImage::Format_RGB16);
    const auto *source = reinterpret_cast<const uchar *>(bytes.constData());
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x, source += 2) {
            // Joined byte by byte, so the host's byte order does not matter: 1F 00 gives 0x001F,
            // stored as 0xF800.
            const quint16 word = quint16(source[0] | (source[1] << 8));
            // The device stores red where RGB16 keeps blue: swap the two fields.
            line[x] = quint16(((word & 0x001F) << 11) | (word & 0x07E0) | ((word >> 11) & 0x001F));
        }
    }
    return image;
}
