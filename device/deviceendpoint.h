#ifndef DEVICEENDPOINT_H
#define DEVICEENDPOINT_H

#include "device/deviceprotocol.h"

#include <QString>

#include <optional>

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
};

#endif // DEVICEENDPOINT_H
