#ifndef DEVICEINVENTORY_H
#define DEVICEINVENTORY_H

#include "device/deviceendpoint.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The devices of one run, from --device options and an inventory file, in that order. Each is
// parsed as --device is, and one device given twice (in two spellings, or once in each place)
// is refused, naming where each was given: "--device HOST" or "FILE:LINE".
class DeviceInventory
{
public:
    // One --device value.
    [[nodiscard]] bool addOption(const QString &value);
    // An inventory: one HOST[:PORT] per line; blank lines, whole-line '#' comments and '#'
    // comments after whitespace are allowed. `name` is how messages name it ("-" reads stdin,
    // named "stdin"). A file that cannot be read is refused.
    [[nodiscard]] bool addFile(const QString &name);
    // The same from the inventory's text; `name` leads every message about its lines.
    [[nodiscard]] bool addText(const QByteArray &bytes, const QString &name);

    // Two spellings that reach one address and port (a name and its address) are refused too;
    // names are resolved side by side within timeoutMsecs, and one not resolved by then (or
    // that has no address) is refused. Runs the event loop meanwhile.
    [[nodiscard]] bool checkResolved(int timeoutMsecs);

    const QList<DeviceEndpoint> &devices() const { return m_devices; }
    QString errorMessage() const { return m_error; }

private:
    // `where`: "FILE:LINE" for a file's line, empty for an option.
    bool add(const QString &value, const QString &where);
    bool fail(const QString &message);
    // The refusal of the device at `second` as the one at `first`, both named where given.
    QString sameDevice(int first, int second, const QString &key) const;

    QList<DeviceEndpoint> m_devices;
    // Each device as written, and where: "FILE:3", or empty for --device.
    QStringList m_values;
    QStringList m_wheres;
    QHash<QString, int> m_seen;
    QString m_error;
};

#endif // DEVICEINVENTORY_H
