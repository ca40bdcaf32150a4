// Where the program looks for the device: the built-in address, and the ZELKOR_DEVICE override,
// which must never fall back to the built-in address when it is malformed.

#include "device/deviceendpoint.h"

#include <QHostAddress>
#include <QProcess>
#include <QTest>

// Checks how text naming a device becomes an endpoint, and which spellings count as one device. Qt
// Test pairs a test slot with the slot of the same name plus _data, runs it once per row of that
// table and hands it the columns through QFETCH. One test starts the built program and judges it
// by its exit code and stderr; the others call DeviceEndpoint directly. Rows share no state, so a
// case can be added by adding a row alone. The localhost case also depends on the resolver of the
// machine it runs on.
class tst_DeviceEndpoint : public QObject
{
    Q_OBJECT

private slots:
    void builtIn_isAPrivateIPv4AddressOnPort2100();
    void parse_data();
    void parse();
    void program_refusesAMalformedOverride_data();
    void program_refusesAMalformedOverride();

    void key_oneSpellingPerAddress_data();
    void key_oneSpellingPerAddress();
    void resolveKeys_namesAndLiterals();
    void identity_labelKeyAndFileStem_data();
    void identity_labelKeyAndFileStem();
};

void tst_DeviceEndpoint::builtIn_isAPrivateIPv4AddressOnPort2100()
{
    const DeviceEndpoint device = DeviceEndpoint::builtIn();
    QHostAddress address;
    // setAddress reads literals and looks nothing up, so a host name as the built-in address would
    // fail here.
    QVERIFY(address.setAddress(device.host));
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    // The three private-use blocks of RFC 1918: 10/8, 172.16/12 and 192.168/16.
    const quint32 ip = address.toIPv4Address();
    // The first octet is the top byte, so shifting right by 32 minus the prefix length leaves just
    // the prefix. For the /12 block that is 20: octets 172 and 16 are 0xAC and 0x10, and the
    // twelve bits kept are 0xAC1.
    QVERIFY((ip >> 24) == 0x0A || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8);
    QCOMPARE(device.port, quint16(2100));
}

// Accepted rows give the host and port expected. In refused rows those two columns are only
// filler: parse() does not compare them and asks for a reason instead.
void tst_DeviceEndpoint::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("host") << "127.0.0.1" << true << "127.0.0.1" << 2100;
    QTest::newRow("host:port") << "127.0.0.1:2121" << true << "127.0.0.1" << 2121;
    QTest::newRow("name") << "zelkor-bench-3.lab" << true << "zelkor-bench-3.lab" << 2100;
    // 65535 is the highest port taken; with the rows for 0 and 65536 below it pins the range to 1
    // to 65535.
    QTest::newRow("name:port") << "localhost:65535" << true << "localhost" << 65535;
    QTest::newRow("[v6]") << "[::1]" << true << "::1" << 2100;
    QTest::newRow("[v6]:port") << "[::1]:21" << true << "::1" << 21;
    QTest::newRow("zero octets") << "127.0.0.0" << true << "127.0.0.0" << 2100;
    QTest::newRow("top octets") << "255.255.255.255:21" << true << "255.255.255.255" << 21;
    // Digits at the front do not make a number of a name. The last label decides: "example" keeps
    // this one a name, where host.123 below is refused.
    QTest::newRow("name led by digits") << "3com.example" << true << "3com.example" << 2100;
    QTest::newRow("hex label inside a name") << "0x7f.example:21" << true << "0x7f.example" << 21;

    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("port only") << ":2100" << false << "" << 0;
    QTest::newRow("empty port") << "127.0.0.1:" << false << "" << 0;
    QTest::newRow("port 0") << "127.0.0.1:0" << false << "" << 0;
    // One past what quint16 holds: narrowed before the range check, 65536 would wrap to 0.
    QTest::newRow("port too big") << "127.0.0.1:65536" << false << "" << 0;
    QTest::newRow("signed port") << "127.0.0.1:+21" << false << "" << 0;
    // Without brackets the last colon could belong to the address or introduce port 1, so an IPv6
    // literal needs them.
    QTest::newRow("bare v6") << "::1" << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:2100" << false << "" << 0;
    QTest::newRow("v4 in brackets") << "[127.0.0.1]:2100" << false << "" << 0;
    QTest::newRow("junk after bracket") << "[::1]x" << false << "" << 0;
    QTest::newRow("space") << "127.0.0.1 :2100" << false << "" << 0;
    QTest::newRow("short dotted number") << "127.1" << false << "" << 0;
    QTest::newRow("octet too big") << "127.0.0.256" << false << "" << 0;
    // Forms a resolver reads as a number, never as a name: the built-in address in hex,
    // loopback in octal, leading zeros, hex octets, numeric top-level labels.
    QTest::newRow("hex number") << "0xc0a80a01" << false << "" << 0;
    QTest::newRow("hex number:port") << "0XC0A80A01:2100" << false << "" << 0;
    QTest::newRow("octal octet") << "0177.0.0.1" << false << "" << 0;
    QTest::newRow("leading zero") << "127.0.0.01" << false << "" << 0;
    QTest::newRow("hex octet") << "0x7f.0.0.1" << false << "" << 0;
    QTest::newRow("bare number") << "2130706433" << false << "" << 0;
    QTest::newRow("numeric top label") << "host.123" << false << "" << 0;
    QTest::newRow("hex top label") << "host.0x10" << false << "" << 0;
    QTest::newRow("dotted with trailing dot") << "127.0.0.1." << false << "" << 0;
    QTest::newRow("url") << "ftp://127.0.0.1" << false << "" << 0;
    // The text is not trimmed first: a trailing line break, as a script may leave behind, refuses
    // the whole value.
    QTest::newRow("line break") << "127.0.0.1\n" << false << "" << 0;
}

void tst_DeviceEndpoint::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);

    QString why;
    const std::optional<DeviceEndpoint> device = DeviceEndpoint::parse(text, &why);
    // A mismatch leaves the slot here, so the dereferences below are reached only when there is an
    // endpoint.
    QCOMPARE(device.has_value(), valid);
    if (valid) {
        QCOMPARE(device->host, host);
        QCOMPARE(int(device->port), port);
    } else {
        QVERIFY(!why.isEmpty());
    }
}

void tst_DeviceEndpoint::program_refusesAMalformedOverride_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("bad port") << "127.0.0.1:99999";
    QTest::newRow("empty") << "";
    QTest::newRow("the built-in address in hex") << "0xc0a80a01";
    QTest::newRow("octal loopback") << "0177.0.0.1:2100";
}

void tst_DeviceEndpoint::program_refusesAMalformedOverride()
{
    QFETCH(QString, value);
    // There the program has no console for its words: it says them in a box that waits for a
    // click.
    if (QSysInfo::productType() == QLatin1String("windows"))
        QSKIP("a Windows GUI program refuses in a box, not on stderr");

    // The real program, before any window: no display is needed to refuse.
    QProcess program;
    // Built on the inherited environment, so that the program still finds what it needs to load;
    // the two inserts replace any values already set there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZELKOR_DEVICE", value);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    // ZELKOR_PROGRAM must be defined by the build as a string literal, since QStringLiteral works
    // at compile time.
    program.start(QStringLiteral(ZELKOR_PROGRAM), {});
    // False if the program could not start or is still running after 20 s, so one that took the
    // value and carried on fails here.
    QVERIFY(program.waitForFinished(20000));
    // The exit code means something only after a normal exit, so a crash has to be ruled out
    // first.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(program.readAllStandardError().contains("ZELKOR_DEVICE"));
}

void tst_DeviceEndpoint::key_oneSpellingPerAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");

    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1:2100";
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:127.0.0.1"
                                      << "127.0.0.1:2100";
    // The last two groups, 7f00 and 0001, hold the four octets 7f 00 00 01, which are 127.0.0.1.
    QTest::newRow("IPv4-mapped, written long") << "0:0:0:0:0:ffff:7f00:1"
                                               << "127.0.0.1:2100";
    QTest::newRow("IPv6 compressed") << "::1"
                                     << "[::1]:2100";
    QTest::newRow("IPv6 written long") << "0:0:0:0:0:0:0:1"
                                       << "[::1]:2100";
    QTest::newRow("IPv6 upper case") << "FE80::A"
                                     << "[fe80::a]:2100";
    // Not an IPv4-mapped address: the IPv4-compatible form is IPv6 of its own.
    QTest::newRow("IPv4-compatible stays IPv6") << "::127.0.0.1"
                                                << "[::127.0.0.1]:2100";
}

void tst_DeviceEndpoint::key_oneSpellingPerAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    // The static overload takes an address already parsed. The port is the same in each row, so
    // only the address spelling can change the key.
    QCOMPARE(DeviceEndpoint::key(QHostAddress(address), 2100), key);
}

void tst_DeviceEndpoint::resolveKeys_namesAndLiterals()
{
    // The first two entries are one device spelled two ways and share port 21; the other ports
    // differ, so a key in the wrong place shows.
    const QList<DeviceEndpoint> endpoints{{QStringLiteral("127.0.0.1"), 21},
                                          {QStringLiteral("::ffff:127.0.0.1"), 21},
                                          {QStringLiteral("localhost"), 22},
                                          {QStringLiteral("::1"), 23}};
    const QList<QStringList> keys = DeviceEndpoint::resolveKeys(endpoints, 10000);
    // One list of keys per endpoint, in the order given, duplicates included. The size is checked
    // first because at() must not go past the end.
    QCOMPARE(keys.size(), endpoints.size());
    QCOMPARE(keys.at(0), QStringList{QStringLiteral("127.0.0.1:21")});
    QCOMPARE(keys.at(1), QStringList{QStringLiteral("127.0.0.1:21")});
    // localhost is a loopback address, in whatever families the resolver gives.
    QVERIFY(!keys.at(2).isEmpty());
    for (const QString &key : keys.at(2))
        QVERIFY2(key == QLatin1String("127.0.0.1:22") || key == QLatin1String("[::1]:22"),
                 qPrintable(key));
    QCOMPARE(keys.at(3), QStringList{QStringLiteral("[::1]:23")});
}

void tst_DeviceEndpoint::identity_labelKeyAndFileStem_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fileStem");

    QTest::newRow("IPv4") << "127.0.0.1:2101"
                          << "127.0.0.1:2101"
                          << "127.0.0.1:2101"
                          << "127.0.0.1_2101";
    // The label is not simply the text given: the default port is written out in it, as in the key
    // and the file stem.
    QTest::newRow("default port") << "127.0.0.1"
                                  << "127.0.0.1:2100"
                                  << "127.0.0.1:2100"
                                  << "127.0.0.1_2100";
    // Host names compare without regard to case, so the key and stem are lowered, while the label
    // keeps the user's capitals.
    QTest::newRow("host name, case folded") << "Zelkor-Line-7:2100"
                                            << "Zelkor-Line-7:2100"
                                            << "zelkor-line-7:2100"
                                            << "zelkor-line-7_2100";
    // No ':' '[' ']' in a file name, no leading '-' or '.', one spelling per address.
    QTest::newRow("IPv6 loopback") << "[::1]:2100"
                                   << "[::1]:2100"
                                   << "[::1]:2100"
                                   << "0000-0000-0000-0000-0000-0000-0000-0001_2100";
    // The label keeps the address as typed, but key and stem agree with the row above apart from
    // the port. The stem writes out all eight groups, since a compressed ::1 would begin with
    // separators.
    QTest::newRow("IPv6 written long") << "[0:0::1]:21"
                                       << "[0:0::1]:21"
                                       << "[::1]:21"
                                       << "0000-0000-0000-0000-0000-0000-0000-0001_21";
    // One device, one file: the mapped form names the IPv4 address it carries.
    QTest::newRow("IPv4-mapped IPv6") << "[::ffff:127.0.0.1]:2100"
                                      << "[::ffff:127.0.0.1]:2100"
                                      << "127.0.0.1:2100"
                                      << "127.0.0.1_2100";
}

void tst_DeviceEndpoint::identity_labelKeyAndFileStem()
{
    QFETCH(QString, given);
    QFETCH(QString, label);
    QFETCH(QString, key);
    QFETCH(QString, fileStem);

    QString why;
    const std::optional<DeviceEndpoint> device = DeviceEndpoint::parse(given, &why);
    QVERIFY2(device, qPrintable(why));
    QCOMPARE(device->label(), label);
    QCOMPARE(device->key(), key);
    QCOMPARE(device->fileStem(), fileStem);
}

// A QCoreApplication is enough here, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_DeviceEndpoint)
#include "tst_deviceendpoint.moc"
