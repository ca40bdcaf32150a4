#ifndef DEVICEINVENTORY_H
#define DEVICEINVENTORY_H

#include "device/deviceendpoint.h"

#include <QHash>
#include <QList>
#include <QString>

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
    // names are resolved side by side within timeoutMsecs. Runs the event loop meanwhile.
    [[nodiscard]] bool checkResolved(int timeoutMsecs);

    const QList<DeviceEndpoint> &devices() const { return m_devices; }
    QString errorMessage() const { return m_error; }

private:
    bool add(const QString &value, const QString &origin, const QString &prefix);
    bool fail(const QString &message);

    QList<DeviceEndpoint> m_devices;
    // Where each device was given, in the order of devices: "--device 127.0.0.1" or "FILE:3".
    QList<QString> m_origins;
    // Whether each came from a file, whose messages are led by "FILE:LINE: ".
    QList<bool> m_fromFile;
    QHash<QString, int> m_seen;
    QString m_error;
};

#endif // DEVICEINVENTORY_H
