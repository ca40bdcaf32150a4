#ifndef JSONLINESWRITER_H
#define JSONLINESWRITER_H

#include "ctl/commandline.h"

#include <QElapsedTimer>
#include <QJsonValue>
#include <QList>
#include <QObject>

#include <utility>

class FleetRunner;
class OutputWriter;

// The run for scripts: one JSON object per line on `out` and nothing else there. Progress events
// at most four a second per device, then exactly one result per device: the receipt of what
// was sent or fetched, where, when, for how long and what the device answered.
class JsonLinesWriter : public QObject
{
    Q_OBJECT

public:
    JsonLinesWriter(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                    QObject *parent = nullptr);

private:
    using Fields = QList<std::pair<QString, QJsonValue>>;

    void deviceProgress(int index);
    void deviceFinished(int index);
    void writeLine(const Fields &fields, bool result);

    FleetPlan m_plan;
    const FleetRunner *m_runner;
    OutputWriter *m_out;
    QList<QElapsedTimer> m_lastProgress;
    QList<qint64> m_lastBytes;
};

#endif // JSONLINESWRITER_H
