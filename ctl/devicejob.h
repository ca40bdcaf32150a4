#ifndef DEVICEJOB_H
#define DEVICEJOB_H

#include "ctl/deviceresult.h"
#include "ctl/fleetplan.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <memory>

class FirmwarePlan;
class OutputCopy;
class OutputWriter;
class QIODevice;
class QImage;
class QTemporaryDir;
class QTimer;

// One device's part of a run: the plan's command on that device, from the first try to its
// receipt. A try that failed while the device provably lacks the image is made again after a
// growing pause, as long as the plan's retries last; one after which the device may hold the
// image never is. Each try starts from a fresh result; finished() carries the last one, settled.
class DeviceJob : public QObject
{
    Q_OBJECT

public:
    // `outputPath`: where a capture goes unless the plan sends it to stdout, through `fileOutput`.
    DeviceJob(const FleetPlan &plan, const DeviceEndpoint &device, const QString &outputPath,
              std::shared_ptr<FirmwarePlan> firmware, OutputWriter *fileOutput,
              QObject *parent = nullptr);
    ~DeviceJob() override;

    // Starts the first try; started() follows once it is under way.
    void start();
    // Ends the job as soon as it can: a wait before the next try at once (finished() comes
    // before this returns), a running try once its session has closed. A capture on its way to
    // stdout stops before its next chunk. No try follows.
    void interrupt();
    // Settles a running try from what its session knows now (a verdict that arrived counts;
    // anything else is interrupted), without waiting for it to close.
    void settleNow();

    bool isWaitingToRetry() const { return m_retryTimer != nullptr; }
    bool isRunning() const { return !m_session.isNull(); }
    // The current try's result, or once finished() came, the job's.
    const DeviceResult &result() const { return m_result; }

    // The result of a device whose job has not started: who it is and, for an upgrade, the
    // image's size.
    static DeviceResult notStarted(const FleetPlan &plan, const DeviceEndpoint &device);

    // The pause before the next try after `failedAttempts` failed ones: firstMsecs (2 s unless
    // the plan says otherwise) doubled for each further one, at most 60 s (or firstMsecs if
    // longer), then a quarter of it either way at random.
    static int retryDelayMsecs(int failedAttempts, int firstMsecs);

signals:
    void started(const DeviceResult &result);
    void progress(const DeviceResult &result);
    // A try failed and another follows after delayMsecs; the result holds the failure.
    void retrying(const DeviceResult &result, int delayMsecs);
    // Once, last: the job's receipt.
    void finished(const DeviceResult &result);
    // The device's FTP dialogue, only when the plan asks for it (verbose).
    void commandSent(const QString &device, const QString &line);
    void replyReceived(const QString &device, int replyCode, const QString &text);

private:
    void launch();
    void settle(DeviceSession *session);
    // The outcome of a try whose session ended (or is ended now), from the session's own
    // account: its failure, its success, and for captures where the file went.
    void settleOutcome(const DeviceSession *session);
    // Whether a failed try is made again. When retries were left but none is allowed because
    // the device may hold the image (or refused the login), `whyNot` says so for its detail;
    // otherwise it stays empty.
    [[nodiscard]] bool retryAllowed(const DeviceSession *session, QString *whyNot) const;
    void frameArrived(const QImage &image);
    void logArrived(const QString &path);
    // Capture to stdout: the file's bytes go out from `source`, a chunk at a time; the try
    // settles once they are all out or could not be, the result's detail saying which.
    void copyToStdout(std::unique_ptr<QIODevice> source);
    void copyEnded();
    // Gives up on the copy under way, the detail saying how far it got.
    void cutCopyShort();
    void dropCopy(OutputCopy *copy);

    FleetPlan m_plan;
    DeviceEndpoint m_device;
    QString m_outputPath;
    // The image every upload is held to, shared with the run's other jobs.
    std::shared_ptr<FirmwarePlan> m_firmware;
    OutputWriter *m_fileOutput = nullptr;
    // A log for stdout lands here first, so that only a whole one is written out.
    std::unique_ptr<QTemporaryDir> m_logDir;

    DeviceResult m_result;
    QPointer<DeviceSession> m_session;
    // Capture to stdout: the copy under way, and the session that ended meanwhile, settled
    // once the copy has.
    OutputCopy *m_copy = nullptr;
    QPointer<DeviceSession> m_endedSession;
    // The copy was given up on an interrupt before every byte was out.
    bool m_copyCutShort = false;
    QTimer *m_retryTimer = nullptr;
    // Across tries: the job's clock and how many tries were started.
    QElapsedTimer m_clock;
    int m_attempts = 0;
    bool m_interrupted = false;
    bool m_finished = false;
};

#endif // DEVICEJOB_H
