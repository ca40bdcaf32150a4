// zelkorctl's options as one table: the defaults it states are the ones a run gets, and the
// manual page, the bash completion, the README and the Ansible module name the options the
// table holds, with the same short names, values and defaults. A drift in any of them fails here
// with the option it concerns.

#include "ctl/commandline.h"
#include "ctl/commandoptions.h"
#include "ctl/receiptschema.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString sourceFile(const QString &path)
{
    QFile file(QStringLiteral(ZELKOR_SOURCE_DIR "/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// "-d, --device HOST[:PORT]", as --help and the manual page head an option's entry.
QString headOf(const CommandOptions::Option &option)
{
    QString head;
    if (!option.shortName.isEmpty())
        head += QStringLiteral("-") + option.shortName + QStringLiteral(", ");
    head += QStringLiteral("--") + option.name;
    if (option.takesValue())
        head += QLatin1Char(' ') + option.valueName;
    return head;
}

// "[-d|--device HOST[:PORT]]...", as the usage lists of the manual page and the README write it.
QString usageItemOf(const CommandOptions::Option &option)
{
    QString item = QStringLiteral("[");
    if (!option.shortName.isEmpty())
        item += QStringLiteral("-") + option.shortName + QLatin1Char('|');
    item += QStringLiteral("--") + option.name;
    if (option.takesValue())
        item += QLatin1Char(' ') + option.valueName;
    item += QLatin1Char(']');
    if (option.repeatable)
        item += QStringLiteral("...");
    return item;
}

QSet<QString> usageItemsIn(const QString &text)
{
    static const QRegularExpression item(QStringLiteral(
        R"(\[(?:-[a-zA-Z]\|)?--[a-z0-9-]+(?: [A-Z]+(?:\[:[A-Z]+\])?)?\](?:\.\.\.)?)"));
    QSet<QString> items;
    for (const QRegularExpressionMatch &match : item.globalMatch(text))
        items << match.captured();
    return items;
}

// Splits a roff request's arguments as roff does: by spaces, a quoted argument whole.
QStringList roffArguments(const QString &line)
{
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool any = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (any)
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        arguments << current;
    return arguments;
}

// The text a roff line shows, fonts aside: the font-alternating requests join their arguments,
// .B and .I and plain text keep their spaces.
QString roffText(const QString &line)
{
    static const QRegularExpression fontEscape(QStringLiteral(R"(\\f[BIRP])"));
    QString text = line;
    if (text.startsWith(QLatin1Char('.'))) {
        const int space = int(text.indexOf(QLatin1Char(' ')));
        const QString request = text.mid(1, space < 0 ? -1 : space - 1);
        const QStringList arguments = roffArguments(space < 0 ? QString() : text.mid(space + 1));
        static const QStringList alternating{QStringLiteral("BI"), QStringLiteral("BR"),
                                             QStringLiteral("IB"), QStringLiteral("IR"),
                                             QStringLiteral("RB"), QStringLiteral("RI")};
        if (alternating.contains(request))
            text = arguments.join(QString());
        else if (request == QLatin1String("B") || request == QLatin1String("I"))
            text = arguments.join(QLatin1Char(' '));
        else
            return QString();
    }
    text.replace(fontEscape, QString());
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.replace(QStringLiteral("\\|"), QString());
    text.replace(QStringLiteral("\\&"), QString());
    return text;
}

// The manual page's lines from the section `name` to the next one.
QStringList manualSection(const QString &page, const QString &name)
{
    const QStringList lines = page.split(QLatin1Char('\n'));
    const qsizetype start = lines.indexOf(QStringLiteral(".SH ") + name);
    if (start < 0)
        return {};
    QStringList section;
    for (qsizetype i = start + 1;
         i < lines.size() && !lines.at(i).startsWith(QLatin1String(".SH ")); ++i)
        section << lines.at(i);
    return section;
}

// An option's numbers as the plan holds them, for comparing two plans.
QList<qint64> tunables(const FleetPlan &plan)
{
    return {plan.jobs,
            plan.verdictTimeoutMsecs,
            plan.minRateBytes,
            plan.stallTimeoutMsecs,
            plan.connectTimeoutMsecs,
            plan.canary,
            plan.maxFailures,
            plan.retries,
            plan.retryDelayMsecs};
}

// Fails naming what one side has and the other lacks.
void compareSets(const QSet<QString> &found, const QSet<QString> &expected, const char *where)
{
    QStringList extra = (found - expected).values();
    QStringList missing = (expected - found).values();
    extra.sort();
    missing.sort();
    QVERIFY2(extra.isEmpty() && missing.isEmpty(),
             qPrintable(QStringLiteral("%1: not in the table: %2; missing: %3")
                            .arg(QLatin1String(where), extra.join(QStringLiteral(", ")),
                                 missing.join(QStringLiteral(", ")))));
}

} // namespace

class tst_CtlOptions : public QObject
{
    Q_OBJECT

private slots:
    void statedDefaultsAreTheOnesApplied();
    void manualPageNamesEveryOption();
    void completionOffersEveryOption();
    void readmeListsEveryOption();
    void ansibleModuleSpeaksTheTable();
};

void tst_CtlOptions::statedDefaultsAreTheOnesApplied()
{
    // A device given as an address: nothing is resolved and nothing is sent.
    const QStringList base{QStringLiteral("zelkorctl"), QStringLiteral("-d"),
                           QStringLiteral("127.0.0.1:9")};
    CommandLine plain;
    QCOMPARE(plain.parse(base + QStringList{QStringLiteral("probe")}), CommandLine::Result::Run);
    int stated = 0;
    for (const CommandOptions::Option &option : CommandOptions::all()) {
        if (option.defaultValue.isEmpty())
            continue;
        ++stated;
        QVERIFY2(CommandOptions::helpOf(option).contains(option.defaultValue),
                 qPrintable(option.name));
        CommandLine given;
        QCOMPARE(given.parse(base + QStringList{QStringLiteral("--") + option.name,
                                                option.defaultValue, QStringLiteral("probe")}),
                 CommandLine::Result::Run);
        QVERIFY2(tunables(given.plan()) == tunables(plain.plan()), qPrintable(option.name));
    }
    QVERIFY(stated > 0);
}

void tst_CtlOptions::manualPageNamesEveryOption()
{
    const QString page = sourceFile(QStringLiteral("packaging/zelkorctl.1"));
    QVERIFY(!page.isEmpty());

    // OPTIONS: one tagged paragraph per option, headed by its names and value.
    const QStringList section = manualSection(page, QStringLiteral("OPTIONS"));
    QHash<QString, QString> entries; // head -> the entry's text
    QString head;
    for (qsizetype i = 0; i < section.size(); ++i) {
        if (section.at(i) == QLatin1String(".TP") && i + 1 < section.size()) {
            head = roffText(section.at(++i))
                       .simplified()
                       .replace(QStringLiteral(" ,"), QStringLiteral(","));
            entries.insert(head, QString());
        } else if (!head.isEmpty()) {
            entries[head] += roffText(section.at(i)) + QLatin1Char(' ');
        }
    }
    QSet<QString> expected;
    for (const CommandOptions::Option &option : CommandOptions::all())
        expected << headOf(option);
    compareSets(QSet<QString>(entries.keyBegin(), entries.keyEnd()), expected,
                "zelkorctl(1) OPTIONS");
    if (QTest::currentTestFailed())
        return;
    for (const CommandOptions::Option &option : CommandOptions::all()) {
        if (option.defaultValue.isEmpty())
            continue;
        const QRegularExpression statesDefault(
            QStringLiteral("\\bdefault %1\\b")
                .arg(QRegularExpression::escape(option.defaultValue)));
        QVERIFY2(entries.value(headOf(option)).contains(statesDefault),
                 qPrintable(headOf(option) + QStringLiteral(": no \"default ") +
                            option.defaultValue + QLatin1Char('"')));
    }

    // SYNOPSIS: the list of options that may stand with a command.
    const QStringList synopsis = manualSection(page, QStringLiteral("SYNOPSIS"));
    QString list;
    for (const QString &line : synopsis)
        list += roffText(line) + QLatin1Char(' ');
    QSet<QString> items;
    for (const CommandOptions::Option &option : CommandOptions::all())
        if (!option.standsAlone)
            items << usageItemOf(option);
    compareSets(usageItemsIn(list), items, "zelkorctl(1) SYNOPSIS");
}

void tst_CtlOptions::completionOffersEveryOption()
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        QSKIP("bash is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A file the completion of a file name offers, and nothing else there.
    QFile receipts(dir.filePath(QStringLiteral("receipts.jsonl")));
    QVERIFY(receipts.open(QIODevice::WriteOnly));
    receipts.close();

    // Each line asks for the completions of the words after "zelkorctl", the last one being
    // completed; bash answers each with the sorted words offered on one line.
    const QString commands = QStringLiteral("capture-image capture-log probe upgrade");
    QStringList asked;
    QStringList expected;
    QStringList longOptions;
    for (const CommandOptions::Option &option : CommandOptions::all()) {
        longOptions << QStringLiteral("--") + option.name;
        for (const QString &spelling : option.spellings()) {
            asked << spelling;
            // A short name completes to itself alone; a long one to itself and the longer
            // names it begins.
            QStringList offered;
            for (const CommandOptions::Option &other : CommandOptions::all())
                for (const QString &word : other.spellings())
                    if (word.startsWith(spelling))
                        offered << word;
            offered.sort();
            expected << offered.join(QLatin1Char(' '));
            // What follows it: its value (a file name, or nothing to offer), else a command.
            asked << spelling + QStringLiteral(" ''");
            expected << (option.fileValue      ? QStringLiteral("receipts.jsonl")
                         : option.takesValue() ? QString()
                                               : commands);
        }
    }
    longOptions.sort();
    asked << QStringLiteral("--");
    expected << longOptions.join(QLatin1Char(' '));

    QString script = QStringLiteral(
        "source \"$1\"\n"
        "ask() { COMP_WORDS=(zelkorctl \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _zelkorctl;\n"
        "  printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' ' '; echo; }\n");
    for (const QString &words : std::as_const(asked))
        script += QStringLiteral("ask ") + words + QLatin1Char('\n');
    QProcess shell;
    shell.setWorkingDirectory(dir.path());
    shell.start(bash,
                {QStringLiteral("--norc"), QStringLiteral("-c"), script, QStringLiteral("ask"),
                 QStringLiteral(ZELKOR_SOURCE_DIR "/packaging/zelkorctl.bash-completion")});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);
    const QStringList answers = QString::fromUtf8(shell.readAllStandardOutput()).split('\n');
    QVERIFY2(answers.size() >= asked.size(), shell.readAllStandardError().constData());
    for (qsizetype i = 0; i < asked.size(); ++i)
        QVERIFY2(answers.at(i).trimmed() == expected.at(i),
                 qPrintable(QStringLiteral("zelkorctl %1<TAB>: offered \"%2\", not \"%3\"")
                                .arg(asked.at(i), answers.at(i).trimmed(), expected.at(i))));
}

void tst_CtlOptions::readmeListsEveryOption()
{
    const QString readme = sourceFile(QStringLiteral("README.md"));
    QVERIFY(!readme.isEmpty());
    // The usage block: from its "zelkorctl [" to the end of its fence.
    const qsizetype start = readme.indexOf(QStringLiteral("\nzelkorctl ["));
    QVERIFY(start >= 0);
    const QString block = readme.mid(start, readme.indexOf(QStringLiteral("```"), start) - start);
    QSet<QString> items;
    for (const CommandOptions::Option &option : CommandOptions::all()) {
        if (option.standsAlone)
            QVERIFY2(block.contains(QStringLiteral("--") + option.name), qPrintable(option.name));
        else
            items << usageItemOf(option);
    }
    compareSets(usageItemsIn(block), items, "README's usage");
}

void tst_CtlOptions::ansibleModuleSpeaksTheTable()
{
    const QString module = sourceFile(QStringLiteral("contrib/ansible/library/zelkorctl.py"));
    QVERIFY(!module.isEmpty());

    // Every option it passes is one zelkorctl takes.
    static const QRegularExpression passed(QStringLiteral(R"('--([a-z0-9-]+)')"));
    int options = 0;
    for (const QRegularExpressionMatch &match : passed.globalMatch(module)) {
        ++options;
        QVERIFY2(CommandOptions::find(match.captured(1)), qPrintable(match.captured()));
    }
    QVERIFY(options > 0);

    // It reads receipts of the schema zelkorctl writes, by the names it writes.
    static const QRegularExpression schema(QStringLiteral(R"(\nSCHEMA = (\d+)\n)"));
    QCOMPARE(schema.match(module).captured(1).toInt(), ReceiptSchema::version);
    namespace Field = ReceiptSchema::Field;
    const QSet<QString> written{
        Field::event,   Field::schema,    Field::device,  Field::bytes,    Field::total,
        Field::command, Field::ok,        Field::outcome, Field::reply,    Field::text,
        Field::detail,  Field::started,   Field::seconds, Field::attempts, Field::firmware,
        Field::size,    Field::sha256,    Field::file,    Field::matched,  Field::installedAt,
        Field::version, Field::devices,   Field::failed,  Field::skipped,  Field::stopped,
        Field::status,  Field::exitStatus};
    static const QRegularExpression read(
        QStringLiteral(R"(\b(?:obj|r|entry|summary|\['summary'\])(?:\.get\(|\[)'([a-z_]+)')"));
    int fields = 0;
    for (const QRegularExpressionMatch &match : read.globalMatch(module)) {
        ++fields;
        QVERIFY2(written.contains(match.captured(1)), qPrintable(match.captured()));
    }
    QVERIFY(fields > 0);
}

QTEST_GUILESS_MAIN(tst_CtlOptions)
#include "tst_ctloptions.moc"
