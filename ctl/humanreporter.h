#ifndef HUMANREPORTER_H
#define HUMANREPORTER_H

#include "ctl/reporter.h"

#include "ctl/deviceresult.h"

#include <QElapsedTimer>
#include <QHash>

class QTimer;

// The run for people, on `out`. On a terminal the running devices' lines (percent, MB/s, time
// left) are redrawn in place a few times a second; elsewhere nothing is redrawn: one line per
// device as it ends. A table of every device closes the run either way.
class HumanReporter : public Reporter
{
    Q_OBJECT

public:
    HumanReporter(const FleetPlan &plan, const FleetRunner *runner, OutputWriter *out,
                  bool terminal, QObject *parent = nullptr);

    void begin() override;
    void end() override;

private:
    struct Transfer
    {
        QElapsedTimer clock;
        qint64 firstBytes = 0;
    };

    void deviceProgress(const DeviceResult &result);
    void deviceRetrying(const DeviceResult &result, int delayMsecs);
    void deviceFinished(const DeviceResult &result);
    void redraw();
    // The cursor movement that takes the live block off the screen; empty when there is none.
    QString eraseLive() const;
    QString liveLine(const DeviceResult &result) const;
    static QString finishedLine(const DeviceResult &result);
    bool write(const QString &text, bool result);

    FleetPlan m_plan;
    const FleetRunner *m_runner;
    OutputWriter *m_out;
    bool m_terminal;
    QTimer *m_redraw = nullptr;
    // The running transfers by device, for their rate.
    QHash<QString, Transfer> m_transfers;
    int m_liveLines = 0;
};

#endif // HUMANREPORTER_H
