#include "dialoguelog.h"

#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"
#include "ctl/terminaltext.h"

DialogueLog::DialogueLog(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                         QObject *parent)
    : QObject(parent), m_plan(plan), m_out(out)
{
    connect(runner, &FleetRunner::deviceCommandSent, this, [this](int index, const QString &line) {
        write(index, QStringLiteral("-> %1").arg(TerminalText::escape(line)));
    });
    connect(runner, &FleetRunner::deviceReplyReceived, this,
            [this](int index, int code, const QString &text) {
                write(index, QStringLiteral("<- %1 %2").arg(code).arg(TerminalText::escape(text)));
            });
}

void DialogueLog::write(int index, const QString &text)
{
    const QString line =
        TerminalText::escape(m_plan.devices.at(index).label()) + QLatin1Char(' ') + text;
    // Never dropped: a dialogue with holes would mislead whoever reads it.
    m_out->write((line + QLatin1Char('\n')).toLocal8Bit(), OutputWriter::Kind::Result);
}
