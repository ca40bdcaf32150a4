/*
 * Writes a fleet run as JSON Lines, with throttled progress events and a receipt when a device
 * finishes. The runner's signals carry a device index, which picks the result from the runner's
 * list and the device's own throttle state from two parallel lists. Both handlers build an ordered
 * field list and hand it to writeLine(), the one place that produces output.
 */
#include "jsonlineswriter.h"

#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace {

constexpr qint64 progressIntervalMsecs = 250;

} // namespace

JsonLinesWriter::JsonLinesWriter(const FleetPlan &plan, const FleetRunner *runner,
                                 OutputWriter *out, QObject *parent)
    : QObject(parent), m_plan(plan), m_runner(runner), m_out(out)
{
    // Sized to the plan because the handlers index them without growing them: an index must stay
    // below plan.devices.size(). New timers are invalid and -1 matches no real count, so a first
    // event with 0 bytes is written without a wait.
    m_lastProgress.resize(plan.devices.size());
    m_lastBytes.fill(-1, plan.devices.size());
    connect(runner, &FleetRunner::deviceProgress, this, &JsonLinesWriter::deviceProgress);
    connect(runner, &FleetRunner::deviceFinished, this, &JsonLinesWriter::deviceFinished);
}

void JsonLinesWriter::deviceProgress(int index)
{
    const DeviceResult &r = m_runner->results().at(index);
    if (r.phase != DeviceSession::Phase::Uploading && r.phase != DeviceSession::Phase::Downloading)
        return;
    if (r.bytes == m_lastBytes.at(index))
        return;
    QElapsedTimer &last = m_lastProgress[index];
    if (last.isValid() && last.elapsed() < progressIntervalMsecs)
        return;
    // Reached only when the event is written. A count dropped as too early is not remembered, so
    // it still passes as new if signalled again after the interval.
    last.start();
    m_lastBytes[index] = r.bytes;
    writeLine({{QStringLiteral("event"), QStringLiteral("progress")},
               {QStringLiteral("device"), r.device},
               {QStringLiteral("bytes"), r.bytes},
               {QStringLiteral("total"), r.total}},
              false);
}

void JsonLinesWriter::deviceFinished(int index)
{
    const DeviceResult &r = m_runner->results().at(index);
    Fields line{
        {QStringLiteral("event"), QStringLiteral("result")},
        {QStringLiteral("device"), r.device},
        {QStringLiteral("command"), CommandLine::commandName(m_plan.command)},
        {QStringLiteral("ok"), r.ok},
        {QStringLiteral("outcome"), r.outcome},
        {QStringLiteral("reply"), r.reply > 0 ? QJsonValue(r.reply) : QJsonValue()},
        {QStringLiteral("text"), r.reply > 0 ? QJsonValue(r.text) : QJsonValue()},
        {QStringLiteral("detail"), r.detail},
        {QStringLiteral("bytes"), r.bytes},
        {QStringLiteral("started"),
         r.started.isValid() ? QJsonValue(r.started.toString(Qt::ISODateWithMs)) : QJsonValue()},
        {QStringLiteral("seconds"), std::round(r.seconds * 1000) / 1000},
    };
    if (m_plan.command == FleetPlan::Command::Upgrade) {
        // These three come from the plan, so each upgrade receipt carries the same values however
        // the upload ended; ok and outcome tell that.
        line.append({QStringLiteral("firmware"), m_plan.firmwarePath});
        line.append({QStringLiteral("size"), m_plan.firmwareSize});
        line.append({QStringLiteral("sha256"), m_plan.firmwareSha256});
    } else {
        line.append({QStringLiteral("file"), r.file.isEmpty() ? QJsonValue() : QJsonValue(r.file)});
    }
    writeLine(line, true);
}

// Hands over a whole line, newline included, in one write() call. The size is 1 only while the
// brace stands alone, so the first field gets no comma.
void JsonLinesWriter::writeLine(const Fields &fields, bool result)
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
    m_out->write(bytes, result ? OutputWriter::Kind::Result : OutputWriter::Kind::Progress);
}
