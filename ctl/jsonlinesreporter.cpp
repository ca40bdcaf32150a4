/*
 * Turns a fleet run into JSON Lines: progress events while bytes move, a receipt for each finished
 * device and a closing summary. The runner's two signals drive the first two, and end() builds the
 * summary from the runner's stored results. Each line passes through writeLine(), which assembles,
 * escapes and queues it. end() has to come after the last result, because lostOutput() relies on
 * the summary being the last line queued.
 */
#include "jsonlinesreporter.h"

#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"
#include "ctl/receiptschema.h"
#include "ctl/terminaltext.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace {

constexpr qint64 progressIntervalMsecs = 250;
namespace Event = ReceiptSchema::Event;
namespace Field = ReceiptSchema::Field;

} // namespace

// The plan is copied, but the runner and the writer are only pointed to and must outlive this
// object; main() declares both before the reporter.
JsonLinesReporter::JsonLinesReporter(const FleetPlan &plan, const FleetRunner *runner,
                                     OutputWriter *out, QObject *parent)
    : Reporter(parent), m_plan(plan), m_runner(runner), m_out(out)
{
    connect(runner, &FleetRunner::deviceProgress, this, &JsonLinesReporter::deviceProgress);
    connect(runner, &FleetRunner::deviceFinished, this, &JsonLinesReporter::deviceFinished);
}

// Drops an event unless bytes are moving, the count has changed and the interval is over. Only a
// written event updates the timer and the count, so after one at 0 ms a new count at 249 ms is
// dropped and one at 250 ms is written.
void JsonLinesReporter::deviceProgress(const DeviceResult &r)
{
    if (m_plan.noProgress)
        return;
    if (r.phase != DeviceSession::Phase::Uploading && r.phase != DeviceSession::Phase::Downloading)
        return;
    // The default of -1 matches no real count, so a first event with 0 bytes is still written.
    if (r.bytes == m_lastBytes.value(r.device, -1))
        return;
    QElapsedTimer &last = m_lastProgress[r.device];
    if (last.isValid() && last.elapsed() < progressIntervalMsecs)
        return;
    last.start();
    m_lastBytes[r.device] = r.bytes;
    writeLine({{Field::event, Event::progress},
               {Field::schema, ReceiptSchema::version},
               {Field::device, r.device},
               {Field::bytes, r.bytes},
               {Field::total, r.total}},
              false);
}

void JsonLinesReporter::deviceFinished(const DeviceResult &r)
{
    // reply and text turn null together unless the reply code is above 0, which keeps an empty
    // text apart from no reply. Seconds are rounded to milliseconds: 1.23456 becomes 1235 / 1000 =
    // 1.235.
    Fields line{
        {Field::event, Event::result},
        {Field::schema, ReceiptSchema::version},
        {Field::device, r.device},
        {Field::command, FleetPlan::commandName(m_plan.command)},
        {Field::ok, r.ok},
        {Field::outcome, DeviceResult::outcomeName(r.outcome)},
        {Field::reply, r.reply > 0 ? QJsonValue(r.reply) : QJsonValue()},
        {Field::text, r.reply > 0 ? QJsonValue(r.text) : QJsonValue()},
        {Field::detail, r.detail},
        {Field::bytes, r.bytes},
        {Field::started,
         r.started.isValid() ? QJsonValue(r.started.toString(Qt::ISODateWithMs)) : QJsonValue()},
        {Field::seconds, std::round(r.seconds * 1000) / 1000},
        {Field::attempts, r.attempts},
    };
    // Tested first, so an upgrade found already installed still gets firmware, size and sha256
    // here, then the matched fields below. InstalledReceipts::parse() reads the hex back; a null
    // there gives an empty hash, which holds() does not count as installed.
    if (m_plan.command == FleetPlan::Command::Upgrade) {
        line.append({Field::firmware, m_plan.firmwarePath});
        line.append({Field::size, r.imageSize});
        // Named only for bytes the device's final reply took whole (or the image the receipts
        // show installed); a broken-off upload's bytes are counted in "bytes", never named.
        line.append({Field::sha256, r.imageSha256.isEmpty()
                                        ? QJsonValue()
                                        : QJsonValue(QString::fromLatin1(r.imageSha256.toHex()))});
    } else if (r.outcome == DeviceResult::Outcome::AlreadyInstalled) {
        // A probe that consulted the receipts names the image they show on the device.
        line.append({Field::sha256, QString::fromLatin1(r.imageSha256.toHex())});
    } else if (m_plan.command != FleetPlan::Command::Probe) {
        line.append({Field::file, r.file.isEmpty() ? QJsonValue() : QJsonValue(r.file)});
    }
    if (r.outcome == DeviceResult::Outcome::AlreadyInstalled) {
        line.append({Field::matched, r.matched});
        line.append({Field::installedAt, r.installedAt.isValid()
                                             ? QJsonValue(r.installedAt.toString(Qt::ISODateWithMs))
                                             : QJsonValue()});
    }
    writeLine(line, true);
}

// Puts each result into exactly one of three counts, so ok, failed and skipped add up to devices.
// stopped stays JSON null when the run was not cut short.
void JsonLinesReporter::end()
{
    int ok = 0;
    int failed = 0;
    int skipped = 0;
    for (const DeviceResult &r : m_runner->results()) {
        if (r.ok)
            ++ok;
        else if (r.outcome == DeviceResult::Outcome::Skipped)
            ++skipped;
        else
            ++failed;
    }
    QJsonValue stopped;
    switch (m_runner->stopped()) {
    case FleetRunner::Stop::None:
        break;
    case FleetRunner::Stop::Canary:
        stopped = QStringLiteral("canary");
        break;
    case FleetRunner::Stop::MaxFailures:
        stopped = QStringLiteral("max-failures");
        break;
    case FleetRunner::Stop::Interrupted:
        stopped = QStringLiteral("interrupted");
        break;
    }
    // Written once every result is, so a reader knows the receipts are complete.
    m_summaryWritten = true;
    // Asked for once so that the status word and the number agree. main() may still exit with 3 if
    // output turns out to be lost later.
    const int exitCode = m_runner->exitCode();
    writeLine({{Field::event, Event::summary},
               {Field::schema, ReceiptSchema::version},
               {Field::version, QCoreApplication::applicationVersion()},
               {Field::command, FleetPlan::commandName(m_plan.command)},
               {Field::devices, int(m_runner->results().size())},
               {Field::ok, ok},
               {Field::failed, failed},
               {Field::skipped, skipped},
               {Field::stopped, stopped},
               {Field::status, FleetRunner::exitWord(exitCode)},
               {Field::exitStatus, exitCode}},
              true);
}

QByteArray JsonLinesReporter::escapeHiddenControls(const QByteArray &json)
{
    // JSON escapes only C0; the rest a terminal acts on is written as \uXXXX too. Outside
    // strings a JSON text is plain ASCII, so every such character sits in a string.
    const QString text = QString::fromUtf8(json);
    bool any = false;
    for (const QChar ch : text)
        any = any || TerminalText::isHiddenControl(ch.unicode());
    if (!any)
        return json;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar ch : text) {
        if (TerminalText::isHiddenControl(ch.unicode()))
            out += QStringLiteral("\\u%1").arg(uint(ch.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out.toUtf8();
}

// Takes the summary off the lost results to count lost receipts. With 5 devices and 3 results lost
// after end(), 3 - 1 = 2 gives "2 of 5 receipts"; with 1 lost, only the summary is missing.
QString JsonLinesReporter::lostOutput(const OutputWriter &out) const
{
    if (out.lostResults() == 0)
        return QString();
    // Output fails from some point on: once anything was lost, the summary, written last, was.
    const int receipts = out.lostResults() - (m_summaryWritten ? 1 : 0);
    if (receipts == 0)
        return QStringLiteral("; the summary line was not written");
    return QStringLiteral("; %1 of %2 receipts were not written")
        .arg(receipts)
        .arg(m_plan.devices.size());
}

void JsonLinesReporter::writeLine(const Fields &fields, bool result)
{
    // Written by hand to keep the fields in this order ("event" first); QJsonObject sorts them.
    QByteArray bytes = "{";
    for (const auto &[name, value] : fields) {
        if (bytes.size() > 1)
            bytes += ',';
        // A one-element array gives each part in JSON's own escaping: ["..."] -> "..."
        bytes += QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
        bytes += ':';
        bytes += QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
    }
    bytes += "}\n";
    bytes = escapeHiddenControls(bytes);
    m_out->write(bytes, result ? OutputWriter::Kind::Result : OutputWriter::Kind::Progress);
}
