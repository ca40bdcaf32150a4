/*
 * Writes the FTP dialogue of the runner's devices to one output, a line per command ("->") or
 * reply ("<-"), each led by its device so that interleaved dialogues can be told apart.
 */
#include "dialoguelog.h"

#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"
#include "ctl/terminaltext.h"

DialogueLog::DialogueLog(const FleetRunner *runner, OutputWriter *out, QObject *parent)
    : QObject(parent), m_out(out)
{
    connect(runner, &FleetRunner::deviceCommandSent, this,
            [this](const QString &device, const QString &line) {
                write(device, QStringLiteral("-> %1").arg(TerminalText::escape(line)));
            });
    connect(runner, &FleetRunner::deviceReplyReceived, this,
            [this](const QString &device, int code, const QString &text) {
                // The text goes in last, so a "%1" inside a device's reply is not taken for a
                // placeholder.
                write(device, QStringLiteral("<- %1 %2").arg(code).arg(TerminalText::escape(text)));
            });
}

void DialogueLog::write(const QString &device, const QString &text)
{
    // Only the device is escaped here; both callers have already escaped their text.
    const QString line = TerminalText::escape(device) + QLatin1Char(' ') + text;
    // Never dropped: a dialogue with holes would mislead whoever reads it.
    m_out->write((line + QLatin1Char('\n')).toLocal8Bit(), OutputWriter::Kind::Result);
}
