#ifndef DEVICEPROTOCOL_H
#define DEVICEPROTOCOL_H

#include <QLatin1String>
#include <QtGlobal>

// What the device speaks, written once for every front end, fixture and benchmark: its FTP
// port, its two raw commands and the reply codes that carry its answers, the two files its
// service offers and the geometry of its screen frame. These words go to the device as they
// stand and are never translated.
namespace DeviceProtocol {

constexpr quint16 ftpPort = 2100;

// Asks the device to take a firmware image; it answers UpgradeAccepted when it is ready.
inline constexpr QLatin1String upgradeCommand("PCFWUPGD");
// Asks the device whether it installed the image it received.
inline constexpr QLatin1String statusCommand("FWSTATUS");

enum ReplyCode {
    UpgradeAccepted = 200,
    UpgradeUnsuccessful = 213,
    UpgradeInstalled = 214,
};

inline constexpr QLatin1String imageFileName("zelkor_image.raw");
inline constexpr QLatin1String logFileName("zelkor_log.txt");

// The raw screen frame: 320 x 240 pixels of two bytes each.
constexpr int frameWidth = 320;
constexpr int frameHeight = 240;
constexpr int frameBytesPerPixel = 2;
constexpr int frameByteCount = frameWidth * frameHeight * frameBytesPerPixel;

} // namespace DeviceProtocol

#endif // DEVICEPROTOCOL_H
