#ifndef INSTALLEDRECEIPTS_H
#define INSTALLEDRECEIPTS_H

#include "device/deviceendpoint.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

// What an earlier run's JSON Lines receipts say was installed: for each device (by its
// identity, DeviceEndpoint::key()) the SHA-256 its last result line names when that line says
// the image is on the device. Lines that are no JSON object or no result are passed over; a
// line of a receipt schema this program does not know refuses the whole file.
class InstalledReceipts
{
public:
    // Reads `path` whole; false with a message for people when it cannot be read.
    [[nodiscard]] bool read(const QString &path);
    // Reads receipts already in memory; false with a message naming the line when one is of
    // an unknown schema, and then nothing is held installed.
    [[nodiscard]] bool parse(const QByteArray &text);

    // Whether the device's last result says it holds the image with this SHA-256 (raw).
    // Devices are told apart by address and port alone: a unit swapped at that address reads
    // as the one the receipt names.
    bool holds(const DeviceEndpoint &device, const QByteArray &sha256) const;
    // When it does, the time that result says the image was installed (invalid when the line
    // does not say); nothing when it does not hold it.
    std::optional<QDateTime> installedAt(const DeviceEndpoint &device,
                                         const QByteArray &sha256) const;

    QString errorMessage() const { return m_error; }

    // 64 hex digits, either case, as a raw SHA-256; empty for anything else.
    static QByteArray sha256FromHex(const QString &hex);

private:
    // When a result line says its image went on: the time it carries over from an earlier
    // run, else its start and duration.
    static QDateTime installedTime(const QJsonObject &result);

    struct Installed
    {
        QByteArray sha256; // raw; empty when the last result was anything else
        QDateTime when;
    };
    // Device key -> what its last result says.
    QHash<QString, Installed> m_last;
    QString m_error;
};

#endif // INSTALLEDRECEIPTS_H
