#ifndef JSONLINESREPORTER_H
#define JSONLINESREPORTER_H

#include "ctl/reporter.h"

#include "ctl/deviceresult.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>
#include <QList>

#include <utility>

// The run for scripts: one JSON object per line on `out` and nothing else there. Progress events
// at most four a second per device, then exactly one result per device: the receipt of what
// was sent or fetched, where, when, for how long and what the device answered; a summary
// closes the run.
class JsonLinesReporter : public Reporter
{
    Q_OBJECT

public:
    JsonLinesReporter(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                      QObject *parent = nullptr);

    // The summary line: how many devices ended how, and why any were skipped.
    void end() override;
    // Each result is one device's receipt: a reader counts them.
    QString lostOutput(const OutputWriter &out) const override;

    // A compact JSON text with DEL, the C1 and the bidirectional controls written as \uXXXX.
    [[nodiscard]] static QByteArray escapeHiddenControls(const QByteArray &json);

private:
    using Fields = QList<std::pair<QString, QJsonValue>>;

    void deviceProgress(const DeviceResult &result);
    void deviceFinished(const DeviceResult &result);
    void writeLine(const Fields &fields, bool result);

    FleetPlan m_plan;
    const FleetRunner *m_runner;
    OutputWriter *m_out;
    // By device: when its last progress event was written, and the bytes it gave.
    QHash<QString, QElapsedTimer> m_lastProgress;
    QHash<QString, qint64> m_lastBytes;
    bool m_summaryWritten = false;
};

#endif // JSONLINESREPORTER_H
