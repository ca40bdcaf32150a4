/*
 * Turns the command line into a FleetPlan, a request for help or version, or a usage error whose
 * text is kept in m_error. parse goes in a fixed order: option values, then the command and the
 * options it takes, then the digest, the devices and the files. Later steps read what earlier ones
 * stored: planOutputs needs the command and the device list, and skipInstalled needs the devices,
 * the firmware digest and the age limit. The helpers report a problem through fail, whose false
 * travels back up to parse and becomes a UsageError.
 */
#include "commandline.h"

#include "ctl/commandoptions.h"
#include "ctl/deviceinventory.h"
#include "ctl/installedreceipts.h"
#include "ctl/standardstreams.h"
#include "device/deviceprotocol.h"
#include "device/firmwareimage.h"
#include "device/firmwareproblem.h"
#include "net/ftpclient.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cmath>
#include <limits>

namespace {

// Names without dashes, as QCommandLineParser looks them up. They must match the names
// CommandOptions registers: for a name it does not know, the parser prints a warning and answers
// as if the option were not set.
const QString deviceOption = QStringLiteral("device");
const QString jobsOption = QStringLiteral("jobs");
const QString jsonOption = QStringLiteral("json");
const QString verdictTimeoutOption = QStringLiteral("verdict-timeout");
const QString minRateOption = QStringLiteral("min-rate");
const QString stallTimeoutOption = QStringLiteral("stall-timeout");
const QString connectTimeoutOption = QStringLiteral("connect-timeout");
const QString devicesFromOption = QStringLiteral("devices-from");
const QString canaryOption = QStringLiteral("canary");
const QString maxFailuresOption = QStringLiteral("max-failures");
const QString retriesOption = QStringLiteral("retries");
const QString sha256Option = QStringLiteral("sha256");
const QString skipInstalledOption = QStringLiteral("skip-installed");
const QString skipInstalledMaxAgeOption = QStringLiteral("skip-installed-max-age");
const QString retryDelayOption = QStringLiteral("retry-delay");
// More retries than this would keep a broken device busy for hours at the longest back-off.
constexpr int maxRetries = 100;
const QString quietOption = QStringLiteral("quiet");
const QString verboseOption = QStringLiteral("verbose");
const QString noProgressOption = QStringLiteral("no-progress");
const QString helpOption = QStringLiteral("help");
const QString versionOption = QStringLiteral("version");
// OUT that names stdout.
const QString stdoutPath = QStringLiteral("-");
// Device names are resolved before anything is sent, all of them within this.
constexpr int resolveTimeoutMsecs = 10000;

// --help around the table's usage and options: what the tool does and its commands, then
// what OUT may be and the exit statuses.
const QString helpAbout = QStringLiteral(
    "\n"
    "Upgrades Zelkor devices and fetches their service captures, on one device or many at\n"
    "once, without a window. Options may stand before or after the command.\n"
    "\n"
    "Commands:\n"
    "  upgrade FIRMWARE     send FIRMWARE to each device, ask for its verdict, report it\n"
    "  capture-image OUT    fetch the screen frame; OUT's suffix picks PNG, BMP or JPEG\n"
    "  capture-log OUT      fetch the log and save it byte for byte\n"
    "  probe                connect, log in and leave: is each device there and ready?\n"
    "                       With --sha256 and --skip-installed: which would upgrade\n"
    "                       flash?\n"
    "\n"
    "Options:\n");
const QString helpClosing = QStringLiteral(
    "\n"
    "OUT may be an existing directory, and with several devices it must be one; each\n"
    "device's file goes there as HOST_PORT-zelkor_image.png (PNG) or\n"
    "HOST_PORT-zelkor_log.txt, an IPv6 host written in full with '-' between its groups.\n"
    "OUT '-' writes one device's file to stdout (the frame as PNG) and the report to\n"
    "stderr; not with --json.\n"
    "\n"
    "Exit status: 0 every device succeeded; 1 at least one device failed or said the\n"
    "upgrade was unsuccessful; 2 usage error, nothing sent; 3 some output could not\n"
    "be written (said on stderr); 4 a canary failed and the rest were skipped;\n"
    "5 --max-failures devices failed and the rest were skipped; 130 interrupted.\n");

} // namespace

QString CommandLine::helpText()
{
    return CommandOptions::usage() + helpAbout + CommandOptions::optionsHelp() + helpClosing;
}

// A later call replaces the earlier message, so a failed check must be passed on at once and not
// followed by another.
bool CommandLine::fail(const QString &message)
{
    m_error = message;
    return false;
}

// Numbers, the command and its arguments are checked before names are resolved or the image is
// read, so a mistake there is reported without that wait. On any result but Run the plan may be
// half filled and must not be carried out.
CommandLine::Result CommandLine::parse(const QStringList &arguments)
{
    // Starts afresh, so a second call on the same object keeps nothing from the first.
    m_plan = FleetPlan();
    m_skipMaxAgeSeconds = 0;
    m_error.clear();

    QCommandLineParser parser;
    // Makes -json mean --json and not the four short options j, s, o and n.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    CommandOptions::addTo(&parser);

    // Unlike process(), parse() neither prints nor exits on an error, which leaves both to the
    // caller.
    if (!parser.parse(arguments)) {
        fail(parser.errorText());
        return Result::UsageError;
    }
    // Comes before the command is looked at, so --help works without one and beside a bad number.
    // An option the parser does not know has already failed above.
    if (parser.isSet(helpOption))
        return Result::Help;
    if (parser.isSet(versionOption))
        return Result::Version;

    // The parser's value() gives the last of several values, so "--jobs 2 --jobs 4" would quietly
    // run with 4. Flags may be repeated, since that changes nothing.
    for (const CommandOptions::Option &option : CommandOptions::all()) {
        if (option.takesValue() && !option.repeatable && parser.values(option.name).size() > 1) {
            fail(QStringLiteral("--%1 is given more than once").arg(option.name));
            return Result::UsageError;
        }
    }

    // An option that is not given leaves the plan's default in place. The chain stops at the first
    // failure, so the message kept is the one for that option.
    if (!wholeNumber(parser, jobsOption, 1, std::numeric_limits<int>::max(), &m_plan.jobs) ||
        !wholeNumber(parser, canaryOption, 1, std::numeric_limits<int>::max(), &m_plan.canary) ||
        !wholeNumber(parser, maxFailuresOption, 1, std::numeric_limits<int>::max(),
                     &m_plan.maxFailures) ||
        !wholeNumber(parser, retriesOption, 0, maxRetries, &m_plan.retries))
        return Result::UsageError;
    if (!seconds(parser, verdictTimeoutOption, &m_plan.verdictTimeoutMsecs) ||
        !seconds(parser, stallTimeoutOption, &m_plan.stallTimeoutMsecs) ||
        !seconds(parser, connectTimeoutOption, &m_plan.connectTimeoutMsecs) ||
        !seconds(parser, retryDelayOption, &m_plan.retryDelayMsecs))
        return Result::UsageError;
    if (parser.isSet(minRateOption)) {
        bool ok = false;
        // Read as 64 bits, where wholeNumber stops at int: a rate of 3000000000 is accepted here.
        const qint64 bytes = parser.value(minRateOption).toLongLong(&ok);
        if (!ok || bytes < 0) {
            fail(QStringLiteral("--min-rate wants a whole number of bytes per second, 0 or "
                                "more, not '%1'")
                     .arg(parser.value(minRateOption)));
            return Result::UsageError;
        }
        m_plan.minRateBytes = bytes;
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
    const bool upgrade = m_plan.command == FleetPlan::Command::Upgrade;
    const bool probe = m_plan.command == FleetPlan::Command::Probe;
    // An option the command does not take is an error and is not ignored. Both the test and the
    // list of commands in the message come from the option table, so a change there needs none
    // here.
    for (const CommandOptions::Option &option : CommandOptions::all())
        if (!option.isFor(m_plan.command) && parser.isSet(option.name)) {
            QStringList takers;
            for (const FleetPlan::Command taker : option.commands)
                takers << FleetPlan::commandName(taker);
            fail(QStringLiteral("--%1 is for %2 only")
                     .arg(option.name, takers.join(QStringLiteral(" and "))));
            return Result::UsageError;
        }
    // The list of positional arguments includes the command itself, so probe wants a size of 1 and
    // the others 2.
    if (probe) {
        if (positional.size() > 1) {
            fail(
                QStringLiteral("unexpected argument '%1': probe takes none").arg(positional.at(1)));
            return Result::UsageError;
        }
    } else if (positional.size() != 2) {
        fail(positional.size() < 2
                 ? QStringLiteral("%1 wants %2")
                       .arg(command, upgrade ? QStringLiteral("a FIRMWARE file")
                                             : QStringLiteral("an OUT path"))
                 : QStringLiteral("unexpected argument '%1'").arg(positional.at(2)));
        return Result::UsageError;
    }

    // Empty means that no digest was given, and the checks below rely on that. Malformed digits
    // also come back empty, which is why they are refused right here.
    QByteArray wantedSha256;
    if (parser.isSet(sha256Option)) {
        wantedSha256 = InstalledReceipts::sha256FromHex(parser.value(sha256Option));
        if (wantedSha256.isEmpty()) {
            fail(QStringLiteral("--sha256 wants 64 hexadecimal digits, not '%1'")
                     .arg(parser.value(sha256Option)));
            return Result::UsageError;
        }
    }
    // A probe reads no image: the receipts are matched against the digest it is given, and a
    // digest is of use to it only for that.
    if (probe && parser.isSet(skipInstalledOption) && wantedSha256.isEmpty()) {
        fail(QStringLiteral("probe --skip-installed wants --sha256 HEX, the image a real run "
                            "would send"));
        return Result::UsageError;
    }
    if (probe && !wantedSha256.isEmpty() && !parser.isSet(skipInstalledOption)) {
        fail(QStringLiteral("probe takes --sha256 only with --skip-installed"));
        return Result::UsageError;
    }

    // Comes before planOutputs, which makes a path per device, and before skipInstalled, which
    // makes an entry per device.
    if (!takeDevices(parser.values(deviceOption), parser.value(devicesFromOption)))
        return Result::UsageError;
    if (probe) {
        // Takes the place of a measured digest, so skipInstalled can compare receipts in the same
        // way for probe and upgrade.
        m_plan.firmwareSha256 = wantedSha256;
    } else if (!upgrade) {
        // The capture commands return here and do not reach the receipt options below.
        return planOutputs(positional.at(1)) ? Result::Run : Result::UsageError;
    } else {
        // Only a run that must know the digest before sending reads the image twice; otherwise
        // the first upload hashes it as it sends it, and a large image goes out at the link's
        // speed.
        if (!checkFirmware(positional.at(1),
                           !wantedSha256.isEmpty() || parser.isSet(skipInstalledOption)))
            return Result::UsageError;
        // A given digest made checkFirmware hash the file just above, so firmwareSha256 is filled
        // in when the two are compared.
        if (!wantedSha256.isEmpty() && wantedSha256 != m_plan.firmwareSha256) {
            fail(QStringLiteral("firmware '%1': its SHA-256 is %2, not the %3 given by --sha256; "
                                "nothing was sent")
                     .arg(positional.at(1), QString::fromLatin1(m_plan.firmwareSha256.toHex()),
                          QString::fromLatin1(wantedSha256.toHex())));
            return Result::UsageError;
        }
    }
    // Must be settled before skipInstalled runs, which works out its cut-off time from
    // m_skipMaxAgeSeconds.
    if (parser.isSet(skipInstalledMaxAgeOption)) {
        if (!parser.isSet(skipInstalledOption)) {
            fail(QStringLiteral("--skip-installed-max-age goes with --skip-installed"));
            return Result::UsageError;
        }
        const qint64 age = durationSeconds(parser.value(skipInstalledMaxAgeOption));
        // Bad text comes back as -1. A plain 0 has to be refused too: skipInstalled takes 0 as no
        // limit, so "0s" would accept receipts of any age.
        if (age <= 0) {
            fail(QStringLiteral("--skip-installed-max-age wants a duration above 0 such as 90s, "
                                "30m, 12h or 7d, not '%1'")
                     .arg(parser.value(skipInstalledMaxAgeOption)));
            return Result::UsageError;
        }
        m_skipMaxAgeSeconds = age;
    }
    if (parser.isSet(skipInstalledOption) && !skipInstalled(parser.value(skipInstalledOption)))
        return Result::UsageError;
    return Result::Run;
}

// The environment is asked for a device when neither option names one. Otherwise the --device
// values are added first and the inventory file after them.
bool CommandLine::takeDevices(const QStringList &values, const QString &inventoryFile)
{
    if (values.isEmpty() && inventoryFile.isEmpty()) {
        QString why;
        const std::optional<DeviceEndpoint> device = DeviceEndpoint::fromEnvironment(&why);
        if (!device)
            return fail(why);
        m_plan.devices << *device;
        return true;
    }
    DeviceInventory inventory;
    for (const QString &value : values)
        if (!inventory.addOption(value))
            return fail(inventory.errorMessage());
    if (!inventoryFile.isEmpty() && !inventory.addFile(inventoryFile))
        return fail(inventory.errorMessage());
    // Runs once over the complete list, after the last device is added. If it fails,
    // m_plan.devices has not been touched.
    if (!inventory.checkResolved(resolveTimeoutMsecs))
        return fail(inventory.errorMessage());
    m_plan.devices = inventory.devices();
    return true;
}

// Fills two lists parallel to m_plan.devices: whether a receipt counts for the device, and when it
// was installed. Each device adds one entry to both, so an index means the same device in all
// three.
bool CommandLine::skipInstalled(const QString &path)
{
    if (path == QLatin1String("-"))
        return fail(QStringLiteral("--skip-installed wants a file of receipts, not stdin"));
    InstalledReceipts receipts;
    if (!receipts.read(path))
        return fail(receipts.errorMessage());
    m_plan.alreadyInstalled.clear();
    m_plan.installedAt.clear();
    // Read once before the loop, so the devices are all measured against the same cut-off.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An invalid time stands for no age limit. With a limit of 12h, which is 43200 seconds, a run
    // at 10:00 gets a cut-off of 22:00 the day before.
    const QDateTime oldest =
        m_skipMaxAgeSeconds > 0 ? now.addSecs(-m_skipMaxAgeSeconds) : QDateTime();
    for (const DeviceEndpoint &device : std::as_const(m_plan.devices)) {
        const std::optional<QDateTime> when = receipts.installedAt(device, m_plan.firmwareSha256);
        // With an age limit a receipt that cannot say when it was written does not count.
        const bool counts = when && (!oldest.isValid() || (when->isValid() && *when >= oldest));
        m_plan.alreadyInstalled << counts;
        // An invalid time goes in for a receipt that does not count, and also for one that counts
        // without an age limit but cannot say when it was written. The flag and not the time tells
        // whether to skip.
        m_plan.installedAt << (counts ? *when : QDateTime());
    }
    return true;
}

// Gives the seconds in a text such as "7d", here 7 * 86400 = 604800. A number without a unit is
// taken as seconds, and the unit may be a capital letter. The result is -1 for empty text, a unit
// without a number, a character that is no digit, or a value past the limit.
qint64 CommandLine::durationSeconds(const QString &text)
{
    static const QHash<QChar, qint64> units{{QLatin1Char('s'), 1},
                                            {QLatin1Char('m'), 60},
                                            {QLatin1Char('h'), 3600},
                                            {QLatin1Char('d'), 86400}};
    if (text.isEmpty())
        return -1;
    const QChar last = text.back().toLower();
    // 0 marks a last character that is no unit. The whole text must then be digits, so "30" passes
    // and "30x" fails at the x.
    const qint64 unit = units.value(last, 0);
    const QString digits = unit > 0 ? text.chopped(1) : text;
    if (digits.isEmpty())
        return -1;
    // toLongLong alone would also take a sign or surrounding spaces.
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    // Past a hundred years no receipt is older anyway.
    constexpr qint64 most = qint64(100) * 366 * 86400;
    // Divides the limit instead of multiplying the number, which could overflow. For days the
    // quotient is 36600, so "36600d" passes and "36601d" does not.
    if (!ok || number > most / (unit > 0 ? unit : 1))
        return -1;
    return number * (unit > 0 ? unit : 1);
}

// An absent option counts as success and leaves *value alone. On failure *value is unchanged too,
// since it is written after the range check.
bool CommandLine::wholeNumber(const QCommandLineParser &parser, const QString &name, int least,
                              int most, int *value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int number = parser.value(name).toInt(&ok);
    // Text beyond the range of int fails in toInt and ends up here as well. A limit equal to the
    // largest int means no real upper bound, so that message names the lower one alone. The user's
    // text is filled in last, because a "%1" inside it would otherwise be taken for a placeholder
    // by the next arg().
    if (!ok || number < least || number > most)
        return fail(most == std::numeric_limits<int>::max()
                        ? QStringLiteral("--%1 wants a whole number of at least %2, not '%3'")
                              .arg(name)
                              .arg(least)
                              .arg(parser.value(name))
                        : QStringLiteral("--%1 wants a whole number from %2 to %3, not '%4'")
                              .arg(name)
                              .arg(least)
                              .arg(most)
                              .arg(parser.value(name)));
    *value = number;
    return true;
}

// Takes fractions and stores milliseconds, rounded up so that a tiny value does not become 0:
// 0.0001 seconds gives 1 ms. An absent option leaves *msecs at its default.
bool CommandLine::seconds(const QCommandLineParser &parser, const QString &name, int *msecs)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const double seconds = parser.value(name).toDouble(&ok);
    // 2147483.647 seconds, the longest time whose milliseconds still fit an int; the message shows
    // it as 2147483.
    const double limit = std::numeric_limits<int>::max() / 1000.0;
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > limit)
        return fail(QStringLiteral("--%1 wants a number of seconds above 0 (at most %2), not '%3'")
                        .arg(name)
                        .arg(qint64(limit))
                        .arg(parser.value(name)));
    *msecs = int(std::ceil(seconds * 1000));
    return true;
}

// Opens the image and records its path, identity and size. With hash set it also reads the whole
// file for the digest; without it m_plan.firmwareSha256 is left alone.
bool CommandLine::checkFirmware(const QString &path, bool hash)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    FirmwareImage::Problem problem = FirmwareImage::Problem::None;
    QString systemError;
    const std::unique_ptr<QFile> opened = FirmwareImage::open(path, &problem, &systemError);
    if (problem != FirmwareImage::Problem::None)
        return fail(
            FirmwareProblem::text(problem, FirmwareProblem::Voice::Console, path, systemError));
    // An FTP command ends at a line break, so such a name would be split into two commands.
    // simplified() turns the break into a space, which keeps the message on one line.
    if (name.isEmpty() || FtpClient::holdsLineBreak(name))
        return fail(QStringLiteral("firmware '%1': the device cannot take a name holding a line "
                                   "break or NUL; rename the file")
                        .arg(path.simplified()));

    m_plan.firmwarePath = info.absoluteFilePath();
    // Taken from the open file and not from the path, so identity, size and digest describe one
    // file even if another is put at that path meanwhile.
    m_plan.firmwareIdentity = FirmwareImage::identityOf(*opened);
    m_plan.firmwareSize = opened->size();
    if (!hash)
        return true;
    QString readError;
    const std::optional<FirmwareImage::Measure> measured =
        FirmwareImage::measure(*opened, &readError);
    if (!measured)
        return fail(QStringLiteral("firmware '%1': cannot read it: %2").arg(path, readError));
    if (measured->size == 0)
        return fail(QStringLiteral("firmware '%1': the file is empty").arg(path));
    // The number of bytes hashed replaces the size the file reported, so size and digest come from
    // the same read.
    m_plan.firmwareSize = measured->size;
    m_plan.firmwareSha256 = measured->sha256;
    return true;
}

// Decides where the fetched files go and, for an image, in which format. OUT is tried as "-", then
// as an existing directory, then as the path of one file. Nothing is created here: the checks
// describe the file system at this moment.
bool CommandLine::planOutputs(const QString &out)
{
    const bool image = m_plan.command == FleetPlan::Command::CaptureImage;
    if (out.isEmpty())
        return fail(QStringLiteral("OUT is empty"));
    // Compared before the file system is asked, so a file really named "-" has to be given as
    // "./-".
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
        if (StandardStreams::isTerminal(1))
            return fail(QStringLiteral("OUT '-' writes the device's file unchanged, and stdout "
                                       "is a terminal; redirect it to a file or a program"));
        // No path is added to outputPaths in this case; the flag alone says where the bytes go.
        m_plan.toStdout = true;
        // The frame's pixels exact, whatever reads it.
        if (image)
            m_plan.imageFormat = "PNG";
        return true;
    }
    const QFileInfo info(out);

    // isDir follows links, so a link to a directory is accepted as OUT, while a link in the place
    // of an output file is refused below.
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
            // Has to come before the exists test, which follows the link: for a link that points
            // nowhere it is false, and the path would pass as a free name.
            if (target.isSymLink())
                return fail(QStringLiteral("'%1' is a symbolic link; refusing to write through it")
                                .arg(path));
            // A regular file already at that path is accepted; a directory, a pipe or a device
            // node is not.
            if (target.exists() && !target.isFile())
                return fail(QStringLiteral("'%1' exists and is not a regular file").arg(path));
            // Added in the order of m_plan.devices, so a path and its device share an index.
            m_plan.outputPaths << path;
        }
        return true;
    }

    // From here on OUT names a single file, which several devices would have to share.
    if (m_plan.devices.size() > 1)
        return fail(QStringLiteral("with several devices OUT must be an existing directory, and "
                                   "'%1' is not one")
                        .arg(out));
    // A trailing slash asks for a directory, and one that exists was dealt with above.
    if (out.endsWith(QLatin1Char('/')))
        return fail(QStringLiteral("'%1': no such directory").arg(out));
    if (info.isSymLink())
        return fail(
            QStringLiteral("'%1' is a symbolic link; refusing to write through it").arg(out));
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("'%1' exists and is not a regular file").arg(out));
    // absolutePath resolves against the current directory, so a bare "a.png" checks that directory
    // and "shots/a.png" checks shots inside it.
    const QFileInfo parent(info.absolutePath());
    if (!parent.isDir())
        return fail(
            QStringLiteral("'%1': the folder %2 does not exist").arg(out, parent.filePath()));
    if (image) {
        // The suffix is what follows the last dot, in lower case: "frame.v2.PNG" gives png. A name
        // without a dot has an empty suffix and is refused. A log is not tested and may have any
        // name.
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
    // Stored absolute, so a later change of the current directory does not move the output.
    m_plan.outputPaths << info.absoluteFilePath();
    return true;
}
