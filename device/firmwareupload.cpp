#include "firmwareupload.h"

#include "device/hashingreader.h"
#include "net/ftpclient.h"

#include <QFile>

FirmwareUpload::FirmwareUpload(std::unique_ptr<QFile> image, const QString &remoteName)
    : file(std::move(image)), name(remoteName)
{
}

FirmwareUpload::~FirmwareUpload() = default;

void FirmwareUpload::setPlan(qint64 size, const QByteArray &sha256)
{
    plannedSize = size;
    plannedSha256 = sha256;
}

int FirmwareUpload::start(FtpClient *client)
{
    if (!file || reader)
        return 0;
    measuredSize = file->size() - file->pos();
    reader = std::make_unique<HashingReader>(file.get());
    if (!reader->open(QIODevice::ReadOnly))
        return 0;
    client->setTransferMode(FtpClient::Passive);
    return client->put(reader.get(), name, FtpClient::Binary);
}

DeviceRules::Upload FirmwareUpload::check() const
{
    return DeviceRules::checkUpload(measuredSize, sent(), sentSha256(), plannedSize, plannedSha256);
}

QString FirmwareUpload::problemText(DeviceRules::Upload problem) const
{
    return DeviceRules::uploadProblemText(problem, measuredSize, sent(), plannedSize);
}

qint64 FirmwareUpload::sent() const
{
    return reader ? reader->bytesRead() : 0;
}

QByteArray FirmwareUpload::sentSha256() const
{
    return sent() > 0 ? reader->sha256() : QByteArray();
}
