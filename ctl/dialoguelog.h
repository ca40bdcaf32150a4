#ifndef DIALOGUELOG_H
#define DIALOGUELOG_H

#include "ctl/fleetplan.h"

#include <QObject>
#include <QString>

class FleetRunner;
class OutputWriter;

// Each device's FTP dialogue for people (--verbose), one line per command sent and per reply
// read, led by the device: "127.0.0.1:2100 -> USER anonymous", "127.0.0.1:2100 <- 230 OK".
// The device's words are escaped for the terminal; the password never appears (the client
// masks it).
class DialogueLog : public QObject
{
    Q_OBJECT

public:
    DialogueLog(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                QObject *parent = nullptr);

private:
    void write(int index, const QString &text);

    FleetPlan m_plan;
    OutputWriter *m_out;
};

#endif // DIALOGUELOG_H
