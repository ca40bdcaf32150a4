/*
 * Gives each command its fixed word for messages; a value outside the enum falls through to a null
 * string.
 */
#include "fleetplan.h"

QString FleetPlan::commandName(Command command)
{
    switch (command) {
    case Command::Upgrade:
        return QStringLiteral("upgrade");
    case Command::CaptureImage:
        return QStringLiteral("capture-image");
    case Command::CaptureLog:
        return QStringLiteral("capture-log");
    case Command::Probe:
        return QStringLiteral("probe");
    }
    return QString();
}
