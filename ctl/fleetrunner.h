#ifndef FLEETRUNNER_H
#define FLEETRUNNER_H

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class OutputWriter;
class QTemporaryDir;

// Runs the plan's job on every device side by side in this thread's event loop, at most
// plan.jobs at once, starting the next device as soon as one ends.
class FleetRunner : public QObject
{
    Q_OBJECT

public:
    explicit FleetRunner(const FleetPlan &plan, QObject *parent = nullptr);
    ~FleetRunner() override;

    // Where a capture's file goes when the plan sends it to stdout; set before start().
    void setFileOutput(OutputWriter *out) { m_fileOutput = out; }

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
    // The device's FTP dialogue, only when the plan asks for it (verbose).
    void deviceCommandSent(int index, const QString &line);
    void deviceReplyReceived(int index, int replyCode, const QString &text);
    void finished();

private:
    void startNext();
    void settle(int index, DeviceSession *session);
    void finishIfDone();
    // Capture to stdout: the file's bytes go out whole, or the device's detail says why not.
    void writeFile(int index, const QByteArray &bytes);
    void frameToStdout(int index, const QImage &image);
    void logToStdout(int index, const QString &path);

    FleetPlan m_plan;
    OutputWriter *m_fileOutput = nullptr;
    // A log for stdout lands here first, so that only a whole one is written out.
    std::unique_ptr<QTemporaryDir> m_logDir;
    QList<DeviceResult> m_results;
    QList<QPointer<DeviceSession>> m_sessions;
    int m_next = 0;
    int m_running = 0;
    bool m_interrupted = false;
    bool m_finished = false;
};

#endif // FLEETRUNNER_H
