#ifndef FIRMWAREUPLOAD_H
#define FIRMWAREUPLOAD_H

#include "device/devicerules.h"
#include "device/firmwareimage.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class FirmwarePlan;
class FtpClient;
class HashingReader;
class QFile;

// One firmware upload on a client it is lent: the image goes out through a reader that counts
// exactly the bytes it hands to the client and, for an upload held to a plan, hashes them, so
// what was sent is known without a second read of the file. Without a plan nothing is hashed:
// only every byte of the image going out counts. It never owns the connection and never shows
// anything; its owner routes the put's end here and acts on the decision.
class FirmwareUpload
{
public:
    // `image` open for reading, at its start.
    FirmwareUpload(std::unique_ptr<QFile> image, const QString &remoteName);
    ~FirmwareUpload();
    FirmwareUpload(const FirmwareUpload &) = delete;
    FirmwareUpload &operator=(const FirmwareUpload &) = delete;

    // What the bytes sent must be: the run's image, shared with its other uploads; set before
    // start(). The bytes are then hashed as they go out, for the plan's digest and for
    // receipts. Without a plan only the image as measured when the upload started is checked,
    // and no digest is made.
    void setPlan(std::shared_ptr<FirmwarePlan> plan);

    // Measures the image and queues its upload (passive, binary); the put's id, 0 if the image
    // cannot be read.
    [[nodiscard]] int start(FtpClient *client);
    // After the put finished without error: whether the upload counts. The first upload that
    // counts settles a plan whose digest was not known yet.
    [[nodiscard]] DeviceRules::Upload check();
    [[nodiscard]] QString problemText(DeviceRules::Upload problem) const;

    QString remoteName() const { return m_name; }
    // The image's size when the upload started.
    qint64 measured() const { return m_measuredSize; }
    // Bytes handed to the client, and their SHA-256 (raw; empty while none was sent, and
    // without a plan).
    qint64 sent() const;
    QByteArray sentSha256() const;

private:
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<HashingReader> m_reader;
    QString m_name;
    qint64 m_measuredSize = 0;
    std::optional<FirmwareImage::Identity> m_identityAtStart;
    std::shared_ptr<FirmwarePlan> m_plan;
};

#endif // FIRMWAREUPLOAD_H
