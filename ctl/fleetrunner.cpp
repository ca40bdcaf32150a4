/*
 * Schedules one DeviceJob per device within the plan's limits and keeps every device's latest
 * result. Control runs in a loop: fillSlots() launches jobs, a job's end comes back through
 * jobFinished(), conclude() counts it and may stop the run, and fillSlots() is asked again.
 * Devices that never get a job are settled straight through conclude() too, so m_done reaches the
 * number of devices on every path and finishIfDone() can rely on it. Results and jobs share the
 * plan's device index.
 */
#include "fleetrunner.h"

#include "ctl/devicejob.h"
#include "device/firmwareplan.h"

#include <QTimer>

#include <algorithm>
#include <utility>

FleetRunner::FleetRunner(const FleetPlan &plan, QObject *parent)
    : QObject(parent), m_plan(plan),
      m_firmware(std::make_shared<FirmwarePlan>(plan.firmwareSize, plan.firmwareIdentity,
                                                plan.firmwareSha256))
{
    // Both lists get one entry per device here and never change length, so an index stays valid
    // for the whole run.
    for (const DeviceEndpoint &device : std::as_const(m_plan.devices)) {
        m_results << DeviceJob::notStarted(m_plan, device);
        m_jobs << nullptr;
    }
    // More canaries than devices means all of them: canary 5 with 3 devices gives 3.
    m_canaries = std::clamp<int>(m_plan.canary, 0, int(m_results.size()));
    m_canariesLeft = m_canaries;
}

FleetRunner::~FleetRunner() = default;

QByteArray FleetRunner::firmwareSha256() const
{
    return m_firmware->sha256();
}

int FleetRunner::exitCode() const
{
    // Checked first, so an interrupt outranks an earlier canary or budget stop, here as in
    // stopped().
    if (m_interrupted)
        return InterruptedExit;
    // A stopped run says why it stopped: the devices not started are the larger news.
    if (m_stop == Stop::Canary)
        return CanaryFailedExit;
    if (m_stop == Stop::MaxFailures)
        return MaxFailuresExit;
    for (const DeviceResult &result : m_results)
        if (!result.ok)
            return DevicesFailedExit;
    return 0;
}

QString FleetRunner::exitWord(int exitCode)
{
    switch (exitCode) {
    case 0:
        return QStringLiteral("ok");
    case DevicesFailedExit:
        return QStringLiteral("devices-failed");
    case CanaryFailedExit:
        return QStringLiteral("canary-failed");
    case MaxFailuresExit:
        return QStringLiteral("max-failures");
    case InterruptedExit:
        return QStringLiteral("interrupted");
    default:
        return QStringLiteral("failed");
    }
}

FleetRunner::Stop FleetRunner::stopped() const
{
    return m_interrupted ? Stop::Interrupted : m_stop;
}

void FleetRunner::start()
{
    // Devices an earlier run installed this image on are settled first, touching nothing.
    for (int i = 0; i < m_plan.alreadyInstalled.size() && i < m_results.size(); ++i) {
        if (!m_plan.alreadyInstalled.at(i))
            continue;
        DeviceResult &r = m_results[i];
        r.state = DeviceResult::State::Done;
        r.outcome = DeviceResult::Outcome::AlreadyInstalled;
        r.ok = true;
        r.imageSha256 = m_plan.firmwareSha256;
        r.matched = QStringLiteral("address");
        r.installedAt = i < m_plan.installedAt.size() ? m_plan.installedAt.at(i) : QDateTime();
        r.detail = QStringLiteral("the receipts given show this image installed at this address%1 "
                                  "(matched by address only: not contacted, so a unit swapped "
                                  "in at the address would not be told apart)")
                       .arg(r.installedAt.isValid()
                                ? QStringLiteral(" at %1").arg(r.installedAt.toString(Qt::ISODate))
                                : QString());
        // A canary already holding the image counts as passed; otherwise m_canariesLeft would
        // never reach 0 and the devices after the canaries would never start.
        if (i < m_canaries)
            --m_canariesLeft;
        // No job ran, so m_running is left alone; only the done count moves.
        conclude(i);
    }
    fillSlots();
    // Needed when nothing was launched, with no devices or all of them settled above: no job's end
    // would then finish the run.
    finishIfDone();
}

void FleetRunner::fillSlots()
{
    // The conditions are read again before each launch, since a stop or an interrupt may come in
    // between.
    while (!m_interrupted && m_stop == Stop::None && m_running < m_plan.jobs) {
        // Passes over devices that start() has already settled.
        while (m_next < m_results.size() &&
               m_results.at(m_next).state != DeviceResult::State::Waiting)
            ++m_next;
        if (m_next >= m_results.size())
            return;
        // The rest wait until every canary has ended well.
        if (m_canariesLeft > 0 && m_next >= m_canaries)
            return;
        // m_next is moved on before launch() runs, so a nested fillSlots() would not start the
        // same device again.
        launch(m_next++);
    }
}

void FleetRunner::launch(int index)
{
    const QString outputPath =
        index < m_plan.outputPaths.size() ? m_plan.outputPaths.at(index) : QString();
    auto *job =
        new DeviceJob(m_plan, m_plan.devices.at(index), outputPath, m_firmware, m_fileOutput, this);
    // The job is entered, counted and connected before start(), so that even one ending at once
    // would find its slot and balance m_running.
    m_jobs[index] = job;
    ++m_running;
    connect(job, &DeviceJob::started, this, [this, index](const DeviceResult &result) {
        m_results[index] = result;
        emit deviceStarted(result);
    });
    connect(job, &DeviceJob::progress, this, [this, index](const DeviceResult &result) {
        m_results[index] = result;
        emit deviceProgress(result);
    });
    connect(job, &DeviceJob::retrying, this,
            [this, index](const DeviceResult &result, int delayMsecs) {
                m_results[index] = result;
                emit deviceRetrying(result, delayMsecs);
            });
    connect(job, &DeviceJob::finished, this,
            [this, index](const DeviceResult &result) { jobFinished(index, result); });
    connect(job, &DeviceJob::commandSent, this, &FleetRunner::deviceCommandSent);
    connect(job, &DeviceJob::replyReceived, this, &FleetRunner::deviceReplyReceived);
    job->start();
}

void FleetRunner::jobFinished(int index, const DeviceResult &result)
{
    m_results[index] = result;
    // This runs inside the job's own signal, so the job is deleted later from the event loop. Its
    // slot is emptied first, which keeps interrupt() and settleRunning() away from it.
    if (DeviceJob *job = std::exchange(m_jobs[index], nullptr))
        job->deleteLater();
    --m_running;
    // The failure budget is looked at before the canary rule: with one canary and a budget of 1,
    // its failure stops the run as MaxFailures, not Canary.
    conclude(index);

    if (!result.ok && index < m_canaries && m_stop == Stop::None && !m_interrupted)
        skipRest(Stop::Canary, QStringLiteral("canary %1 failed").arg(result.device));
    // A failed canary is never taken off the count, so the gate in fillSlots() stays shut.
    if (result.ok && index < m_canaries)
        --m_canariesLeft;
    fillSlots();
    finishIfDone();
}

void FleetRunner::conclude(int index)
{
    ++m_done;
    const DeviceResult &r = m_results.at(index);
    // Skipped and interrupted devices are not failures; counting them would let a stop feed the
    // budget.
    if (!r.ok && r.outcome != DeviceResult::Outcome::Skipped &&
        r.outcome != DeviceResult::Outcome::Interrupted)
        ++m_failed;
    emit deviceFinished(r);
    // Tested after the device is reported, so its own news comes before that of the devices
    // skipped because of it. With a budget of 2 the second failure stops the run; jobs already
    // running go on and may push m_failed higher.
    if (m_plan.maxFailures > 0 && m_failed >= m_plan.maxFailures && m_stop == Stop::None &&
        !m_interrupted)
        skipRest(Stop::MaxFailures,
                 QStringLiteral("%1 failed (--max-failures %2)")
                     .arg(m_failed == 1 ? QStringLiteral("1 device")
                                        : QStringLiteral("%1 devices").arg(m_failed))
                     .arg(m_plan.maxFailures));
}

void FleetRunner::skipRest(Stop why, const QString &reason)
{
    // Set before the loop: conclude() below sees a stop already in force and does not call back
    // into skipRest().
    m_stop = why;
    m_stopReason = reason;
    for (int i = 0; i < m_results.size(); ++i) {
        DeviceResult &r = m_results[i];
        if (r.state != DeviceResult::State::Waiting)
            continue;
        r.state = DeviceResult::State::Done;
        r.outcome = DeviceResult::Outcome::Skipped;
        r.detail = QStringLiteral("not started: %1").arg(reason);
        conclude(i);
    }
}

void FleetRunner::interrupt()
{
    if (m_interrupted || m_finished)
        return;
    // Set before any job is touched, so jobs that end during the loops below cannot make
    // fillSlots() launch others or trigger a stop.
    m_interrupted = true;
    // Devices never started are settled at once, and so are those waiting to try again; the
    // running ones when their sessions close.
    for (int i = 0; i < m_results.size(); ++i) {
        if (DeviceJob *job = m_jobs.at(i)) {
            if (job->isWaitingToRetry())
                job->interrupt();
            continue;
        }
        DeviceResult &r = m_results[i];
        if (r.state != DeviceResult::State::Waiting)
            continue;
        r.state = DeviceResult::State::Done;
        r.outcome = DeviceResult::Outcome::Interrupted;
        r.detail = QStringLiteral("not started");
        conclude(i);
    }
    // The slot is read afresh for each device, because a job that ended in the first pass has left
    // null there.
    for (int i = 0; i < m_jobs.size(); ++i)
        if (DeviceJob *job = m_jobs.at(i))
            job->interrupt();
    // Covers a run with no job left to report back; otherwise the last jobFinished() gets here.
    finishIfDone();
}

// Walks by index and rereads each slot, since a job that finishes during the call empties its own.
void FleetRunner::settleRunning()
{
    for (int i = 0; i < m_jobs.size(); ++i)
        if (DeviceJob *job = m_jobs.at(i))
            job->settleNow();
}

void FleetRunner::finishIfDone()
{
    if (m_finished || m_done < m_results.size())
        return;
    // Set at once, not when the signal goes out, so later calls cannot queue a second finished()
    // and interrupt() does nothing from here on.
    m_finished = true;
    // From the event loop, so that whoever started the run is ready for the news.
    QTimer::singleShot(0, this, &FleetRunner::finished);
}
