/*
 * Picks the reporter from plan.json: JSON Lines, which has no use for `terminal`, or the human
 * one. Unless overridden, lostOutput() adds nothing.
 */
#include "reporter.h"

#include "ctl/humanreporter.h"
#include "ctl/jsonlinesreporter.h"

std::unique_ptr<Reporter> Reporter::create(const FleetPlan &plan, const FleetRunner *runner,
                                           OutputWriter *out, bool terminal)
{
    if (plan.json)
        return std::make_unique<JsonLinesReporter>(plan, runner, out);
    return std::make_unique<HumanReporter>(plan, runner, out, terminal);
}

QString Reporter::lostOutput(const OutputWriter &) const
{
    return QString();
}
