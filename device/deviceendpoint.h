#ifndef DEVICEENDPOINT_H
#define DEVICEENDPOINT_H

#include "device/deviceprotocol.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QHostAddress;

// Where the device's FTP service is reached. The built-in address is where the device sits on
// its own link; ZELKOR_DEVICE overrides it for sites that put devices elsewhere and for trying
// the program against a simulator.
class DeviceEndpoint
{
public:
    static constexpr const char *environmentVariable = "ZELKOR_DEVICE";
    static constexpr quint16 defaultPort = DeviceProtocol::ftpPort;

    QString host;
    quint16 port = defaultPort;

    static DeviceEndpoint builtIn();
    // HOST:PORT as people and reports write it, an IPv6 address in brackets.
    QString label() const;
    // Accepts "HOST", "HOST:PORT", "[IPV6]" and "[IPV6]:PORT"; on failure returns nothing and
    // says why in errorMessage.
    [[nodiscard]] static std::optional<DeviceEndpoint> parse(const QString &text,
                                                             QString *errorMessage);
    // The built-in endpoint unless the environment overrides it; nothing when the override is
    // malformed (the program must then refuse to start rather than reach the built-in address).
    [[nodiscard]] static std::optional<DeviceEndpoint> fromEnvironment(QString *errorMessage);

    // This endpoint's identity as far as it can be told without a resolver: a literal address
    // its key below, a name folded to lower case with its port ("zelkor-7:2100").
    QString key() const;
    // The identity as a file-name part, "127.0.0.1_2100": no ':', no brackets, never a leading
    // '-' or '.', one spelling per device. IPv6 is written in full with '-' between the groups
    // ("0000-0000-0000-0000-0000-0000-0000-0001_2100"), a scope's letters and digits after it.
    QString fileStem() const;

    // One device's identity: its address and port in one spelling, "127.0.0.1:2100",
    // "[::1]:2100". An IPv4-mapped IPv6 address is the IPv4 address it carries.
    static QString key(const QHostAddress &address, quint16 port);
    // The identities every endpoint reaches: a literal address its one key, a name one key for
    // each address it resolves to. Names are resolved side by side and all within
    // timeoutMsecs; one not resolved by then, or that resolved to no address, has no key, and
    // `problems` (when given) holds why at its index (empty for the others). Runs the event
    // loop meanwhile.
    static QList<QStringList> resolveKeys(const QList<DeviceEndpoint> &endpoints, int timeoutMsecs,
                                          QStringList *problems = nullptr);
};

#endif // DEVICEENDPOINT_H
