#include "installedreceipts.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Receipts of a large fleet rerun many times stay far below this.
constexpr qint64 maxReceiptBytes = 512 * 1024 * 1024;

} // namespace

QByteArray InstalledReceipts::sha256FromHex(const QString &hex)
{
    if (hex.size() != 64)
        return QByteArray();
    for (const QChar c : hex)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))))
            return QByteArray();
    return QByteArray::fromHex(hex.toLatin1());
}

bool InstalledReceipts::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("--skip-installed '%1': cannot read it: %2")
                      .arg(path, file.errorString());
        return false;
    }
    if (!file.isSequential() && file.size() > maxReceiptBytes) {
        m_error = QStringLiteral("--skip-installed '%1': larger than %2 MiB; not a receipt file")
                      .arg(path)
                      .arg(maxReceiptBytes / (1024 * 1024));
        return false;
    }
    const QByteArray text = file.read(maxReceiptBytes + 1);
    if (file.error() != QFileDevice::NoError || text.size() > maxReceiptBytes) {
        m_error = QStringLiteral("--skip-installed '%1': cannot read it: %2")
                      .arg(path, file.errorString());
        return false;
    }
    parse(text);
    return true;
}

void InstalledReceipts::parse(const QByteArray &text)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            continue;
        const QJsonObject object = doc.object();
        if (object.value(QLatin1String("event")).toString() != QLatin1String("result"))
            continue;
        QString why;
        const std::optional<DeviceEndpoint> device =
            DeviceEndpoint::parse(object.value(QLatin1String("device")).toString(), &why);
        if (!device)
            continue;
        // A device a run never started was not touched: its line says nothing of its image.
        const QString outcome = object.value(QLatin1String("outcome")).toString();
        if (outcome == QLatin1String("skipped"))
            continue;
        // A rerun's own receipt for a device it left alone says the same as the install did.
        const bool installed =
            outcome == QLatin1String("installed") || outcome == QLatin1String("already-installed");
        const QByteArray sha256 = sha256FromHex(object.value(QLatin1String("sha256")).toString());
        m_last.insert(device->key(), installed && object.value(QLatin1String("ok")).toBool()
                                         ? sha256
                                         : QByteArray());
    }
}

bool InstalledReceipts::holds(const DeviceEndpoint &device, const QByteArray &sha256) const
{
    const QByteArray installed = m_last.value(device.key());
    return !installed.isEmpty() && installed == sha256;
}
