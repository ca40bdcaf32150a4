#ifndef FLEETRUNNER_H
#define FLEETRUNNER_H

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"

#include <QList>
#include <QObject>

#include <memory>

class DeviceJob;
class FirmwarePlan;
class OutputWriter;

// Runs the plan's job on every device side by side in this thread's event loop, at most
// plan.jobs at once, starting the next device as soon as one ends. The canaries go first and
// alone; a failed canary or a spent failure budget leaves the devices not yet started skipped.
// Each device's job, its retries included, is a DeviceJob of its own, which holds its place
// among the jobs until it ends.
class FleetRunner : public QObject
{
    Q_OBJECT

public:
    // Why devices were left unstarted, if any were.
    enum class Stop { None, Canary, MaxFailures, Interrupted };

    explicit FleetRunner(const FleetPlan &plan, QObject *parent = nullptr);
    ~FleetRunner() override;

    // Where a capture's file goes when the plan sends it to stdout; set before start().
    void setFileOutput(OutputWriter *out) { m_fileOutput = out; }

    void start();
    // Aborts every running session and settles every device not yet answered as interrupted,
    // those waiting to try again at once; finished() follows once the sessions have closed.
    void interrupt();

    // Settles every device still running from what its session knows now (a verdict that
    // arrived counts; anything else is interrupted), without waiting for it to close.
    void settleRunning();

    bool interrupted() const { return m_interrupted; }
    Stop stopped() const;
    // For people: why the devices not started were skipped ("canary 127.0.0.1:2101 failed");
    // empty when none were.
    QString stopReason() const { return m_stopReason; }
    // Every device's result as it stands, in the order of devices.
    const QList<DeviceResult> &results() const { return m_results; }
    // The tool's exit status for the run: 0 every device got what was asked; 4 a canary failed
    // and the rest were skipped; 5 the failure budget was spent and the rest were skipped; 1
    // some device failed otherwise; 130 once interrupted. 2 and 3 are the tool's own (usage,
    // output).
    static constexpr int DevicesFailedExit = 1;
    static constexpr int CanaryFailedExit = 4;
    static constexpr int MaxFailuresExit = 5;
    static constexpr int InterruptedExit = 130;
    int exitCode() const;
    // The exit status as the summary names it: "ok", "devices-failed", "canary-failed", ...
    static QString exitWord(int exitCode);
    // Upgrades: the image's SHA-256 (raw) once known, before the run or from its first upload
    // that counted; empty until then.
    QByteArray firmwareSha256() const;

signals:
    void deviceStarted(const DeviceResult &result);
    void deviceProgress(const DeviceResult &result);
    // A try failed and another follows after delayMsecs; the result holds the failure.
    void deviceRetrying(const DeviceResult &result, int delayMsecs);
    // Once per device, with its receipt.
    void deviceFinished(const DeviceResult &result);
    // The device's FTP dialogue, only when the plan asks for it (verbose).
    void deviceCommandSent(const QString &device, const QString &line);
    void deviceReplyReceived(const QString &device, int replyCode, const QString &text);
    void finished();

private:
    void fillSlots();
    void launch(int index);
    void jobFinished(int index, const DeviceResult &result);
    void conclude(int index);
    void skipRest(Stop why, const QString &reason);
    void finishIfDone();

    FleetPlan m_plan;
    // The image every upload is held to, shared with the jobs.
    std::shared_ptr<FirmwarePlan> m_firmware;
    OutputWriter *m_fileOutput = nullptr;
    QList<DeviceResult> m_results;
    // Each device's job while it runs; null before and after.
    QList<DeviceJob *> m_jobs;
    int m_next = 0;
    int m_running = 0;
    int m_done = 0;
    int m_failed = 0;
    // Canaries: how many lead the list, and how many of them have not ended ok yet.
    int m_canaries = 0;
    int m_canariesLeft = 0;
    Stop m_stop = Stop::None;
    QString m_stopReason;
    bool m_interrupted = false;
    bool m_finished = false;
};

#endif // FLEETRUNNER_H
