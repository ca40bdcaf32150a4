#ifndef FIRMWAREPLAN_H
#define FIRMWAREPLAN_H

#include "device/firmwareimage.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// The image a run promises every device, shared by the run's uploads. Its size and the file's
// identity are taken before the run. Its SHA-256 is known from the start when the caller hashed
// the file; otherwise the first upload that reads the whole file while the file stays as it was
// measured settles it, so a large image is read and hashed once, as it is sent, and every later
// upload is held to those bytes all the same.
class FirmwarePlan
{
public:
    FirmwarePlan(qint64 size, std::optional<FirmwareImage::Identity> identity,
                 const QByteArray &sha256 = QByteArray());

    qint64 size() const { return m_size; }
    // Raw, 32 bytes; empty until known.
    QByteArray sha256() const { return m_sha256; }
    // Whether a file, as it stood before and after an upload read it, was the one measured.
    [[nodiscard]] bool isMeasuredFile(const std::optional<FirmwareImage::Identity> &before,
                                      const std::optional<FirmwareImage::Identity> &after) const;
    // The first upload that counted names the digest; later calls change nothing.
    void settle(const QByteArray &sha256);

private:
    qint64 m_size = 0;
    std::optional<FirmwareImage::Identity> m_identity;
    QByteArray m_sha256;
};

#endif // FIRMWAREPLAN_H
