#include "firmwareupload.h"

#include "device/firmwareplan.h"
#include "device/hashingreader.h"
#include "net/ftpclient.h"

#include <QFile>

FirmwareUpload::FirmwareUpload(std::unique_ptr<QFile> image, const QString &remoteName)
    : file(std::move(image)), name(remoteName)
{
}

FirmwareUpload::~FirmwareUpload() = default;

void FirmwareUpload::setPlan(std::shared_ptr<FirmwarePlan> planned)
{
    plan = std::move(planned);
}

int FirmwareUpload::start(FtpClient *client)
{
    if (!file || reader)
        return 0;
    measuredSize = file->size() - file->pos();
    identityAtStart = FirmwareImage::identityOf(*file);
    reader = std::make_unique<HashingReader>(file.get());
    if (!reader->open(QIODevice::ReadOnly))
        return 0;
    client->setTransferMode(FtpClient::Passive);
    return client->put(reader.get(), name, FtpClient::Binary);
}

DeviceRules::Upload FirmwareUpload::check()
{
    if (!plan)
        return DeviceRules::checkUpload(measuredSize, sent(), sentSha256());
    const QByteArray sha256 = sentSha256();
    const DeviceRules::Upload whole = DeviceRules::checkUpload(
        measuredSize, sent(), sha256, plan->size(), plan->sha256(),
        plan->isMeasuredFile(identityAtStart, FirmwareImage::identityOf(*file)));
    if (whole == DeviceRules::Upload::Whole)
        plan->settle(sha256);
    return whole;
}

QString FirmwareUpload::problemText(DeviceRules::Upload problem) const
{
    return DeviceRules::uploadProblemText(problem, measuredSize, sent(), plan ? plan->size() : -1);
}

qint64 FirmwareUpload::sent() const
{
    return reader ? reader->bytesRead() : 0;
}

QByteArray FirmwareUpload::sentSha256() const
{
    return sent() > 0 ? reader->sha256() : QByteArray();
}
