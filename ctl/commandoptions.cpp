/*
 * Builds the one list of options the tool accepts and derives from it the parser's options, the
 * usage lines and the option descriptions. makeTable() fills the list row by row; all() builds it
 * on the first call and hands out that same constant list afterwards, so the other functions share
 * it and need no setup call. Row order is visible to users, since usage() and optionsHelp() print
 * in it. What the user typed is neither checked nor stored here.
 */
#include "commandoptions.h"

#include <QCommandLineParser>

namespace {

using Command = FleetPlan::Command;

// --help's layout: options indented by two, their text from this column on, usage lines kept
// within the width the help's own lines take.
constexpr int optionIndent = 2;
constexpr int helpColumn = 29;
// The limit is inclusive and counts the indent: a usage line may be exactly 88 characters long.
constexpr int usageWidth = 88;
const QString usagePrefix = QStringLiteral("Usage: zelkorctl ");
// Must match the marker in the help texts letter for letter, or helpOf() leaves it standing in the
// output.
const QString defaultMark = QStringLiteral("{default}");

// Sets only the text fields. The command list and the flags keep their defaults (all commands, not
// repeatable, no file, not alone), which is why rows that differ are built as named variables
// below and changed before they are appended.
CommandOptions::Option make(const QString &name, const QString &shortName, const QString &valueName,
                            const QString &help, const QString &defaultValue = QString())
{
    CommandOptions::Option option;
    option.name = name;
    option.shortName = shortName;
    option.valueName = valueName;
    option.help = help;
    option.defaultValue = defaultValue;
    return option;
}

// Help texts are broken by hand with '\n', as nothing wraps them later. A "{default}" shrinks when
// filled in: for --jobs its 9 characters become the 2 of "16".
QList<CommandOptions::Option> makeTable()
{
    using Option = CommandOptions::Option;
    const QList<Command> upgradeAndProbe{Command::Upgrade, Command::Probe};
    QList<Option> table;

    Option device =
        make(QStringLiteral("device"), QStringLiteral("d"), QStringLiteral("HOST[:PORT]"),
             QStringLiteral("a device to work on (port 2100 if none is given); repeat\n"
                            "it for several. Without it: ZELKOR_DEVICE, else the\n"
                            "built-in address. IPv6 in brackets: [::1]:2100.\n"
                            "Two that reach one address and port are refused;\n"
                            "with several devices every name must resolve\n"
                            "within 10 s, or nothing is sent"));
    // Makes usage() print "..." after the closing bracket.
    device.repeatable = true;
    table << device;

    Option devicesFrom =
        make(QStringLiteral("devices-from"), QString(), QStringLiteral("FILE"),
             QStringLiteral("devices from FILE ('-': stdin), one HOST[:PORT] a line;\n"
                            "blank lines and # comments allowed; after any --device"));
    devicesFrom.fileValue = true;
    table << devicesFrom;

    table << make(QStringLiteral("jobs"), QStringLiteral("j"), QStringLiteral("N"),
                  QStringLiteral("at most N devices at once (default {default}); fewer, with a\n"
                                 "notice, when the limit on open files is too low"),
                  QStringLiteral("16"));
    table << make(QStringLiteral("json"), QString(), QString(),
                  QStringLiteral("JSON Lines on stdout: progress events and one result\n"
                                 "per device, nothing else"));
    table << make(QStringLiteral("no-progress"), QString(), QString(),
                  QStringLiteral("no progress events (--json) or live lines"));
    table << make(QStringLiteral("quiet"), QStringLiteral("q"), QString(),
                  QStringLiteral("only the final table and errors"));
    table << make(QStringLiteral("verbose"), QString(), QString(),
                  QStringLiteral("each device's FTP dialogue on stderr"));
    table << make(QStringLiteral("verdict-timeout"), QString(), QStringLiteral("SECONDS"),
                  QStringLiteral("how long to wait for the device's verdict after the\n"
                                 "upload (default {default}); the answer to the upgrade\n"
                                 "request is awaited 60 s at most"),
                  QStringLiteral("900"));
    table << make(QStringLiteral("min-rate"), QString(), QStringLiteral("BYTES"),
                  QStringLiteral("a transfer moving fewer bytes per second than this,\n"
                                 "on average over the stall timeout, fails (default\n"
                                 "{default}; 0: only the stall counts)"),
                  QStringLiteral("1024"));
    table << make(QStringLiteral("stall-timeout"), QString(), QStringLiteral("SECONDS"),
                  QStringLiteral("a transfer that moves no byte for this long fails,\n"
                                 "also with --min-rate 0; the span of that average\n"
                                 "(default {default})"),
                  QStringLiteral("120"));
    table << make(QStringLiteral("connect-timeout"), QString(), QStringLiteral("SECONDS"),
                  QStringLiteral("connecting, the greeting and the login together\n"
                                 "(default {default})"),
                  QStringLiteral("60"));
    table << make(QStringLiteral("canary"), QString(), QStringLiteral("N"),
                  QStringLiteral("the first N devices go first; the rest only if every\n"
                                 "one of them succeeded, else they are skipped"));
    table << make(QStringLiteral("max-failures"), QString(), QStringLiteral("N"),
                  QStringLiteral("once N devices have failed, start no more; those not\n"
                                 "started are skipped"));
    table << make(QStringLiteral("retries"), QString(), QStringLiteral("N"),
                  QStringLiteral("try a device again up to N times (default {default}) after a\n"
                                 "failure while it cannot hold the image: before the\n"
                                 "last byte of the image left, never after it, nor\n"
                                 "after a refused login"),
                  QStringLiteral("0"));
    table << make(QStringLiteral("retry-delay"), QString(), QStringLiteral("SECONDS"),
                  QStringLiteral("the pause before the first retry (default {default}); each\n"
                                 "further one doubles it, up to 60 s"),
                  QStringLiteral("2"));

    Option sha256 = make(QStringLiteral("sha256"), QString(), QStringLiteral("HEX"),
                         QStringLiteral("upgrade: the firmware's SHA-256 must be HEX, or\n"
                                        "nothing is sent; probe: the image --skip-installed\n"
                                        "looks for (needed there)"));
    // Rows that leave this list empty apply to every command, so a restriction has to be set
    // before the row is appended: the table stores a copy.
    sha256.commands = upgradeAndProbe;
    table << sha256;

    Option skipInstalled =
        make(QStringLiteral("skip-installed"), QString(), QStringLiteral("RECEIPTS"),
             QStringLiteral("upgrade, probe: leave alone the devices whose last\n"
                            "result in an earlier run's JSON Lines says this image\n"
                            "installed; they end already-installed, not contacted.\n"
                            "Devices are matched by address only: a new unit at a\n"
                            "reused address is taken for the old one"));
    skipInstalled.commands = upgradeAndProbe;
    skipInstalled.fileValue = true;
    table << skipInstalled;

    // The longest row head: with its indent and value name it takes 35 characters, so
    // optionsHelp() puts its text on the next line.
    Option skipInstalledMaxAge =
        make(QStringLiteral("skip-installed-max-age"), QString(), QStringLiteral("DURATION"),
             QStringLiteral("with --skip-installed: only receipts younger than\n"
                            "DURATION count (30m, 12h, 7d; plain seconds)"));
    skipInstalledMaxAge.commands = upgradeAndProbe;
    table << skipInstalledMaxAge;

    Option help = make(QStringLiteral("help"), QStringLiteral("h"), QString(),
                       QStringLiteral("show this help"));
    // Keeps the option out of usage(); the parser and optionsHelp() still get it.
    help.standsAlone = true;
    table << help;
    Option version = make(QStringLiteral("version"), QStringLiteral("v"), QString(),
                          QStringLiteral("show the version"));
    version.standsAlone = true;
    table << version;
    return table;
}

} // namespace

bool CommandOptions::Option::isFor(FleetPlan::Command command) const
{
    // The empty test comes first because contains() on an empty list would be false, turning "all
    // commands" into "none".
    return commands.isEmpty() || commands.contains(command);
}

QStringList CommandOptions::Option::spellings() const
{
    // The long form is always first: --device gives "--device", "-d", while --json gives just
    // "--json".
    QStringList words{QStringLiteral("--") + name};
    if (!shortName.isEmpty())
        words << QStringLiteral("-") + shortName;
    return words;
}

const QList<CommandOptions::Option> &CommandOptions::all()
{
    // Built at the first call and never changed, so references to the list and pointers into it
    // stay good until the program exits.
    static const QList<Option> table = makeTable();
    return table;
}

// Matches the long name exactly, case included and without dashes: "device" is found, "d" and
// "--device" are not. The pointer refers to the shared table, so the caller must not delete it.
const CommandOptions::Option *CommandOptions::find(const QString &name)
{
    for (const Option &option : all())
        if (option.name == name)
            return &option;
    return nullptr;
}

QString CommandOptions::helpOf(const Option &option)
{
    // A copy, because replace() edits in place and the table's text must keep its marker. A text
    // without the marker comes back unchanged; one with the marker but no default would show a
    // gap.
    QString text = option.help;
    return text.replace(defaultMark, option.defaultValue);
}

void CommandOptions::addTo(QCommandLineParser *parser)
{
    // Names must be unique across the table, short ones included, since the parser turns down a
    // name it already has.
    for (const Option &option : all()) {
        QStringList names{option.name};
        if (!option.shortName.isEmpty())
            names.prepend(option.shortName);
        // An empty value name makes the option a switch. The default goes in only as part of the
        // help text, not as the parser's own default, so value() is empty for an option that was
        // not given.
        parser->addOption(QCommandLineOption(names, helpOf(option), option.valueName));
    }
}

QString CommandOptions::usage()
{
    const QString indent(usagePrefix.size(), QLatin1Char(' '));
    QString text = usagePrefix;
    // Index in the text where the current line begins, so that the size minus this is the length
    // of that line so far.
    qsizetype lineStart = 0;
    bool first = true;
    for (const Option &option : all()) {
        if (option.standsAlone)
            continue;
        QString item = QStringLiteral("[--") + option.name;
        if (option.takesValue())
            item += QLatin1Char(' ') + option.valueName;
        item += QLatin1Char(']');
        if (option.repeatable)
            item += QStringLiteral("...");
        // The 1 is the space before the item. With the 17-character prefix, the items up to
        // [--json] bring the first line to 84; [--no-progress] would make it 84 + 1 + 15 = 100, so
        // it opens the second line. The first item is never wrapped, as it follows the prefix
        // directly.
        if (!first && text.size() - lineStart + 1 + item.size() > usageWidth) {
            text += QLatin1Char('\n');
            // Taken before the indent is added, so the indent counts towards the width.
            lineStart = text.size();
            text += indent;
        } else if (!first) {
            text += QLatin1Char(' ');
        }
        text += item;
        first = false;
    }
    // The command on a line of its own, after the options.
    return text + QLatin1Char('\n') + indent + QStringLiteral("COMMAND ...\n");
}

QString CommandOptions::optionsHelp()
{
    QString text;
    const QString indent(helpColumn, QLatin1Char(' '));
    for (const Option &option : all()) {
        // The head may be 27 characters at most to share a line with its text. "--verdict-timeout
        // SECONDS" with its indent is exactly 27 and is padded to 29, leaving the two spaces; from
        // 28 on, the text starts on the next line.
        QString head = QString(optionIndent, QLatin1Char(' '));
        if (!option.shortName.isEmpty())
            head += QStringLiteral("-") + option.shortName + QStringLiteral(", ");
        head += QStringLiteral("--") + option.name;
        if (option.takesValue())
            head += QLatin1Char(' ') + option.valueName;
        // Two spaces at least between an option and its text; a longer one gets a line alone.
        if (head.size() + 2 > helpColumn)
            head += QLatin1Char('\n') + indent;
        else
            head = head.leftJustified(helpColumn);
        // The default is filled in before the split. The first line follows the head, which
        // already ends at the text column, so only the further lines need the indent.
        const QStringList lines = helpOf(option).split(QLatin1Char('\n'));
        text += head + lines.join(QLatin1Char('\n') + indent) + QLatin1Char('\n');
    }
    return text;
}
