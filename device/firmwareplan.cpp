/*
 * Keeps the size, identity and digest that uploads are compared with; settle() takes the first
 * non-empty digest without checking its source, so the caller must have judged the upload first.
 */
#include "firmwareplan.h"

FirmwarePlan::FirmwarePlan(qint64 size, std::optional<FirmwareImage::Identity> identity,
                           const QByteArray &sha256)
    : m_size(size), m_identity(identity), m_sha256(sha256)
{
}

bool FirmwarePlan::isMeasuredFile(const std::optional<FirmwareImage::Identity> &before,
                                  const std::optional<FirmwareImage::Identity> &after) const
{
    // An identity missing on any side counts as not the measured file.
    return m_identity && before && after && *before == *m_identity && *after == *m_identity;
}

void FirmwarePlan::settle(const QByteArray &sha256)
{
    if (m_sha256.isEmpty())
        m_sha256 = sha256;
}
