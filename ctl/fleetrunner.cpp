#include "fleetrunner.h"

#include "ctl/outputwriter.h"
#include "device/deviceprotocol.h"
#include "device/firmwareplan.h"
#include "device/frameimagefile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>

#include <utility>

namespace {

constexpr int longestRetryMsecs = 60000;

} // namespace

FleetRunner::FleetRunner(const FleetPlan &plan, QObject *parent)
    : QObject(parent), m_plan(plan),
      m_firmware(std::make_shared<FirmwarePlan>(plan.firmwareSize, plan.firmwareIdentity,
                                                plan.firmwareSha256))
{
    for (const DeviceEndpoint &device : std::as_const(m_plan.devices)) {
        DeviceResult result;
        result.device = device.label();
        if (m_plan.command == FleetPlan::Command::Upgrade) {
            result.total = m_plan.firmwareSize;
            result.imageSize = m_plan.firmwareSize;
        }
        m_results << result;
        m_sessions << nullptr;
        m_retryTimers << nullptr;
    }
    m_canaries = std::clamp<int>(m_plan.canary, 0, int(m_results.size()));
    m_canariesLeft = m_canaries;
    if (m_plan.toStdout && m_plan.command == FleetPlan::Command::CaptureLog) {
        m_logDir = std::make_unique<QTemporaryDir>();
        // A folder that could not be made fails the capture's own open, with its reason.
        m_plan.outputPaths = {m_logDir->filePath(QString(DeviceProtocol::logFileName))};
    }
}

FleetRunner::~FleetRunner() = default;

QByteArray FleetRunner::firmwareSha256() const
{
    return m_firmware->sha256();
}

int FleetRunner::exitCode() const
{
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

int FleetRunner::retryDelayMsecs(int failedAttempts, int firstMsecs)
{
    const int doublings = std::clamp(failedAttempts - 1, 0, 16);
    const qint64 longest = std::max<qint64>(longestRetryMsecs, firstMsecs);
    const qint64 base = std::min<qint64>(qint64(std::max(firstMsecs, 0)) << doublings, longest);
    // Devices that failed together (a switch that rebooted) do not all come back at once.
    const qint64 spread = base / 4;
    return int(base - spread + QRandomGenerator::global()->bounded(2 * spread + 1));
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
        if (i < m_canaries)
            --m_canariesLeft;
        conclude(i);
    }
    fillSlots();
    finishIfDone();
}

void FleetRunner::fillSlots()
{
    while (!m_interrupted && m_stop == Stop::None && m_running < m_plan.jobs) {
        while (m_next < m_results.size() &&
               m_results.at(m_next).state != DeviceResult::State::Waiting)
            ++m_next;
        if (m_next >= m_results.size())
            return;
        // The rest wait until every canary has ended well.
        if (m_canariesLeft > 0 && m_next >= m_canaries)
            return;
        launch(m_next++);
    }
}

void FleetRunner::launch(int index)
{
    DeviceResult &result = m_results[index];
    auto *session = new DeviceSession(m_plan.devices.at(index), this);
    m_sessions[index] = session;
    if (result.attempts == 0) {
        ++m_running;
        result.state = DeviceResult::State::Running;
        result.started = QDateTime::currentDateTimeUtc();
        result.clock.start();
    }
    ++result.attempts;

    connect(session, &DeviceSession::phaseChanged, this, [this, index](DeviceSession::Phase phase) {
        m_results[index].phase = phase;
        emit deviceProgress(index);
    });
    connect(session, &DeviceSession::progress, this, [this, index](qint64 done, qint64 total) {
        m_results[index].bytes = done;
        if (total > 0)
            m_results[index].total = total;
        emit deviceProgress(index);
    });
    connect(session, &DeviceSession::imageReady, this, [this, index](const QImage &image) {
        if (m_plan.toStdout) {
            frameToStdout(index, image);
            return;
        }
        DeviceResult &r = m_results[index];
        QString why;
        if (FrameImageFile::save(image, m_plan.outputPaths.at(index), m_plan.imageFormat,
                                 FrameImageFile::Links::Refuse, &why))
            r.file = m_plan.outputPaths.at(index);
        else
            r.detail = why;
    });
    connect(session, &DeviceSession::logSaved, this, [this, index](const QString &path) {
        if (m_plan.toStdout)
            logToStdout(index, path);
        else
            m_results[index].file = path;
    });
    if (m_plan.verbose) {
        connect(session, &DeviceSession::commandSent, this,
                [this, index](const QString &line) { emit deviceCommandSent(index, line); });
        connect(session, &DeviceSession::replyReceived, this,
                [this, index](int code, const QString &text) {
                    emit deviceReplyReceived(index, code, text);
                });
    }
    connect(session, &DeviceSession::finished, this,
            [this, index, session] { settle(index, session); });

    session->setMinimumRate(m_plan.minRateBytes, m_plan.stallTimeoutMsecs);
    session->setConnectTimeout(m_plan.connectTimeoutMsecs);
    switch (m_plan.command) {
    case FleetPlan::Command::Upgrade:
        session->setVerdictTimeout(m_plan.verdictTimeoutMsecs);
        // The image may have changed since it was measured; the session sends what it reads
        // then and must not ask for a verdict on anything else.
        session->setExpectedFirmware(m_firmware);
        session->startUpgrade(m_plan.firmwarePath);
        break;
    case FleetPlan::Command::CaptureImage:
        session->startImageCapture();
        break;
    case FleetPlan::Command::CaptureLog:
        session->startLogCapture(m_plan.outputPaths.at(index));
        break;
    case FleetPlan::Command::Probe:
        session->startProbe();
        break;
    }
    if (result.attempts == 1)
        emit deviceStarted(index);
}

bool FleetRunner::retryAllowed(const DeviceResult &result, const DeviceSession *session,
                               QString *whyNot) const
{
    if (m_interrupted || result.attempts > m_plan.retries)
        return false;
    const auto refuse = [whyNot](const QString &why) {
        *whyNot = QStringLiteral("not tried again: %1").arg(why);
        return false;
    };
    // A device that may hold the whole image is never sent it again: it may be writing it to
    // its flash (a reset, a 421, a 426 or silence after the last byte says nothing else), and a
    // second image would cross the first. After FWSTATUS it may be installing it.
    if (session->statusSent())
        return refuse(QStringLiteral("%1 was sent, the device may be installing the image")
                          .arg(QString(DeviceProtocol::statusCommand)));
    if (session->imageMayBeWhole())
        return refuse(QStringLiteral("every byte of the image went out, the device may hold it"));
    switch (result.outcome) {
    case DeviceResult::Outcome::ConnectFailed:
    case DeviceResult::Outcome::UpgradeRefused:
    case DeviceResult::Outcome::TransferFailed:
    case DeviceResult::Outcome::TimedOut:
    case DeviceResult::Outcome::LinkLost:
        return true;
    case DeviceResult::Outcome::LoginRefused:
        // The device said who may log in; asking again changes nothing.
        return refuse(QStringLiteral("the device refused the login"));
    default:
        return false;
    }
}

void FleetRunner::writeFile(int index, const QByteArray &bytes)
{
    DeviceResult &r = m_results[index];
    // Queued whole: a failure later in the run is the tool's output failure (exit status 3).
    if (!m_fileOutput || !m_fileOutput->write(bytes, OutputWriter::Kind::Result)) {
        r.detail = m_fileOutput ? QStringLiteral("stdout: %1").arg(m_fileOutput->errorString())
                                : QStringLiteral("stdout: no output");
        return;
    }
    r.file = QStringLiteral("-");
    r.detail = QStringLiteral("%1 bytes to stdout").arg(bytes.size());
}

void FleetRunner::frameToStdout(int index, const QImage &image)
{
    QString why;
    const QByteArray encoded = FrameImageFile::encode(image, m_plan.imageFormat, &why);
    if (encoded.isEmpty()) {
        m_results[index].detail = why;
        return;
    }
    writeFile(index, encoded);
}

void FleetRunner::logToStdout(int index, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_results[index].detail = file.errorString();
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_results[index].detail = file.errorString();
        return;
    }
    file.close();
    file.remove();
    writeFile(index, bytes);
}

void FleetRunner::settle(int index, DeviceSession *session)
{
    DeviceResult &r = m_results[index];
    if (r.state == DeviceResult::State::Done || m_sessions.at(index) != session)
        return;
    r.seconds = r.clock.nsecsElapsed() / 1e9;
    r.reply = session->replyCode();
    r.text = session->replyText();
    r.bytes = session->bytesTransferred();
    r.phase = session->phase();

    const DeviceSession::Failure failure = session->failure();
    const bool upgrade = m_plan.command == FleetPlan::Command::Upgrade;
    if (upgrade) {
        // The digest names only an image that went out whole; a broken-off upload's bytes
        // are counted, never named.
        r.imageSize = m_firmware->size();
        r.imageSha256 = session->sentSha256();
    }
    if (failure != DeviceSession::Failure::None) {
        r.outcome = DeviceResult::outcomeOf(failure);
        if (r.detail.isEmpty())
            r.detail = session->failureMessage();
    } else if (m_interrupted && !session->succeeded()) {
        r.outcome = DeviceResult::Outcome::Interrupted;
        r.detail = QStringLiteral("the device had not answered");
    } else if (m_plan.command == FleetPlan::Command::Probe) {
        r.ok = session->succeeded();
        r.outcome = r.ok ? DeviceResult::Outcome::Reachable : DeviceResult::Outcome::NoGreeting;
        r.detail = r.ok ? QStringLiteral("the device greeted and took the login")
                        : session->failureMessage();
    } else if (upgrade) {
        // Installed only on the device's own 214 to FWSTATUS, never by inference.
        if (session->succeeded() && r.reply == DeviceProtocol::UpgradeInstalled) {
            r.outcome = DeviceResult::Outcome::Installed;
            r.ok = true;
        } else {
            r.outcome = DeviceResult::Outcome::TransferFailed;
            r.detail = QStringLiteral("no verdict from the device (reply %1)").arg(r.reply);
        }
    } else if (session->succeeded() && !r.file.isEmpty()) {
        r.outcome = DeviceResult::Outcome::Saved;
        r.ok = true;
        // On stdout the detail already says how much went there.
        if (!m_plan.toStdout)
            r.detail = r.file;
    } else {
        // The frame arrived but could not be written, or the session said nothing usable.
        r.outcome = session->succeeded() ? DeviceResult::Outcome::SaveFailed
                                         : DeviceResult::Outcome::CaptureFailed;
        if (r.detail.isEmpty())
            r.detail = session->failureMessage();
    }
    if (r.ok && upgrade)
        r.detail = QStringLiteral("%1 answered %2 %3")
                       .arg(QString(DeviceProtocol::statusCommand))
                       .arg(r.reply)
                       .arg(r.text.simplified())
                       .trimmed();

    QString whyNot;
    const bool again = !r.ok && retryAllowed(r, session, &whyNot);
    if (!whyNot.isEmpty())
        r.detail = r.detail.isEmpty() ? whyNot : QStringLiteral("%1; %2").arg(r.detail, whyNot);
    m_sessions[index] = nullptr;
    session->disconnect(this);
    session->deleteLater();

    if (again) {
        const int delay = retryDelayMsecs(r.attempts, m_plan.retryDelayMsecs);
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        m_retryTimers[index] = timer;
        connect(timer, &QTimer::timeout, this, [this, index, timer] {
            m_retryTimers[index] = nullptr;
            timer->deleteLater();
            DeviceResult &waiting = m_results[index];
            waiting.outcome = DeviceResult::Outcome::None;
            waiting.reply = 0;
            waiting.text.clear();
            waiting.detail.clear();
            waiting.bytes = 0;
            waiting.file.clear();
            launch(index);
        });
        timer->start(delay);
        r.phase = DeviceSession::Phase::Idle;
        emit deviceRetrying(index, delay);
        return;
    }
    r.state = DeviceResult::State::Done;
    --m_running;
    conclude(index);

    if (!r.ok && index < m_canaries && m_stop == Stop::None && !m_interrupted)
        skipRest(Stop::Canary, QStringLiteral("canary %1 failed").arg(r.device));
    if (r.ok && index < m_canaries)
        --m_canariesLeft;
    fillSlots();
    finishIfDone();
}

void FleetRunner::conclude(int index)
{
    ++m_done;
    const DeviceResult &r = m_results.at(index);
    if (!r.ok && r.outcome != DeviceResult::Outcome::Skipped &&
        r.outcome != DeviceResult::Outcome::Interrupted)
        ++m_failed;
    emit deviceFinished(index);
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
    m_interrupted = true;
    // Devices never started are settled at once, and so are those waiting to try again; the
    // running ones when their sessions close.
    for (int i = 0; i < m_results.size(); ++i) {
        DeviceResult &r = m_results[i];
        if (QTimer *timer = m_retryTimers.at(i)) {
            m_retryTimers[i] = nullptr;
            timer->stop();
            timer->deleteLater();
            r.state = DeviceResult::State::Done;
            r.seconds = r.clock.nsecsElapsed() / 1e9;
            r.detail = QStringLiteral("interrupted waiting to try again after %1: %2")
                           .arg(DeviceResult::outcomeName(r.outcome), r.detail);
            r.outcome = DeviceResult::Outcome::Interrupted;
            --m_running;
            conclude(i);
        } else if (r.state == DeviceResult::State::Waiting) {
            r.state = DeviceResult::State::Done;
            r.outcome = DeviceResult::Outcome::Interrupted;
            r.detail = QStringLiteral("not started");
            conclude(i);
        }
    }
    for (const QPointer<DeviceSession> &session : std::as_const(m_sessions))
        if (session)
            session->abort();
    finishIfDone();
}

void FleetRunner::settleRunning()
{
    for (int i = 0; i < m_sessions.size(); ++i)
        if (DeviceSession *session = m_sessions.at(i))
            settle(i, session);
}

void FleetRunner::finishIfDone()
{
    if (m_finished || m_done < m_results.size())
        return;
    m_finished = true;
    // From the event loop, so that whoever started the run is ready for the news.
    QTimer::singleShot(0, this, &FleetRunner::finished);
}
