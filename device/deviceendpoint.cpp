/*
 * Turns a device setting into a checked host and port, and turns endpoints into text that can be
 * compared or used in a file name. fromEnvironment() takes the built-in endpoint or passes the
 * variable's value to parse(), which refuses hosts that could be read in more than one way. The
 * identity methods first fold an IPv4-mapped IPv6 literal into its IPv4 address, so both spellings
 * of one device agree. Only resolveKeys() asks the resolver, and it blocks its caller in a nested
 * event loop until the names are answered or time runs out.
 */
#include "deviceendpoint.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTimer>

namespace {

const char builtInAddress[] = "192.168.10.1";

// Each label has 1 to 63 characters (two ends and up to 61 between) and neither starts nor ends
// with '-', so "a-.b" fails. The lookahead caps the whole text at 253 characters, a final dot
// included.
bool isHostName(const QString &host)
{
    // Anchored whole: a plain '$' would also accept a trailing line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?")));
    return pattern.match(host).hasMatch();
}

bool isCanonicalIPv4(const QString &host)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
                       "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")));
    return pattern.match(host).hasMatch();
}

// A top-level label is never a number; one that is (decimal, or hex with 0x) means the whole
// text may be read as an address.
bool looksNumeric(const QString &host)
{
    static const QRegularExpression numberLabel(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+|0[xX][0-9A-Fa-f]*")));
    // A final dot would leave an empty last label and hide the number before it: "127.1." becomes
    // "127.1", whose last label "1" is numeric.
    QString name = host;
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return numberLabel.match(name.section(QLatin1Char('.'), -1)).hasMatch();
}

std::optional<quint16> parsePort(const QString &text)
{
    // The digits are checked first because toInt() alone would also take a sign or surrounding
    // spaces. Five digits reach 99999 at most, which an int holds, so the range test below sees
    // the true value.
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int port = text.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// The address a literal host names, an IPv4-mapped IPv6 address as the IPv4 address it carries;
// null for a name.
QHostAddress identityAddress(const QString &host)
{
    const QHostAddress address(host);
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(ipv4);
    return address;
}

} // namespace

DeviceEndpoint DeviceEndpoint::builtIn()
{
    return DeviceEndpoint{QString::fromLatin1(builtInAddress), defaultPort};
}

QString DeviceEndpoint::label() const
{
    // A colon in the host can only belong to an IPv6 address; without brackets the port could not
    // be told from its last group.
    const QString name =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return name + QLatin1Char(':') + QString::number(port);
}

std::optional<DeviceEndpoint> DeviceEndpoint::parse(const QString &text, QString *errorMessage)
{
    // Every refusal goes through here, so errorMessage may be null and is left untouched on
    // success.
    const auto fail = [&](const QString &why) -> std::optional<DeviceEndpoint> {
        if (errorMessage)
            *errorMessage = why;
        return std::nullopt;
    };

    DeviceEndpoint endpoint;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("missing ']' after the IPv6 address"));
        // In "[::1]:2100" the bracket closes at index 4, so three characters, "::1", are the host
        // and ":2100" is the rest. Empty brackets give an empty host, which the address check
        // below refuses.
        endpoint.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return fail(QStringLiteral("expected ':PORT' after ']'"));
            portText = rest.mid(1);
            if (portText.isEmpty())
                return fail(QStringLiteral("empty port"));
        }
        QHostAddress address;
        if (!address.setAddress(endpoint.host) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("'%1' is not an IPv6 address").arg(endpoint.host));
    } else {
        // With two colons the split between host and port would be a guess, as in "fe80::1:2100".
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon >= 0 && text.indexOf(QLatin1Char(':'), colon + 1) >= 0)
            return fail(QStringLiteral("write an IPv6 address in brackets, as [ADDRESS]:PORT"));
        endpoint.host = colon >= 0 ? text.left(colon) : text;
        if (colon >= 0) {
            portText = text.mid(colon + 1);
            if (portText.isEmpty())
                return fail(QStringLiteral("empty port"));
        }
        if (endpoint.host.isEmpty())
            return fail(QStringLiteral("no host"));
        if (!isHostName(endpoint.host))
            return fail(
                QStringLiteral("'%1' is not a host name or IPv4 address").arg(endpoint.host));
        // Only the canonical dotted-decimal form is an address here. Resolvers also read hex,
        // octal and short forms (0xc0a80a01, 0177.0.0.1, 127.1) as numbers, so a name that one
        // of them could take for a number is refused rather than guessed at.
        if (looksNumeric(endpoint.host) && !isCanonicalIPv4(endpoint.host))
            return fail(QStringLiteral("'%1' is not an IPv4 address in dotted-decimal form "
                                       "(four numbers 0-255 without leading zeros)")
                            .arg(endpoint.host));
    }

    // No port text here means none was written, since a colon with nothing after it has already
    // failed. The endpoint then keeps defaultPort.
    if (!portText.isEmpty()) {
        const std::optional<quint16> port = parsePort(portText);
        if (!port)
            return fail(QStringLiteral("'%1' is not a port number (1-65535)").arg(portText));
        endpoint.port = *port;
    }
    return endpoint;
}

std::optional<DeviceEndpoint> DeviceEndpoint::fromEnvironment(QString *errorMessage)
{
    // A variable that is set but empty does not count as absent: parse() refuses it with "no
    // host".
    if (!qEnvironmentVariableIsSet(environmentVariable))
        return builtIn();
    const QString value = qEnvironmentVariable(environmentVariable);
    QString why;
    std::optional<DeviceEndpoint> endpoint = parse(value, &why);
    if (!endpoint && errorMessage)
        *errorMessage = QStringLiteral("%1=\"%2\" is malformed: %3 (expected HOST, HOST:PORT or "
                                       "[IPV6]:PORT)")
                            .arg(QLatin1String(environmentVariable), value, why);
    return endpoint;
}

QString DeviceEndpoint::key(const QHostAddress &address, quint16 port)
{
    // This holds for a plain IPv4 address as well as a mapped one, so both are written without
    // brackets.
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    QString host;
    if (mapped)
        host = QHostAddress(ipv4).toString();
    else
        host = QLatin1Char('[') + address.toString().toLower() + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(port);
}

QString DeviceEndpoint::key() const
{
    // A literal goes through the same overload that resolveKeys() uses, so the two results can be
    // compared as text. A name stays a name here and does not match the keys of its addresses.
    const QHostAddress address = identityAddress(host);
    if (!address.isNull())
        return key(address, port);
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

QString DeviceEndpoint::fileStem() const
{
    const QHostAddress address = identityAddress(host);
    QString name;
    // Mapped addresses have already become IPv4 and take the next branch.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        QStringList groups;
        // Two bytes make one group, padded to four digits: for ::1 the last pair, 0 and 1, gives
        // "0001". The eight full groups avoid the "::" short form and its colons.
        for (int i = 0; i < 16; i += 2)
            groups << QStringLiteral("%1").arg(bytes[i] << 8 | bytes[i + 1], 4, 16,
                                               QLatin1Char('0'));
        name = groups.join(QLatin1Char('-'));
        QString scope;
        // A scope may hold characters unfit for a file name, so only ASCII letters and digits
        // stay: "eth0.1" becomes "eth01".
        for (const QChar c : address.scopeId())
            if (c.isLetterOrNumber() && c.unicode() < 128)
                scope += c;
        if (!scope.isEmpty())
            name += QLatin1Char('-') + scope;
    } else if (!address.isNull()) {
        name = address.toString();
    } else {
        name = host.toLower();
    }
    return name + QLatin1Char('_') + QString::number(port);
}

QList<QStringList> DeviceEndpoint::resolveKeys(const QList<DeviceEndpoint> &endpoints,
                                               int timeoutMsecs, QStringList *problems)
{
    // These three lists share the index of endpoints and have their full size from the start, so
    // answers can arrive in any order and still land in their own place.
    QList<QStringList> keys(endpoints.size());
    QStringList why(endpoints.size());
    QList<bool> answered(endpoints.size(), true);
    QEventLoop loop;
    QList<int> lookups;
    int pending = 0;
    for (int i = 0; i < endpoints.size(); ++i) {
        const DeviceEndpoint &endpoint = endpoints.at(i);
        const QHostAddress literal(endpoint.host);
        if (!literal.isNull()) {
            keys[i] << key(literal, endpoint.port);
            continue;
        }
        // Counted before the lookup starts, so its answer always finds itself in the count.
        ++pending;
        answered[i] = false;
        // The callback writes to locals of this function by reference; with the loop as its
        // context it cannot run once the loop is gone. The index and endpoint are copied because
        // they change with each pass.
        lookups << QHostInfo::lookupHost(
            endpoint.host, &loop,
            [&keys, &why, &answered, &pending, &loop, i, endpoint](const QHostInfo &info) {
                answered[i] = true;
                for (const QHostAddress &address : info.addresses()) {
                    const QString found = key(address, endpoint.port);
                    // An address listed twice, or as both IPv4 and its mapped form, gives one key.
                    if (!keys[i].contains(found))
                        keys[i] << found;
                }
                if (keys.at(i).isEmpty())
                    why[i] =
                        info.error() != QHostInfo::NoError
                            ? QStringLiteral("could not be resolved: %1").arg(info.errorString())
                            : QStringLiteral("could not be resolved: no address");
                if (--pending == 0)
                    loop.quit();
            });
    }
    // With literals only, nothing would end the loop before the time limit, so it is not entered.
    if (pending > 0) {
        QTimer::singleShot(timeoutMsecs, &loop, &QEventLoop::quit);
        loop.exec();
        for (const int id : std::as_const(lookups))
            QHostInfo::abortHostLookup(id);
    }
    // Only a lookup whose callback never ran is still unanswered here. A limit of 1500 ms reads
    // "1.5 s".
    for (int i = 0; i < endpoints.size(); ++i)
        if (!answered.at(i))
            why[i] = QStringLiteral("could not be resolved within %1 s")
                         .arg(QString::number(timeoutMsecs / 1000.0));
    if (problems)
        *problems = why;
    return keys;
}
