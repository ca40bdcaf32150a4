#include "deviceinventory.h"

#include <QFile>
#include <QIODevice>

#include <cstdio>

namespace {

// An inventory is a list of addresses; a file far past this is not one.
constexpr qint64 maxInventoryBytes = 16 * 1024 * 1024;

// The line without its comment: '#' opens one at the start or after whitespace.
QString withoutComment(const QString &line)
{
    for (qsizetype i = 0; i < line.size(); ++i)
        if (line.at(i) == QLatin1Char('#') && (i == 0 || line.at(i - 1).isSpace()))
            return line.left(i);
    return line;
}

} // namespace

bool DeviceInventory::fail(const QString &message)
{
    m_error = message;
    return false;
}

bool DeviceInventory::add(const QString &value, const QString &where)
{
    // Messages about a file's line lead with FILE:LINE; those about options read as before.
    const QString prefix = where.isEmpty() ? QString() : where + QStringLiteral(": ");
    QString why;
    const std::optional<DeviceEndpoint> device = DeviceEndpoint::parse(value, &why);
    if (!device)
        return fail(
            QStringLiteral("%1%2 \"%3\" is malformed: %4 (expected HOST, HOST:PORT or "
                           "[IPV6]:PORT)")
                .arg(prefix,
                     where.isEmpty() ? QStringLiteral("--device") : QStringLiteral("device"), value,
                     why));
    // Compared in one spelling per device, so 127.0.0.1 and 127.0.0.1:2100 are the same.
    const QString key = device->key();
    const int first = m_seen.value(key, -1);
    m_devices << *device;
    m_values << value;
    m_wheres << where;
    if (first < 0) {
        m_seen.insert(key, int(m_devices.size() - 1));
        return true;
    }
    return fail(sameDevice(first, int(m_devices.size() - 1), key));
}

QString DeviceInventory::sameDevice(int first, int second, const QString &key) const
{
    const QString &where = m_wheres.at(second);
    const QString &firstWhere = m_wheres.at(first);
    if (where.isEmpty() && firstWhere.isEmpty()) {
        if (m_devices.at(first).label() == m_devices.at(second).label())
            return QStringLiteral("device %1 is given twice").arg(m_devices.at(second).label());
        return QStringLiteral("--device %1 and --device %2 reach the same device (%3); give each "
                              "device once")
            .arg(m_values.at(first), m_values.at(second), key);
    }
    const QString firstSaid = firstWhere.isEmpty()
                                  ? QStringLiteral("by --device %1").arg(m_values.at(first))
                                  : QStringLiteral("at %1").arg(firstWhere);
    const QString prefix = where.isEmpty() ? QString() : where + QStringLiteral(": ");
    if (m_devices.at(first).label() == m_devices.at(second).label())
        return QStringLiteral("%1device %2 is given twice (also %3)")
            .arg(prefix, m_devices.at(second).label(), firstSaid);
    return QStringLiteral("%1%2 reaches the same device as %3 (%4), %5; give each device once")
        .arg(prefix, m_values.at(second), m_values.at(first),
             firstWhere.isEmpty() ? QStringLiteral("--device") : firstWhere, key);
}

bool DeviceInventory::addOption(const QString &value)
{
    return add(value, QString());
}

bool DeviceInventory::addFile(const QString &name)
{
    QFile file;
    const bool stdinput = name == QLatin1String("-");
    const bool opened = stdinput ? file.open(stdin, QIODevice::ReadOnly)
                                 : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    if (!opened)
        return fail(QStringLiteral("--devices-from '%1': cannot read it: %2")
                        .arg(name, file.errorString()));
    // A pipe may hand its text over in pieces.
    QByteArray bytes;
    for (QByteArray piece; bytes.size() <= maxInventoryBytes &&
                           !(piece = file.read(maxInventoryBytes + 1 - bytes.size())).isEmpty();)
        bytes += piece;
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("--devices-from '%1': cannot read it: %2")
                        .arg(name, file.errorString()));
    if (bytes.size() > maxInventoryBytes)
        return fail(QStringLiteral("--devices-from '%1': larger than %2 MiB; not an inventory")
                        .arg(name)
                        .arg(maxInventoryBytes / (1024 * 1024)));
    return addText(bytes, stdinput ? QStringLiteral("stdin") : name);
}

bool DeviceInventory::addText(const QByteArray &bytes, const QString &name)
{
    const QList<QByteArray> lines = bytes.split('\n');
    const qsizetype before = m_devices.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString value = withoutComment(QString::fromUtf8(lines.at(i))).trimmed();
        if (value.isEmpty())
            continue;
        if (!add(value, QStringLiteral("%1:%2").arg(name).arg(i + 1)))
            return false;
    }
    // An empty inventory must not fall back to ZELKOR_DEVICE or the built-in address.
    if (m_devices.size() == before)
        return fail(QStringLiteral("--devices-from '%1' names no device").arg(name));
    return true;
}

bool DeviceInventory::checkResolved(int timeoutMsecs)
{
    // Two spellings of one device (a name and its address, an IPv4-mapped IPv6 address) would
    // have it upgraded twice at once.
    if (m_devices.size() < 2)
        return true;
    QStringList problems;
    const QList<QStringList> keys = DeviceEndpoint::resolveKeys(m_devices, timeoutMsecs, &problems);
    // A name that resolves only later, or not at all now, could reach a device given again
    // under another spelling: it is refused, never passed through.
    for (int i = 0; i < problems.size(); ++i) {
        if (problems.at(i).isEmpty())
            continue;
        const QString &where = m_wheres.at(i);
        return fail(
            QStringLiteral("%1%2 %3; nothing was sent")
                .arg(where.isEmpty() ? QStringLiteral("--device ") : where + QStringLiteral(": "),
                     m_values.at(i), problems.at(i)));
    }
    QHash<QString, int> reached;
    for (int i = 0; i < keys.size(); ++i) {
        for (const QString &key : keys.at(i)) {
            const int first = reached.value(key, -1);
            if (first >= 0 && first != i)
                return fail(sameDevice(first, i, key));
            reached.insert(key, i);
        }
    }
    return true;
}
