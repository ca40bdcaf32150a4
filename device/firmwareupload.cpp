/*
 * Sends one image through a HashingReader and judges afterwards whether what went out counts.
 * start() records the image's size and identity and hands the reader to the client; check() then
 * compares the reader's count and digest with those records and with the plan, if there is one.
 * The order is setPlan(), start(), then check() after the put has ended.
 */
#include "firmwareupload.h"

#include "device/firmwareplan.h"
#include "device/hashingreader.h"
#include "net/ftpclient.h"

#include <QFile>

FirmwareUpload::FirmwareUpload(std::unique_ptr<QFile> image, const QString &remoteName)
    : m_file(std::move(image)), m_name(remoteName)
{
}

FirmwareUpload::~FirmwareUpload() = default;

void FirmwareUpload::setPlan(std::shared_ptr<FirmwarePlan> planned)
{
    m_plan = std::move(planned);
}

int FirmwareUpload::start(FtpClient *client)
{
    // An existing reader means start() has run before, even if it failed, so an object serves one
    // upload only.
    if (!m_file || m_reader)
        return 0;
    // Counted from the current position: a file of 100 bytes standing at 20 measures 80.
    m_measuredSize = m_file->size() - m_file->pos();
    m_identityAtStart = FirmwareImage::identityOf(*m_file);
    // Only a plan has a use for the digest; a front end that checks nothing more than the
    // whole image going out spends no time hashing it.
    m_reader = std::make_unique<HashingReader>(m_file.get(), m_plan ? HashingReader::Digest::Sha256
                                                                    : HashingReader::Digest::None);
    if (!m_reader->open(QIODevice::ReadOnly))
        return 0;
    client->setTransferMode(FtpClient::Passive);
    // The client gets a bare pointer to the reader, so this object has to outlive the put.
    return client->put(m_reader.get(), m_name, FtpClient::Binary);
}

DeviceRules::Upload FirmwareUpload::check()
{
    if (!m_plan)
        return DeviceRules::checkUpload(m_measuredSize, sent(), sentSha256());
    const QByteArray sha256 = sentSha256();
    // The identity is taken again now, after the reading, so that a change during the upload shows
    // against the one from start().
    const DeviceRules::Upload whole = DeviceRules::checkUpload(
        m_measuredSize, sent(), sha256, m_plan->size(), m_plan->sha256(),
        m_plan->isMeasuredFile(m_identityAtStart, FirmwareImage::identityOf(*m_file)));
    // An upload that does not count must not name the digest that later uploads are held to.
    if (whole == DeviceRules::Upload::Whole)
        m_plan->settle(sha256);
    return whole;
}

QString FirmwareUpload::problemText(DeviceRules::Upload problem) const
{
    return DeviceRules::uploadProblemText(problem, m_measuredSize, sent(),
                                          m_plan ? m_plan->size() : -1);
}

qint64 FirmwareUpload::sent() const
{
    return m_reader ? m_reader->bytesRead() : 0;
}

QByteArray FirmwareUpload::sentSha256() const
{
    return sent() > 0 ? m_reader->sha256() : QByteArray();
}
