#ifndef REPORTER_H
#define REPORTER_H

#include "ctl/fleetplan.h"

#include <QObject>
#include <QString>

#include <memory>

class FleetRunner;
class OutputWriter;

// What a run tells its reader on stdout: for people or for scripts, chosen once from the plan.
// A reporter follows the runner's signals on its own; the tool only opens and closes the run.
class Reporter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The reporter the plan asks for; `terminal`: stdout is a terminal that can be redrawn.
    [[nodiscard]] static std::unique_ptr<Reporter>
    create(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out, bool terminal);

    // Before the first device starts, and once the last has ended.
    virtual void begin() {}
    virtual void end() {}
    // Said after the output's own failure once it could not all be written: what was lost that
    // a reader counts on ("; 2 of 5 receipts were not written"), or nothing.
    virtual QString lostOutput(const OutputWriter &out) const;
};

#endif // REPORTER_H
