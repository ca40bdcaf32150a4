#ifndef FLEETRUNNER_H
#define FLEETRUNNER_H

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"

#include <QList>
#include <QObject>
#include <QPointer>

// Runs the plan's job on every device side by side in this thread's event loop, at most
// plan.jobs at once, starting the next device as soon as one ends.
class FleetRunner : public QObject
{
    Q_OBJECT

public:
    explicit FleetRunner(const FleetPlan &plan, QObject *parent = nullptr);
    ~FleetRunner() override;

    void start();
    // Aborts every running session and settles every device not yet answered as interrupted;
    // finished() follows once the sessions have closed.
    void interrupt();

    // Settles every device still running from what its session knows now (a verdict that
    // arrived counts; anything else is interrupted), without waiting for it to close.
    void settleRunning();

    bool interrupted() const { return m_interrupted; }
    const QList<DeviceResult> &results() const { return m_results; }
    // 0 when every device got what was asked, else 1; 130 once interrupted.
    int exitCode() const;

signals:
    void deviceStarted(int index);
    void deviceProgress(int index);
    void deviceFinished(int index);
    void finished();

private:
    void startNext();
    void settle(int index, DeviceSession *session);
    void finishIfDone();

    FleetPlan m_plan;
    QList<DeviceResult> m_results;
    QList<QPointer<DeviceSession>> m_sessions;
    int m_next = 0;
    int m_running = 0;
    bool m_interrupted = false;
    bool m_finished = false;
};

#endif // FLEETRUNNER_H
