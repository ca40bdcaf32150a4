#include "devicejob.h"

#include "ctl/outputcopy.h"
#include "ctl/outputwriter.h"
#include "device/deviceprotocol.h"
#include "device/firmwareplan.h"
#include "device/frameimagefile.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

constexpr int longestRetryMsecs = 60000;

} // namespace

DeviceJob::DeviceJob(const FleetPlan &plan, const DeviceEndpoint &device, const QString &outputPath,
                     std::shared_ptr<FirmwarePlan> firmware, OutputWriter *fileOutput,
                     QObject *parent)
    : QObject(parent), m_plan(plan), m_device(device), m_outputPath(outputPath),
      m_firmware(std::move(firmware)), m_fileOutput(fileOutput), m_result(notStarted(plan, device))
{
    if (m_plan.toStdout && m_plan.command == FleetPlan::Command::CaptureLog) {
        m_logDir = std::make_unique<QTemporaryDir>();
        // A folder that could not be made fails the capture's own open, with its reason.
        m_outputPath = m_logDir->filePath(QString(DeviceProtocol::logFileName));
    }
}

DeviceJob::~DeviceJob() = default;

DeviceResult DeviceJob::notStarted(const FleetPlan &plan, const DeviceEndpoint &device)
{
    DeviceResult result;
    result.device = device.label();
    if (plan.command == FleetPlan::Command::Upgrade) {
        result.total = plan.firmwareSize;
        result.imageSize = plan.firmwareSize;
    }
    return result;
}

int DeviceJob::retryDelayMsecs(int failedAttempts, int firstMsecs)
{
    const int doublings = std::clamp(failedAttempts - 1, 0, 16);
    const qint64 longest = std::max<qint64>(longestRetryMsecs, firstMsecs);
    const qint64 base = std::min<qint64>(qint64(std::max(firstMsecs, 0)) << doublings, longest);
    // Devices that failed together (a switch that rebooted) do not all come back at once.
    const qint64 spread = base / 4;
    return int(base - spread + QRandomGenerator::global()->bounded(2 * spread + 1));
}

void DeviceJob::start()
{
    if (m_attempts > 0 || m_finished)
        return;
    m_result.state = DeviceResult::State::Running;
    m_result.started = QDateTime::currentDateTimeUtc();
    m_clock.start();
    launch();
    emit started(m_result);
}

void DeviceJob::launch()
{
    // A try starts from nothing but what spans the tries: the device, when its job began, how
    // many tries were started, and the sizes already known.
    DeviceResult fresh;
    fresh.device = m_result.device;
    fresh.state = DeviceResult::State::Running;
    fresh.started = m_result.started;
    fresh.total = m_result.total;
    fresh.imageSize = m_result.imageSize;
    fresh.attempts = ++m_attempts;
    m_result = fresh;

    auto *session = new DeviceSession(m_device, this);
    m_session = session;
    connect(session, &DeviceSession::phaseChanged, this, [this](DeviceSession::Phase phase) {
        m_result.phase = phase;
        emit progress(m_result);
    });
    connect(session, &DeviceSession::progress, this, [this](qint64 done, qint64 total) {
        m_result.bytes = done;
        if (total > 0)
            m_result.total = total;
        emit progress(m_result);
    });
    connect(session, &DeviceSession::imageReady, this, &DeviceJob::frameArrived);
    connect(session, &DeviceSession::logSaved, this, &DeviceJob::logArrived);
    if (m_plan.verbose) {
        connect(session, &DeviceSession::commandSent, this,
                [this](const QString &line) { emit commandSent(m_result.device, line); });
        connect(session, &DeviceSession::replyReceived, this,
                [this](int code, const QString &text) {
                    emit replyReceived(m_result.device, code, text);
                });
    }
    connect(session, &DeviceSession::finished, this, [this, session] { settle(session); });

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
        session->startLogCapture(m_outputPath);
        break;
    case FleetPlan::Command::Probe:
        session->startProbe();
        break;
    }
}

void DeviceJob::frameArrived(const QImage &image)
{
    QString why;
    if (m_plan.toStdout) {
        // A frame is small: encoded whole, then written like any file.
        const QByteArray encoded = FrameImageFile::encode(image, m_plan.imageFormat, &why);
        if (encoded.isEmpty()) {
            m_result.detail = why;
            return;
        }
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(encoded);
        buffer->open(QIODevice::ReadOnly);
        copyToStdout(std::move(buffer));
        return;
    }
    if (FrameImageFile::save(image, m_outputPath, m_plan.imageFormat, FrameImageFile::Links::Refuse,
                             &why))
        m_result.file = m_outputPath;
    else
        m_result.detail = why;
}

void DeviceJob::logArrived(const QString &path)
{
    if (!m_plan.toStdout) {
        m_result.file = path;
        return;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        m_result.detail = file->errorString();
        file->remove();
        return;
    }
    copyToStdout(std::move(file));
}

void DeviceJob::copyToStdout(std::unique_ptr<QIODevice> source)
{
    if (!m_fileOutput) {
        m_result.detail = QStringLiteral("stdout: no output");
        return;
    }
    m_copy = new OutputCopy(std::move(source), m_fileOutput, this);
    connect(m_copy, &OutputCopy::finished, this, &DeviceJob::copyEnded);
    m_copy->start();
}

void DeviceJob::copyEnded()
{
    OutputCopy *copy = std::exchange(m_copy, nullptr);
    if (copy->succeeded()) {
        m_result.file = QStringLiteral("-");
        m_result.detail = QStringLiteral("%1 bytes to stdout").arg(copy->bytesWritten());
    } else {
        m_result.detail = copy->errorString();
    }
    dropCopy(copy);
    if (DeviceSession *session = std::exchange(m_endedSession, nullptr))
        settle(session);
}

void DeviceJob::cutCopyShort()
{
    OutputCopy *copy = std::exchange(m_copy, nullptr);
    copy->abort();
    m_copyCutShort = true;
    m_result.detail = QStringLiteral("interrupted after %1 of %2 bytes to stdout")
                          .arg(copy->bytesWritten())
                          .arg(copy->size());
    dropCopy(copy);
}

void DeviceJob::dropCopy(OutputCopy *copy)
{
    copy->deleteLater();
    // A log's local copy was only ever on its way to stdout.
    if (m_logDir)
        QFile::remove(m_outputPath);
}

bool DeviceJob::retryAllowed(const DeviceSession *session, QString *whyNot) const
{
    if (m_interrupted || m_result.attempts > m_plan.retries)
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
    switch (m_result.outcome) {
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

void DeviceJob::settleOutcome(const DeviceSession *session)
{
    DeviceResult &r = m_result;
    r.seconds = m_clock.nsecsElapsed() / 1e9;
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
        // Rejected among them: the session read the device's 213.
        r.outcome = DeviceResult::outcomeOf(failure);
        if (r.detail.isEmpty())
            r.detail = session->failureMessage();
    } else if (m_interrupted && !session->succeeded()) {
        r.outcome = DeviceResult::Outcome::Interrupted;
        r.detail = QStringLiteral("the device had not answered");
    } else if (m_copyCutShort) {
        // The capture arrived; its way to stdout was cut short, as the detail says.
        r.outcome = DeviceResult::Outcome::Interrupted;
    } else if (m_plan.command == FleetPlan::Command::Probe) {
        r.ok = session->succeeded();
        r.outcome = r.ok ? DeviceResult::Outcome::Reachable : DeviceResult::Outcome::NoGreeting;
        r.detail = r.ok ? QStringLiteral("the device greeted and took the login")
                        : session->failureMessage();
    } else if (upgrade) {
        // The session decided the verdict: an upgrade succeeds only on the device's own 214 to
        // FWSTATUS, never by inference.
        if (session->succeeded()) {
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
}

void DeviceJob::settle(DeviceSession *session)
{
    if (m_finished || m_session != session)
        return;
    // The capture is still on its way to stdout: the try ends with the copy.
    if (m_copy) {
        m_endedSession = session;
        return;
    }
    settleOutcome(session);
    QString whyNot;
    const bool again = !m_result.ok && retryAllowed(session, &whyNot);
    if (!whyNot.isEmpty())
        m_result.detail = m_result.detail.isEmpty()
                              ? whyNot
                              : QStringLiteral("%1; %2").arg(m_result.detail, whyNot);
    m_session = nullptr;
    session->disconnect(this);
    session->deleteLater();

    if (again) {
        const int delay = retryDelayMsecs(m_result.attempts, m_plan.retryDelayMsecs);
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, [this] {
            m_retryTimer->deleteLater();
            m_retryTimer = nullptr;
            launch();
        });
        m_retryTimer->start(delay);
        m_result.phase = DeviceSession::Phase::Idle;
        emit retrying(m_result, delay);
        return;
    }
    m_result.state = DeviceResult::State::Done;
    m_finished = true;
    emit finished(m_result);
}

void DeviceJob::interrupt()
{
    if (m_finished || m_interrupted)
        return;
    m_interrupted = true;
    if (m_retryTimer) {
        m_retryTimer->stop();
        m_retryTimer->deleteLater();
        m_retryTimer = nullptr;
        m_result.state = DeviceResult::State::Done;
        m_result.seconds = m_clock.nsecsElapsed() / 1e9;
        m_result.detail = QStringLiteral("interrupted waiting to try again after %1: %2")
                              .arg(DeviceResult::outcomeName(m_result.outcome), m_result.detail);
        m_result.outcome = DeviceResult::Outcome::Interrupted;
        m_finished = true;
        emit finished(m_result);
        return;
    }
    if (m_copy) {
        cutCopyShort();
        if (DeviceSession *session = std::exchange(m_endedSession, nullptr)) {
            settle(session);
            return;
        }
    }
    if (m_session)
        m_session->abort();
}

void DeviceJob::settleNow()
{
    if (m_copy)
        cutCopyShort();
    m_endedSession = nullptr;
    if (m_session)
        settle(m_session);
}
