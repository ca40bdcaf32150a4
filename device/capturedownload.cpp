#include "capturedownload.h"

#include "device/capturefile.h"
#include "device/devicerules.h"
#include "net/ftpclient.h"

#include <QCoreApplication>
#include <QIODevice>

namespace {

// The frame in memory: the first frame's bytes are kept, whatever follows is read and dropped,
// so a device answering with far more than a frame costs no memory and the transfer still ends
// normally; an answer past the frame answer's bound fails it.
class FrameBuffer : public QIODevice
{
public:
    FrameBuffer() { m_bytes.reserve(DeviceProtocol::frameByteCount); }

    bool isSequential() const override { return true; }
    QByteArray bytes() const { return m_bytes; }
    qint64 received() const { return m_received; }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 len) override
    {
        m_received += len;
        if (m_received > DeviceRules::frameAnswerLimit)
            return -1;
        const qint64 keep = qMin<qint64>(len, DeviceProtocol::frameByteCount - m_bytes.size());
        if (keep > 0)
            m_bytes.append(data, qsizetype(keep));
        return len;
    }

private:
    QByteArray m_bytes;
    qint64 m_received = 0;
};

QString text(const char *source)
{
    return QCoreApplication::translate("CaptureDownload", source);
}

} // namespace

CaptureDownload::CaptureDownload(Kind kind, std::unique_ptr<QIODevice> device)
    : m_what(kind), m_sink(std::move(device))
{
}

CaptureDownload::~CaptureDownload() = default;

std::unique_ptr<CaptureDownload> CaptureDownload::toFile(Kind kind, const QString &targetPath,
                                                         qint64 logLimit, QString *why)
{
    // One frame is all the image needs, so a longer answer is read and the rest dropped; a log
    // past its limit fails the capture. A target that is a symbolic link or no regular file
    // fails the open: device bytes never go through a link.
    auto capture = std::make_unique<CaptureFile>(targetPath);
    if (kind == Kind::Image)
        capture->setLimit(DeviceProtocol::frameByteCount, CaptureFile::LimitPolicy::Drop);
    else
        capture->setLimit(logLimit, CaptureFile::LimitPolicy::Fail);
    if (!capture->open(QIODevice::WriteOnly)) {
        if (why)
            *why = capture->errorString();
        return nullptr;
    }
    CaptureFile *file = capture.get();
    std::unique_ptr<CaptureDownload> job(new CaptureDownload(kind, std::move(capture)));
    job->m_file = file;
    job->m_limit = kind == Kind::Image ? DeviceRules::frameAnswerLimit : logLimit;
    return job;
}

std::unique_ptr<CaptureDownload> CaptureDownload::frameToMemory()
{
    auto buffer = std::make_unique<FrameBuffer>();
    buffer->open(QIODevice::WriteOnly);
    std::unique_ptr<CaptureDownload> job(new CaptureDownload(Kind::Image, std::move(buffer)));
    job->m_limit = DeviceRules::frameAnswerLimit;
    return job;
}

QString CaptureDownload::remoteName() const
{
    return m_what == Kind::Image ? QString(DeviceProtocol::imageFileName)
                                 : QString(DeviceProtocol::logFileName);
}

int CaptureDownload::start(FtpClient *client)
{
    client->setTransferMode(FtpClient::Passive);
    return client->get(remoteName(), m_sink.get(), FtpClient::Binary);
}

CaptureDownload::Result CaptureDownload::finish(bool error)
{
    if (error) {
        const qint64 received =
            m_file ? m_file->bytesReceived() : static_cast<FrameBuffer *>(m_sink.get())->received();
        if (received > m_limit)
            return Result::TooLarge;
        if (m_file && m_file->hasFailed())
            return Result::SaveFailed;
        return Result::TransferFailed;
    }
    // A short frame is no frame: the last whole one stays where it was.
    if (m_what == Kind::Image && !DeviceRules::frameIsWhole(bytesStored())) {
        if (m_file)
            m_file->discard();
        return Result::IncompleteFrame;
    }
    // Nothing counts that did not reach the disk whole.
    if (m_file && !m_file->commit())
        return Result::SaveFailed;
    return Result::Whole;
}

QString CaptureDownload::problemText(Result result) const
{
    switch (result) {
    case Result::Whole:
    case Result::TransferFailed:
        break;
    case Result::IncompleteFrame:
        return DeviceRules::incompleteFrameText(bytesStored());
    case Result::TooLarge:
        return m_what == Kind::Image
                   ? text("The device's frame answer is larger than %1 bytes").arg(m_limit)
                   : text("The device's log is larger than %1 bytes").arg(m_limit);
    case Result::SaveFailed:
        return m_file ? m_file->errorString() : QString();
    }
    return QString();
}

QByteArray CaptureDownload::frameBytes() const
{
    return m_file ? QByteArray() : static_cast<FrameBuffer *>(m_sink.get())->bytes();
}

qint64 CaptureDownload::bytesStored() const
{
    return m_file ? m_file->bytesStored()
                  : static_cast<FrameBuffer *>(m_sink.get())->bytes().size();
}
