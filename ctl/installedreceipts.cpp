#include "installedreceipts.h"

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"
#include "ctl/receiptschema.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Receipts of a large fleet rerun many times stay far below this.
constexpr qint64 maxReceiptBytes = 512 * 1024 * 1024;

namespace Field = ReceiptSchema::Field;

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
    if (!parse(text)) {
        m_error = QStringLiteral("--skip-installed '%1': %2").arg(path, m_error);
        return false;
    }
    return true;
}

bool InstalledReceipts::parse(const QByteArray &text)
{
    m_last.clear();
    m_error.clear();
    int lineNumber = 0;
    for (const QByteArray &line : text.split('\n')) {
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            continue;
        const QJsonObject object = doc.object();
        // Passed over, a line of another layout could leave an older install standing as the
        // device's last word; read, its words could mean something else. Neither is safe to
        // flash by, so the whole file is refused.
        const QJsonValue schema = object.value(Field::schema);
        if (!schema.isUndefined() && schema != QJsonValue(ReceiptSchema::version)) {
            m_error = QStringLiteral("line %1 is of receipt schema %2, and this zelkorctl reads "
                                     "schema %3 only; nothing was sent")
                          .arg(lineNumber)
                          .arg(schema.isDouble() ? QString::number(schema.toDouble())
                                                 : QStringLiteral("(not a number)"))
                          .arg(ReceiptSchema::version);
            m_last.clear();
            return false;
        }
        if (object.value(Field::event).toString() != ReceiptSchema::Event::result)
            continue;
        QString why;
        const std::optional<DeviceEndpoint> device =
            DeviceEndpoint::parse(object.value(Field::device).toString(), &why);
        if (!device)
            continue;
        // A device a run never started was not touched: its line says nothing of its image.
        const QString outcome = object.value(Field::outcome).toString();
        if (outcome == DeviceResult::outcomeName(DeviceResult::Outcome::Skipped))
            continue;
        const bool alreadyInstalled =
            outcome == DeviceResult::outcomeName(DeviceResult::Outcome::AlreadyInstalled);
        // Nor does a probe or a capture appended to the same file, unless it passed on an
        // install it matched. A line that names no command is taken as an upgrade's.
        const QJsonValue command = object.value(Field::command);
        if (command.isString() &&
            command.toString() != FleetPlan::commandName(FleetPlan::Command::Upgrade) &&
            !alreadyInstalled)
            continue;
        // A rerun's own receipt for a device it left alone says the same as the install did.
        const bool installed =
            outcome == DeviceResult::outcomeName(DeviceResult::Outcome::Installed) ||
            alreadyInstalled;
        const QByteArray sha256 = sha256FromHex(object.value(Field::sha256).toString());
        Installed last;
        if (installed && object.value(Field::ok).toBool()) {
            last.sha256 = sha256;
            last.when = installedTime(object);
        }
        m_last.insert(device->key(), last);
    }
    return true;
}

QDateTime InstalledReceipts::installedTime(const QJsonObject &result)
{
    // A rerun that left the device alone passes on the time of the install it matched.
    const QJsonValue carried = result.value(Field::installedAt);
    if (carried.isString())
        return QDateTime::fromString(carried.toString(), Qt::ISODateWithMs);
    const QDateTime started =
        QDateTime::fromString(result.value(Field::started).toString(), Qt::ISODateWithMs);
    const double seconds = result.value(Field::seconds).toDouble(-1);
    if (!started.isValid() || seconds < 0 || seconds > 1e9)
        return QDateTime();
    return started.addMSecs(qint64(seconds * 1000));
}

bool InstalledReceipts::holds(const DeviceEndpoint &device, const QByteArray &sha256) const
{
    return installedAt(device, sha256).has_value();
}

std::optional<QDateTime> InstalledReceipts::installedAt(const DeviceEndpoint &device,
                                                        const QByteArray &sha256) const
{
    const auto found = m_last.constFind(device.key());
    if (found == m_last.constEnd() || found->sha256.isEmpty() || found->sha256 != sha256)
        return std::nullopt;
    return found->when;
}
