#ifndef RAWFRAME_H
#define RAWFRAME_H

#include "device/deviceprotocol.h"

#include <QByteArray>
#include <QImage>

// The device's raw screen frame: 320 x 240 pixels, top row first, each pixel a little-endian
// 16-bit word with red in bits 0-4, green in bits 5-10 and blue in bits 11-15.
class RawFrame
{
public:
    static constexpr int width = DeviceProtocol::frameWidth;
    static constexpr int height = DeviceProtocol::frameHeight;

    // The first DeviceProtocol::frameByteCount bytes as an RGB16 image; a null image when fewer
    // bytes are given, so a partial frame never shows uninitialised pixels.
    [[nodiscard]] static QImage toImage(const QByteArray &bytes);
};

#endif // RAWFRAME_H
