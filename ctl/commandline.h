#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include "ctl/fleetplan.h"

#include <QString>
#include <QStringList>

// The tool's command line: parses it, refuses what is malformed or unsafe with a message for
// people, and turns the rest into a FleetPlan: the firmware is measured once here, and every
// device is held to that. Sends nothing anywhere.
class QCommandLineParser;

class CommandLine
{
public:
    enum class Result { Run, Help, Version, UsageError };

    // arguments as in QCoreApplication::arguments(), the program name first.
    Result parse(const QStringList &arguments);

    const FleetPlan &plan() const { return m_plan; }
    QString errorMessage() const { return m_error; }
    static QString helpText();
    // "90", "90s", "30m", "12h", "7d" as seconds; -1 when malformed.
    static qint64 durationSeconds(const QString &text);

private:
    bool fail(const QString &message);
    bool takeDevices(const QStringList &values, const QString &inventoryFile);
    bool skipInstalled(const QString &path);
    // An option's value, when given, as a whole number within [least, most] or in seconds
    // (above 0) as milliseconds; false with the message when it is neither.
    bool wholeNumber(const QCommandLineParser &parser, const QString &name, int least, int most,
                     int *value);
    bool seconds(const QCommandLineParser &parser, const QString &name, int *msecs);
    // Hashes the image only when `hash`: otherwise its first whole upload does.
    bool checkFirmware(const QString &path, bool hash);
    bool planOutputs(const QString &out);

    FleetPlan m_plan;
    QString m_error;
    // --skip-installed-max-age in seconds; 0: receipts of any age count.
    qint64 m_skipMaxAgeSeconds = 0;
};

#endif // COMMANDLINE_H
