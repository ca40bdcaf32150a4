/*
 * Turns the runner's signals into text for a reader: begin() writes a heading, each device's end a
 * line, and end() the closing table and summary. On a terminal a timer also draws a block of live
 * lines from the runner's results. That block is always the last thing on the screen, and
 * m_liveLines says how many lines it has, so whatever is written next must start with eraseLive()
 * and then set the count to match. Progress signals only feed the transfer clocks; the drawing
 * itself waits for the timer or for a device's news.
 */
#include "humanreporter.h"

#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"
#include "ctl/standardstreams.h"
#include "ctl/terminaltext.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

QString phaseWord(DeviceSession::Phase phase)
{
    switch (phase) {
    case DeviceSession::Phase::Idle:
        return QStringLiteral("waiting");
    case DeviceSession::Phase::Connecting:
        return QStringLiteral("connecting");
    case DeviceSession::Phase::LoggingIn:
        return QStringLiteral("logging in");
    case DeviceSession::Phase::Requesting:
        return QStringLiteral("asking to upgrade");
    case DeviceSession::Phase::Uploading:
        return QStringLiteral("uploading");
    case DeviceSession::Phase::Verifying:
        return QStringLiteral("installing, waiting for the verdict");
    case DeviceSession::Phase::Downloading:
        return QStringLiteral("downloading");
    case DeviceSession::Phase::Closing:
        return QStringLiteral("closing");
    case DeviceSession::Phase::Finished:
        return QStringLiteral("done");
    }
    return QString();
}

bool transferring(DeviceSession::Phase phase)
{
    return phase == DeviceSession::Phase::Uploading || phase == DeviceSession::Phase::Downloading;
}

} // namespace

HumanReporter::HumanReporter(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                             bool terminal, QObject *parent)
    : Reporter(parent), m_plan(plan), m_runner(runner), m_out(out), m_terminal(terminal)
{
    connect(runner, &FleetRunner::deviceProgress, this, &HumanReporter::deviceProgress);
    connect(runner, &FleetRunner::deviceFinished, this, &HumanReporter::deviceFinished);
    connect(runner, &FleetRunner::deviceRetrying, this, &HumanReporter::deviceRetrying);
    // Quiet: the table alone; no progress: no live lines either.
    if (m_terminal && !plan.quiet && !plan.noProgress) {
        // Made only when live lines are wanted and started in begin(); deviceFinished() and end()
        // test the pointer before using it.
        m_redraw = new QTimer(this);
        m_redraw->setInterval(250);
        connect(m_redraw, &QTimer::timeout, this, &HumanReporter::redraw);
    }
}

void HumanReporter::begin()
{
    if (m_plan.quiet)
        return;
    const int count = int(m_plan.devices.size());
    const QString devices =
        count == 1 ? QStringLiteral("1 device") : QStringLiteral("%1 devices").arg(count);
    if (m_plan.command == FleetPlan::Command::Upgrade)
        // The digest is named here when it was taken before the run, else after the table.
        write(QStringLiteral("upgrade %1 (%2 bytes%3) on %4, at most %5 at once\n")
                  .arg(TerminalText::escape(m_plan.firmwarePath))
                  .arg(m_plan.firmwareSize)
                  .arg(m_plan.firmwareSha256.isEmpty()
                           ? QString()
                           : QStringLiteral(", SHA-256 %1")
                                 .arg(QString::fromLatin1(m_plan.firmwareSha256.toHex())),
                       devices)
                  .arg(m_plan.jobs),
              true);
    else
        write(QStringLiteral("%1 on %2, at most %3 at once\n")
                  .arg(FleetPlan::commandName(m_plan.command), devices)
                  .arg(m_plan.jobs),
              true);
    if (m_redraw)
        m_redraw->start();
}

void HumanReporter::deviceProgress(const DeviceResult &r)
{
    // The entry is made on a device's first progress, with its clock not yet running. The clock
    // starts at the first report in a transfer phase, and the bytes moved by then are noted so
    // that the rate counts only what came after.
    Transfer &t = m_transfers[r.device];
    if (transferring(r.phase) && !t.clock.isValid()) {
        t.clock.start();
        t.firstBytes = r.bytes;
    }
}

void HumanReporter::deviceRetrying(const DeviceResult &r, int delayMsecs)
{
    // The next attempt must measure its own rate; the old clock would count the pause as transfer
    // time.
    m_transfers.remove(r.device);
    // With 2 retries planned, a first failure reads "attempt 1 of 3", the total being the first
    // try plus the retries.
    write(eraseLive() + finishedLine(r) +
              QStringLiteral("; attempt %1 of %2, again in %3 s\n")
                  .arg(r.attempts)
                  .arg(m_plan.retries + 1)
                  .arg(delayMsecs / 1000.0, 0, 'f', 1),
          true);
    m_liveLines = 0;
    if (m_terminal)
        redraw();
}

void HumanReporter::deviceFinished(const DeviceResult &r)
{
    m_transfers.remove(r.device);
    // Skipped devices are named in the table, the reason once under it; quiet: the table alone.
    if (m_plan.quiet || r.outcome == DeviceResult::Outcome::Skipped)
        return;
    // The live block goes with the line that replaces it, never without it.
    write(eraseLive() + finishedLine(r) + QLatin1Char('\n'), true);
    // The block is gone from the screen; a count left standing would make the next eraseLive()
    // climb over the finished line and wipe it.
    m_liveLines = 0;
    // Puts the other devices' lines back at once instead of at the next tick.
    if (m_redraw)
        redraw();
}

QString HumanReporter::finishedLine(const DeviceResult &r)
{
    QString line = QStringLiteral("%1: %2 after %3 s")
                       .arg(TerminalText::escape(r.device), DeviceResult::outcomeName(r.outcome))
                       .arg(r.seconds, 0, 'f', 2);
    if (!r.detail.isEmpty())
        line += QStringLiteral(" (%1)").arg(TerminalText::escape(r.detail));
    return line;
}

QString HumanReporter::liveLine(const DeviceResult &r) const
{
    QString line =
        QStringLiteral("  %1  %2").arg(TerminalText::escape(r.device), phaseWord(r.phase));
    if (r.attempts > 1)
        line += QStringLiteral("  (attempt %1 of %2)").arg(r.attempts).arg(m_plan.retries + 1);
    // A device with no entry gets a default one, whose clock is invalid, so no rate is shown.
    const Transfer t = m_transfers.value(r.device);
    if (r.phase == DeviceSession::Phase::Uploading && r.total > 0 && r.bytes >= r.total) {
        // Reached once the data connection closed whole: at most a socket buffer of the image
        // may still be on its way.
        line += QStringLiteral("  100%  sent, waiting for the device");
    } else if (transferring(r.phase) && r.total > 0) {
        // Whole percent, rounded down: 3000000 of 8000000 bytes shows 37%. The clamp holds it
        // within 0 to 100 when the bytes run past the total.
        line += QStringLiteral("  %1%").arg(std::clamp<qint64>(r.bytes * 100 / r.total, 0, 100));
        const double seconds = t.clock.isValid() ? t.clock.nsecsElapsed() / 1e9 : 0;
        // No rate is given in the first 0.2 s, where a few bytes over a tiny span would give a
        // wild figure.
        const double rate = seconds > 0.2 ? (r.bytes - t.firstBytes) / seconds : 0;
        if (rate > 0) {
            // If 1000000 bytes were there at the start and 5000000 are after 2 s, the rate is 2.00
            // MB/s; with 150000000 still to go that makes 75 s, shown as "1:15 left".
            const qint64 left = std::llround((r.total - r.bytes) / rate);
            line += QStringLiteral("  %1 MB/s  %2:%3 left")
                        .arg(rate / 1e6, 0, 'f', 2)
                        .arg(left / 60)
                        .arg(left % 60, 2, 10, QLatin1Char('0'));
        }
    }
    return line;
}

QString HumanReporter::eraseLive() const
{
    // The first sequence moves the cursor up by the block's lines, the second clears from there to
    // the end of the screen. This fits because every live line ends in a newline, leaving the
    // cursor just under the block.
    return m_liveLines > 0 ? QStringLiteral("\x1b[%1A\x1b[J").arg(m_liveLines) : QString();
}

void HumanReporter::redraw()
{
    // Lines wider than the terminal would wrap, and a block taller than it would scroll away:
    // either breaks moving the cursor back over it.
    const QSize size = StandardStreams::terminalSize(m_out->fd());
    // The usual 80 by 24 stands in when the output has no known size.
    const int columns = size.isValid() ? size.width() : 80;
    const int rows = size.isValid() ? size.height() : 24;
    // Two rows are kept free of the block, so 24 rows give room for 22 lines; a tiny terminal
    // still gets one.
    const int room = std::max(1, rows - 2);

    QStringList lines;
    int running = 0;
    for (const DeviceResult &r : m_runner->results()) {
        if (r.state != DeviceResult::State::Running)
            continue;
        // Counting goes on past the room, so that the rest can be given as a number.
        if (++running <= room)
            lines << liveLine(r);
    }
    // The last line makes way for the summary and its device joins the rest: 30 running with room
    // for 22 shows 21 devices and "and 9 more running".
    if (running > room) {
        lines.removeLast();
        lines << QStringLiteral("  ... and %1 more running").arg(running - room + 1);
    }
    QString block;
    // One column stays free so that a full line does not reach the edge and wrap.
    for (const QString &line : std::as_const(lines))
        block += line.left(columns - 1) + QLatin1Char('\n');
    // A redraw the output cannot take now is left out; the screen keeps the last one.
    if (write(eraseLive() + block, false))
        m_liveLines = int(lines.size());
}

void HumanReporter::end()
{
    // Taken before the count is cleared, or the last live block would stay above the table.
    QString table = eraseLive();
    m_liveLines = 0;
    if (m_redraw)
        m_redraw->stop();
    const QList<DeviceResult> &results = m_runner->results();
    // The least widths are those of the headings DEVICE and OUTCOME; longer entries widen the
    // columns. Sizes are taken from the escaped text, which is what gets printed.
    int deviceWidth = 6;
    int outcomeWidth = 7;
    QStringList devices;
    QStringList outcomes;
    QStringList details;
    for (const DeviceResult &r : results) {
        devices << TerminalText::escape(r.device);
        outcomes << DeviceResult::outcomeName(r.outcome);
        details << TerminalText::escape(r.detail);
        deviceWidth = std::max(deviceWidth, int(devices.last().size()));
        outcomeWidth = std::max(outcomeWidth, int(outcomes.last().size()));
    }
    // Quiet, the table is all there is: no blank line sets it apart.
    if (!m_plan.quiet)
        table += QLatin1Char('\n');
    // A negative field width pads on the right, so the text columns line up left and the seconds
    // line up right.
    table += QStringLiteral("%1  %2  %3  DETAIL\n")
                 .arg(QStringLiteral("DEVICE"), -deviceWidth)
                 .arg(QStringLiteral("OUTCOME"), -outcomeWidth)
                 .arg(QStringLiteral("SECONDS"), 7);
    int succeeded = 0;
    for (int i = 0; i < results.size(); ++i) {
        const DeviceResult &r = results.at(i);
        table += QStringLiteral("%1  %2  %3  %4\n")
                     .arg(devices.at(i), -deviceWidth)
                     .arg(outcomes.at(i), -outcomeWidth)
                     .arg(r.seconds, 7, 'f', 2)
                     .arg(details.at(i));
        if (r.ok)
            ++succeeded;
    }
    int skipped = 0;
    for (const DeviceResult &r : results)
        if (r.outcome == DeviceResult::Outcome::Skipped)
            ++skipped;
    QString why;
    if (skipped > 0)
        why = QStringLiteral("; %1: %2 skipped")
                  .arg(TerminalText::escape(m_runner->stopReason()),
                       skipped == 1 ? QStringLiteral("1 device")
                                    : QStringLiteral("%1 devices").arg(skipped));
    if (m_runner->interrupted())
        why += QStringLiteral("; interrupted");
    // Only for an upgrade whose heading could not name the digest, and only if an upload has
    // settled it since.
    if (m_plan.command == FleetPlan::Command::Upgrade && m_plan.firmwareSha256.isEmpty() &&
        !m_runner->firmwareSha256().isEmpty())
        table += QStringLiteral("image SHA-256 %1, as read and sent\n")
                     .arg(QString::fromLatin1(m_runner->firmwareSha256().toHex()));
    // The exit status's own word, so a log read later says what the status said.
    const int exitCode = m_runner->exitCode();
    table += QStringLiteral("%1 of %2 succeeded%3 (%4, exit status %5; zelkorctl %6)\n")
                 .arg(succeeded)
                 .arg(results.size())
                 .arg(why, FleetRunner::exitWord(exitCode))
                 .arg(exitCode)
                 .arg(QCoreApplication::applicationVersion());
    // One write for the erase, the table and the summary, so nothing of this reporter's can land
    // between them.
    write(table, true);
}

// Finished lines and tables go out as results, redraws as progress; the return value tells
// redraw() whether its block was taken.
bool HumanReporter::write(const QString &text, bool result)
{
    return m_out->write(text.toLocal8Bit(),
                        result ? OutputWriter::Kind::Result : OutputWriter::Kind::Progress);
}
