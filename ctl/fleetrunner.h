#ifndef FLEETRUNNER_H
#define FLEETRUNNER_H

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class FirmwarePlan;

class QTimer;
class OutputWriter;
class QTemporaryDir;

// Runs the plan's job on every device side by side in this thread's event loop, at most
// plan.jobs at once, starting the next device as soon as one ends. The canaries go first and
// alone; a failed canary or a spent failure budget leaves the devices not yet started skipped.
// A device that failed while it provably lacks the image is tried again after a growing pause,
// holding its place among the jobs meanwhile; one that may hold it never is.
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

    // The pause before a device's next attempt after `failedAttempts` failed ones: firstMsecs
    // (2 s unless the plan says otherwise) doubled for each further one, at most 60 s (or
    // firstMsecs if longer), then a quarter of it either way at random.
    static int retryDelayMsecs(int failedAttempts, int firstMsecs);

signals:
    void deviceStarted(int index);
    void deviceProgress(int index);
    // An attempt failed and another follows after delayMsecs; the result holds the failure.
    void deviceRetrying(int index, int delayMsecs);
    void deviceFinished(int index);
    // The device's FTP dialogue, only when the plan asks for it (verbose).
    void deviceCommandSent(int index, const QString &line);
    void deviceReplyReceived(int index, int replyCode, const QString &text);
    void finished();

private:
    void fillSlots();
    void launch(int index);
    void settle(int index, DeviceSession *session);
    // Whether a failed device is tried again. When retries were left but none is allowed
    // because the device may hold the image (or refused the login), `whyNot` says so for its
    // detail; otherwise it stays empty.
    [[nodiscard]] bool retryAllowed(const DeviceResult &result, const DeviceSession *session,
                                    QString *whyNot) const;
    void conclude(int index);
    void skipRest(Stop why, const QString &reason);
    void finishIfDone();
    // Capture to stdout: the file's bytes go out whole, or the device's detail says why not.
    void writeFile(int index, const QByteArray &bytes);
    void frameToStdout(int index, const QImage &image);
    void logToStdout(int index, const QString &path);

    FleetPlan m_plan;
    // The image every upload is held to, shared with the sessions.
    std::shared_ptr<FirmwarePlan> m_firmware;
    OutputWriter *m_fileOutput = nullptr;
    // A log for stdout lands here first, so that only a whole one is written out.
    std::unique_ptr<QTemporaryDir> m_logDir;
    QList<DeviceResult> m_results;
    QList<QPointer<DeviceSession>> m_sessions;
    QList<QTimer *> m_retryTimers;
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
