#include "commandline.h"

#include "device/deviceprotocol.h"
#include "device/firmwareimage.h"
#include "net/ftpclient.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cmath>
#include <limits>
#include <unistd.h>

namespace {

const QString deviceOption = QStringLiteral("device");
const QString jobsOption = QStringLiteral("jobs");
const QString jsonOption = QStringLiteral("json");
const QString verdictTimeoutOption = QStringLiteral("verdict-timeout");
const QString minRateOption = QStringLiteral("min-rate");
const QString stallTimeoutOption = QStringLiteral("stall-timeout");
const QString quietOption = QStringLiteral("quiet");
const QString verboseOption = QStringLiteral("verbose");
const QString noProgressOption = QStringLiteral("no-progress");
// OUT that names stdout.
const QString stdoutPath = QStringLiteral("-");
// Device names are resolved before anything is sent, all of them within this.
constexpr int resolveTimeoutMsecs = 10000;

QString sameDevice(const QString &first, const QString &second, const QString &key)
{
    return QStringLiteral("--device %1 and --device %2 reach the same device (%3); give each "
                          "device once")
        .arg(first, second, key);
}

} // namespace

QString CommandLine::helpText()
{
    return QStringLiteral(
        "Usage: zelkorctl [--device HOST[:PORT]]... [--jobs N] [--json] "
        "[--verdict-timeout SECONDS] COMMAND ...\n"
        "\n"
        "Upgrades Zelkor devices and fetches their service captures, on one device or many at\n"
        "once, without a window. Options may stand before or after the command.\n"
        "\n"
        "Commands:\n"
        "  upgrade FIRMWARE     send FIRMWARE to each device, ask for its verdict, report it\n"
        "  capture-image OUT    fetch the screen frame; OUT's suffix picks PNG, BMP or JPEG\n"
        "  capture-log OUT      fetch the log and save it byte for byte\n"
        "  probe                connect, log in and leave: is each device there and ready?\n"
        "\n"
        "Options:\n"
        "  -d, --device HOST[:PORT]   a device to work on (port 2100 if none is given); repeat\n"
        "                             it for several. Without it: ZELKOR_DEVICE, else the\n"
        "                             built-in address. IPv6 in brackets: [::1]:2100.\n"
        "                             Two that reach one address and port are refused\n"
        "  -j, --jobs N               at most N devices at once (default 16); fewer, with a\n"
        "                             notice, when the limit on open files is too low\n"
        "  --json                     JSON Lines on stdout: progress events and one result\n"
        "                             per device, nothing else\n"
        "  --no-progress              no progress events (--json) or live lines\n"
        "  -q, --quiet                only the final table and errors\n"
        "  --verbose                  each device's FTP dialogue on stderr\n"
        "  --verdict-timeout SECONDS  how long to wait for the device's verdict after the\n"
        "                             upload (default 900); the answer to the upgrade\n"
        "                             request is awaited 60 s at most\n"
        "  --min-rate BYTES           a transfer moving fewer bytes per second than this,\n"
        "                             on average over the stall timeout, fails (default\n"
        "                             1024; 0: no limit)\n"
        "  --stall-timeout SECONDS    the span of that average (default 60)\n"
        "  -h, --help                 show this help\n"
        "  -v, --version              show the version\n"
        "\n"
        "OUT may be an existing directory, and with several devices it must be one; each\n"
        "device's file goes there as HOST_PORT-zelkor_image.png (PNG) or\n"
        "HOST_PORT-zelkor_log.txt, an IPv6 host written in full with '-' between its groups.\n"
        "OUT '-' writes one device's file to stdout (the frame as PNG) and the report to\n"
        "stderr; not with --json.\n"
        "\n"
        "Exit status: 0 every device succeeded; 1 at least one device failed or said the\n"
        "upgrade was unsuccessful; 2 usage error, nothing sent; 3 some output could not\n"
        "be written (said on stderr); 130 interrupted.\n");
}

bool CommandLine::fail(const QString &message)
{
    m_error = message;
    return false;
}

CommandLine::Result CommandLine::parse(const QStringList &arguments)
{
    m_plan = FleetPlan();
    m_error.clear();

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption({{QStringLiteral("d"), deviceOption},
                      QStringLiteral("A device."),
                      QStringLiteral("HOST[:PORT]")});
    parser.addOption({{QStringLiteral("j"), jobsOption},
                      QStringLiteral("Devices at once."),
                      QStringLiteral("N")});
    parser.addOption({jsonOption, QStringLiteral("JSON Lines on stdout.")});
    parser.addOption({{QStringLiteral("q"), quietOption}, QStringLiteral("Only the table.")});
    parser.addOption({verboseOption, QStringLiteral("The dialogue on stderr.")});
    parser.addOption({noProgressOption, QStringLiteral("No progress.")});
    parser.addOption(
        {verdictTimeoutOption, QStringLiteral("Verdict timeout."), QStringLiteral("SECONDS")});
    parser.addOption({minRateOption, QStringLiteral("Minimum rate."), QStringLiteral("BYTES")});
    parser.addOption(
        {stallTimeoutOption, QStringLiteral("Stall timeout."), QStringLiteral("SECONDS")});

    if (!parser.parse(arguments)) {
        fail(parser.errorText());
        return Result::UsageError;
    }
    if (parser.isSet(help))
        return Result::Help;
    if (parser.isSet(version))
        return Result::Version;

    for (const QString &name :
         {jobsOption, verdictTimeoutOption, minRateOption, stallTimeoutOption}) {
        if (parser.values(name).size() > 1) {
            fail(QStringLiteral("--%1 is given more than once").arg(name));
            return Result::UsageError;
        }
    }

    if (parser.isSet(jobsOption)) {
        bool ok = false;
        const int jobs = parser.value(jobsOption).toInt(&ok);
        if (!ok || jobs < 1) {
            fail(QStringLiteral("--jobs wants a whole number of at least 1, not '%1'")
                     .arg(parser.value(jobsOption)));
            return Result::UsageError;
        }
        m_plan.jobs = jobs;
    }
    if (parser.isSet(verdictTimeoutOption)) {
        bool ok = false;
        const double seconds = parser.value(verdictTimeoutOption).toDouble(&ok);
        const double limit = std::numeric_limits<int>::max() / 1000.0;
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > limit) {
            fail(QStringLiteral("--verdict-timeout wants a number of seconds above 0 (at most "
                                "%1), not '%2'")
                     .arg(qint64(limit))
                     .arg(parser.value(verdictTimeoutOption)));
            return Result::UsageError;
        }
        m_plan.verdictTimeoutMsecs = int(std::ceil(seconds * 1000));
    }
    if (parser.isSet(minRateOption)) {
        bool ok = false;
        const qint64 bytes = parser.value(minRateOption).toLongLong(&ok);
        if (!ok || bytes < 0) {
            fail(QStringLiteral("--min-rate wants a whole number of bytes per second, 0 or "
                                "more, not '%1'")
                     .arg(parser.value(minRateOption)));
            return Result::UsageError;
        }
        m_plan.minRateBytes = bytes;
    }
    if (parser.isSet(stallTimeoutOption)) {
        bool ok = false;
        const double seconds = parser.value(stallTimeoutOption).toDouble(&ok);
        const double limit = std::numeric_limits<int>::max() / 1000.0;
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > limit) {
            fail(QStringLiteral("--stall-timeout wants a number of seconds above 0 (at most "
                                "%1), not '%2'")
                     .arg(qint64(limit))
                     .arg(parser.value(stallTimeoutOption)));
            return Result::UsageError;
        }
        m_plan.stallTimeoutMsecs = int(std::ceil(seconds * 1000));
    }
    m_plan.json = parser.isSet(jsonOption);
    m_plan.quiet = parser.isSet(quietOption);
    m_plan.verbose = parser.isSet(verboseOption);
    m_plan.noProgress = parser.isSet(noProgressOption);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        fail(QStringLiteral("no command given (upgrade, capture-image, capture-log or probe)"));
        return Result::UsageError;
    }
    const QString &command = positional.first();
    if (command == QLatin1String("upgrade"))
        m_plan.command = FleetPlan::Command::Upgrade;
    else if (command == QLatin1String("capture-image"))
        m_plan.command = FleetPlan::Command::CaptureImage;
    else if (command == QLatin1String("capture-log"))
        m_plan.command = FleetPlan::Command::CaptureLog;
    else if (command == QLatin1String("probe"))
        m_plan.command = FleetPlan::Command::Probe;
    else {
        fail(QStringLiteral("unknown command '%1' (upgrade, capture-image, capture-log or probe)")
                 .arg(command));
        return Result::UsageError;
    }
    if (m_plan.command == FleetPlan::Command::Probe) {
        if (positional.size() > 1) {
            fail(
                QStringLiteral("unexpected argument '%1': probe takes none").arg(positional.at(1)));
            return Result::UsageError;
        }
        return takeDevices(parser.values(deviceOption)) ? Result::Run : Result::UsageError;
    }
    if (positional.size() != 2) {
        fail(positional.size() < 2
                 ? QStringLiteral("%1 wants %2")
                       .arg(command, m_plan.command == FleetPlan::Command::Upgrade
                                         ? QStringLiteral("a FIRMWARE file")
                                         : QStringLiteral("an OUT path"))
                 : QStringLiteral("unexpected argument '%1'").arg(positional.at(2)));
        return Result::UsageError;
    }

    if (!takeDevices(parser.values(deviceOption)))
        return Result::UsageError;
    const bool ok = m_plan.command == FleetPlan::Command::Upgrade ? checkFirmware(positional.at(1))
                                                                  : planOutputs(positional.at(1));
    return ok ? Result::Run : Result::UsageError;
}

bool CommandLine::takeDevices(const QStringList &values)
{
    if (values.isEmpty()) {
        QString why;
        const std::optional<DeviceEndpoint> device = DeviceEndpoint::fromEnvironment(&why);
        if (!device)
            return fail(why);
        m_plan.devices << *device;
        return true;
    }
    QHash<QString, int> seen;
    for (const QString &value : values) {
        QString why;
        const std::optional<DeviceEndpoint> device = DeviceEndpoint::parse(value, &why);
        if (!device)
            return fail(QStringLiteral("--device \"%1\" is malformed: %2 (expected HOST, "
                                       "HOST:PORT or [IPV6]:PORT)")
                            .arg(value, why));
        // Compared in one spelling per device, so 127.0.0.1 and 127.0.0.1:2100 are the same.
        const QString key = device->key();
        const int first = seen.value(key, -1);
        if (first >= 0 && m_plan.devices.at(first).label() == device->label())
            return fail(QStringLiteral("device %1 is given twice").arg(device->label()));
        if (first >= 0)
            return fail(sameDevice(values.at(first), value, key));
        seen.insert(key, int(m_plan.devices.size()));
        m_plan.devices << *device;
    }
    // Two spellings of one device (a name and its address, an IPv4-mapped IPv6 address) would
    // have it upgraded twice at once.
    if (m_plan.devices.size() < 2)
        return true;
    const QList<QStringList> keys =
        DeviceEndpoint::resolveKeys(m_plan.devices, resolveTimeoutMsecs);
    QHash<QString, int> reached;
    for (int i = 0; i < keys.size(); ++i) {
        for (const QString &key : keys.at(i)) {
            const int first = reached.value(key, -1);
            if (first >= 0 && first != i)
                return fail(sameDevice(values.at(first), values.at(i), key));
            reached.insert(key, i);
        }
    }
    return true;
}

bool CommandLine::checkFirmware(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    FirmwareImage::Problem problem = FirmwareImage::Problem::None;
    QString systemError;
    const std::unique_ptr<QFile> opened = FirmwareImage::open(path, &problem, &systemError);
    switch (problem) {
    case FirmwareImage::Problem::None:
        break;
    case FirmwareImage::Problem::Missing:
        return fail(QStringLiteral("firmware '%1': no such file").arg(path));
    case FirmwareImage::Problem::NotRegular:
        return fail(QStringLiteral("firmware '%1': not a regular file").arg(path));
    case FirmwareImage::Problem::Empty:
        return fail(QStringLiteral("firmware '%1': the file is empty").arg(path));
    case FirmwareImage::Problem::Unreadable:
        return fail(QStringLiteral("firmware '%1': cannot read it: %2").arg(path, systemError));
    }
    if (name.isEmpty() || FtpClient::holdsLineBreak(name))
        return fail(QStringLiteral("firmware '%1': the device cannot take a name holding a line "
                                   "break or NUL; rename the file")
                        .arg(path.simplified()));

    QString readError;
    const std::optional<FirmwareImage::Measure> measured =
        FirmwareImage::measure(*opened, &readError);
    if (!measured)
        return fail(QStringLiteral("firmware '%1': cannot read it: %2").arg(path, readError));
    if (measured->size == 0)
        return fail(QStringLiteral("firmware '%1': the file is empty").arg(path));

    m_plan.firmwarePath = info.absoluteFilePath();
    m_plan.firmwareSize = measured->size;
    m_plan.firmwareSha256 = measured->sha256;
    return true;
}

bool CommandLine::planOutputs(const QString &out)
{
    const bool image = m_plan.command == FleetPlan::Command::CaptureImage;
    if (out.isEmpty())
        return fail(QStringLiteral("OUT is empty"));
    if (out == stdoutPath) {
        // One file's bytes on stdout: nothing else may go there, and only one device's.
        if (m_plan.json)
            return fail(QStringLiteral("OUT '-' writes the file to stdout, where --json would "
                                       "write its lines; give a file or a directory"));
        if (m_plan.devices.size() > 1)
            return fail(QStringLiteral("OUT '-' takes one device's file, and %1 devices are "
                                       "given; give a directory")
                            .arg(m_plan.devices.size()));
        // The device's bytes as they came: a terminal would act on them.
        if (::isatty(STDOUT_FILENO))
            return fail(QStringLiteral("OUT '-' writes the device's file unchanged, and stdout "
                                       "is a terminal; redirect it to a file or a program"));
        m_plan.toStdout = true;
        // The frame's pixels exact, whatever reads it.
        if (image)
            m_plan.imageFormat = "PNG";
        return true;
    }
    const QFileInfo info(out);

    if (info.isDir()) {
        // In a directory every device gets its own file; PNG keeps the frame's pixels exact.
        if (image)
            m_plan.imageFormat = "PNG";
        const QDir dir(out);
        for (const DeviceEndpoint &device : std::as_const(m_plan.devices)) {
            const QString fileName =
                device.fileStem() + QLatin1Char('-') +
                (image ? QStringLiteral("zelkor_image.png") : QString(DeviceProtocol::logFileName));
            const QString path = dir.filePath(fileName);
            const QFileInfo target(path);
            if (target.isSymLink())
                return fail(QStringLiteral("'%1' is a symbolic link; refusing to write through it")
                                .arg(path));
            if (target.exists() && !target.isFile())
                return fail(QStringLiteral("'%1' exists and is not a regular file").arg(path));
            m_plan.outputPaths << path;
        }
        return true;
    }

    if (m_plan.devices.size() > 1)
        return fail(QStringLiteral("with several devices OUT must be an existing directory, and "
                                   "'%1' is not one")
                        .arg(out));
    if (out.endsWith(QLatin1Char('/')))
        return fail(QStringLiteral("'%1': no such directory").arg(out));
    if (info.isSymLink())
        return fail(
            QStringLiteral("'%1' is a symbolic link; refusing to write through it").arg(out));
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("'%1' exists and is not a regular file").arg(out));
    const QFileInfo parent(info.absolutePath());
    if (!parent.isDir())
        return fail(
            QStringLiteral("'%1': the folder %2 does not exist").arg(out, parent.filePath()));
    if (image) {
        const QString suffix = info.suffix().toLower();
        if (suffix == QLatin1String("png"))
            m_plan.imageFormat = "PNG";
        else if (suffix == QLatin1String("bmp"))
            m_plan.imageFormat = "BMP";
        else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
            m_plan.imageFormat = "JPEG";
        else
            return fail(QStringLiteral("'%1': the suffix picks the format and must be .png, .bmp, "
                                       ".jpg or .jpeg")
                            .arg(out));
    }
    m_plan.outputPaths << info.absoluteFilePath();
    return true;
}
