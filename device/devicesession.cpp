// One device, one job, no user interface. The dialogue is the window's: connect, anonymous
// login, then PCFWUPGD / upload / FWSTATUS, or one download. Each reply is acted on only as the
// answer to the command it answers, and a job counts as done only on the device's 214 or on a
// capture that arrived whole and was written.
//
// The session acts on finished client commands, never on raw replies as they come: a reply code
// means something only together with the command it answers.

#include "devicesession.h"

#include "device/capturedownload.h"
#include "device/devicelink.h"
#include "device/deviceprotocol.h"
#include "device/firmwareimage.h"
#include "device/firmwareplan.h"
#include "device/firmwareproblem.h"
#include "device/firmwareupload.h"
#include "device/probediagnosis.h"
#include "device/rawframe.h"
#include "device/upgradedialogue.h"
#include "net/ftpclient.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTimer>

#include <functional>

class DeviceSession::Private
{
public:
    enum class Job { None, Upgrade, Image, Log, Probe };

    Private(DeviceSession *owner, const DeviceEndpoint &endpoint) : q(owner), device(endpoint)
    {
        requestTimer.setSingleShot(true);
        verdictTimer.setSingleShot(true);
        QObject::connect(&requestTimer, &QTimer::timeout, q, [this] { onRequestTimeout(); });
        QObject::connect(&verdictTimer, &QTimer::timeout, q, [this] { onVerdictTimeout(); });
        QObject::connect(&link, &DeviceLink::connected, q, [this] {
            if (alive())
                (void)enter(Phase::LoggingIn);
        });
        QObject::connect(&link, &DeviceLink::loggedIn, q, [this] {
            if (alive())
                afterLogin();
        });
        QObject::connect(&link, &DeviceLink::openFailed, q,
                         [this](DeviceLink::Step step, bool timedOut) {
                             if (alive())
                                 onOpenFailed(step, timedOut);
                         });
        QObject::connect(&link, &DeviceLink::commandFinished, q,
                         [this](int id, bool error) { onCommandFinished(id, error); });
        QObject::connect(&link, &DeviceLink::rawReply, q,
                         [this](int id, int code, const QString &text) {
                             // Acted on once the command has finished: a refusal fails the
                             // command after this reply.
                             dialogue.reply(id, code, text);
                         });
        QObject::connect(&link, &DeviceLink::progress, q,
                         [this](qint64 bytes, qint64 of) { onProgress(bytes, of); });
        QObject::connect(&link, &DeviceLink::quitEnded, q, [this] { dropAndFinish(); });
        QObject::connect(&link, &DeviceLink::commandSent, q, &DeviceSession::commandSent);
        QObject::connect(&link, &DeviceLink::replyReceived, q, &DeviceSession::replyReceived);
    }

    bool canStart() const;
    void schedule(Job kind);
    void begin();
    [[nodiscard]] bool enter(Phase next);
    bool alive() const { return !finishQueued; }

    void onOpenFailed(DeviceLink::Step step, bool timedOut);
    void onCommandFinished(int id, bool error);
    void onProgress(qint64 done, qint64 total);
    void onRequestTimeout();
    void onVerdictTimeout();

    void afterLogin();
    // A probe's failure to connect or log in, told apart by the step that failed.
    void probeFailed(bool loggingIn, bool timedOut);
    // Does what the upgrade dialogue asks for next, until it asks for nothing.
    void driveUpgrade();
    void afterUpload(bool error);
    // The upgrade's outcome, as the session reports it.
    void concludeUpgrade();
    void afterDownload(bool error);

    [[nodiscard]] bool openFirmware(const QString &path, QString *why);

    // Decides the outcome once; later calls change nothing. `before` runs ahead of failed().
    void conclude(Failure kind, const QString &text, const std::function<void()> &before = {});
    void succeed();
    // Ends the job after its outcome: QUIT when the client is idle and connected, else a drop.
    void closeLink(bool polite);
    void stopLink();
    void dropAndFinish();
    void queueFinished();

    QString rawReplyText() const;
    // The link's error, led by the device's reply code when the device refused.
    QString clientError() const { return link.errorText(); }
    // A failed command's refusal decides the outcome: its code and text become the reply.
    void takeRefusal();
    // What the job was doing, for the message of an abort.
    QString currentStep() const;
    bool linkUp() const { return link.isUp(); }
    FtpClient *client() const { return link.client(); }
    // The upload's digest once the device's final reply took every byte sent; a broken-off
    // upload's digest would name bytes the device may never have got.
    QByteArray sentDigestOf(const FirmwareUpload &upload) const
    {
        return uploadTaken ? upload.sentSha256() : QByteArray();
    }
    // Every byte of the image was read for the client: whatever became of the link, the device
    // may hold all of it.
    static bool wholeImageLeft(const FirmwareUpload &upload)
    {
        return upload.measured() > 0 && upload.sent() >= upload.measured();
    }

    DeviceSession *q;
    DeviceEndpoint device;
    Phase phase = Phase::Idle;
    Job job = Job::None;
    Failure failure = Failure::None;
    QString message;
    int replyCode = 0;
    QString replyText;
    qint64 done = 0;
    qint64 total = 0;
    bool outcomeDecided = false;
    bool succeeded = false;
    bool finishQueued = false;
    bool finishedEmitted = false;

    int verdictTimeout = 0;
    qint64 minRate = 0;
    int stallTimeout = 0;
    int connectTimeout = DefaultConnectTimeout;
    int requestTimeout = DefaultRequestTimeout;
    // The log's local file never grows beyond the device's log limit unless set otherwise.
    qint64 logByteLimit = DeviceRules::logByteLimit;

    // Set when the job must fail before anything is sent (a bad firmware file, a local file
    // that cannot be made).
    Failure earlyFailure = Failure::None;
    QString earlyMessage;

    QString remoteName;
    std::unique_ptr<QFile> firmware;
    qint64 firmwareSize = 0;
    std::optional<FirmwareImage::Identity> firmwareIdentity;
    // The image the caller checked before the run, when it said so.
    std::shared_ptr<FirmwarePlan> expected;
    std::unique_ptr<FirmwareUpload> upload;
    // The upload ended with the device's final reply taking it (whether or not the bytes were
    // the planned image).
    bool uploadTaken = false;
    // Kept once the upload is gone.
    QByteArray sentDigest;
    bool imageLeft = false;
    QString logTarget;
    std::unique_ptr<CaptureDownload> capture;

    DeviceLink link;
    int requestId = 0;
    int putId = 0;
    int statusId = 0;
    int getId = 0;
    // PCFWUPGD, the upload and FWSTATUS; the session acts on what it asks for once the client
    // has finished the command that made it ask.
    UpgradeDialogue dialogue;
    // Why the bytes sent are not the image, when they are not.
    DeviceRules::Upload uploadCheck = DeviceRules::Upload::Whole;

    QTimer requestTimer;
    QTimer verdictTimer;
};

bool DeviceSession::Private::canStart() const
{
    if (phase != Phase::Idle || job != Job::None || finishQueued) {
        qWarning("DeviceSession: a session runs one job; this one has already started");
        return false;
    }
    return true;
}

void DeviceSession::Private::schedule(Job kind)
{
    job = kind;
    // From the event loop, so the caller has made its connections before anything is emitted.
    QTimer::singleShot(0, q, [this] { begin(); });
}

void DeviceSession::Private::begin()
{
    if (!alive() || phase != Phase::Idle)
        return;
    if (earlyFailure == Failure::None && job == Job::Upgrade && expected &&
        firmwareSize != expected->size()) {
        earlyFailure = Failure::FileError;
        earlyMessage = DeviceSession::tr("'%1' is %2 bytes, not the %3 bytes checked before the "
                                         "run (the file changed)")
                           .arg(remoteName)
                           .arg(firmwareSize)
                           .arg(expected->size());
    }
    if (earlyFailure != Failure::None) {
        conclude(earlyFailure, earlyMessage);
        closeLink(false);
        return;
    }
    if (!enter(Phase::Connecting))
        return;

    link.setMinimumRate(minRate, stallTimeout);
    link.setOpenTimeout(connectTimeout);
    link.open(device);
}

bool DeviceSession::Private::enter(Phase next)
{
    if (phase != next) {
        phase = next;
        emit q->phaseChanged(next);
    }
    return alive();
}

void DeviceSession::Private::onOpenFailed(DeviceLink::Step step, bool timedOut)
{
    const bool loggingIn = step == DeviceLink::Step::LoggingIn;
    if (job == Job::Probe) {
        probeFailed(loggingIn, timedOut);
        return;
    }
    if (timedOut) {
        conclude(Failure::ConnectFailed,
                 DeviceSession::tr("No session with %1 within %2 s of connecting")
                     .arg(device.label())
                     .arg(connectTimeout / 1000.0));
        closeLink(false);
        return;
    }
    // A device refusing in its greeting or the login has said why.
    takeRefusal();
    if (!loggingIn) {
        conclude(
            Failure::ConnectFailed,
            DeviceSession::tr("Connecting to %1 failed: %2").arg(device.label(), clientError()));
        closeLink(false);
        return;
    }
    // A link that died during the login is no refusal.
    if (linkUp())
        conclude(Failure::LoginRefused, DeviceSession::tr("Login refused: %1").arg(clientError()));
    else
        conclude(Failure::ConnectFailed,
                 DeviceSession::tr("The device closed the connection during the login: %1")
                     .arg(clientError()));
    closeLink(true);
}

void DeviceSession::Private::onCommandFinished(int id, bool error)
{
    if (!alive())
        return;
    if (id == requestId || id == statusId) {
        if (error && !linkUp())
            dialogue.linkLost();
        dialogue.commandEnded(id);
        driveUpgrade();
    } else if (id == putId) {
        afterUpload(error);
    } else if (id == getId) {
        afterDownload(error);
    }
}

void DeviceSession::Private::onProgress(qint64 bytes, qint64 of)
{
    if (!alive() || (phase != Phase::Uploading && phase != Phase::Downloading))
        return;
    done = bytes;
    // The upload's total is the size measured when the file was opened.
    total = phase == Phase::Uploading ? firmwareSize : of;
    // The last byte is out: the device may write its flash before its 226 or before its
    // verdict, and both waits come out of the one verdict timeout, whatever 1xx it sends.
    if (phase == Phase::Uploading && done >= firmwareSize && verdictTimeout > 0 &&
        !verdictTimer.isActive())
        verdictTimer.start(verdictTimeout);
    emit q->progress(done, total);
}

void DeviceSession::Private::onRequestTimeout()
{
    if (!alive() || phase != Phase::Requesting)
        return;
    // PCFWUPGD is still owed its answer: the link cannot be closed politely.
    conclude(Failure::TimedOut, DeviceSession::tr("No answer to %1 from the device within %2 s")
                                    .arg(DeviceProtocol::upgradeCommand)
                                    .arg(requestTimeout / 1000.0));
    closeLink(false);
}

void DeviceSession::Private::onVerdictTimeout()
{
    if (!alive() || (phase != Phase::Verifying && phase != Phase::Uploading))
        return;
    if (phase == Phase::Uploading) {
        // STOR is still owed its final reply.
        conclude(Failure::TimedOut,
                 DeviceSession::tr("No answer to the upload of %1 from the device within %2 s "
                                   "of its last byte")
                     .arg(remoteName)
                     .arg(verdictTimeout / 1000.0));
        closeLink(false);
        return;
    }
    // FWSTATUS is still owed its answer: the link cannot be closed politely.
    conclude(Failure::TimedOut, DeviceSession::tr("No verdict from the device within %1 s of %2")
                                    .arg(verdictTimeout / 1000.0)
                                    .arg(DeviceProtocol::statusCommand));
    closeLink(false);
}

void DeviceSession::Private::afterLogin()
{
    switch (job) {
    case Job::Upgrade:
        dialogue.start();
        driveUpgrade();
        return;
    case Job::Image:
    case Job::Log: {
        if (!enter(Phase::Downloading))
            return;
        getId = capture->start(client());
        return;
    }
    case Job::Probe:
        // The device greeted and took the login: all a probe asks.
        succeed();
        closeLink(true);
        return;
    case Job::None:
        return;
    }
}

void DeviceSession::Private::probeFailed(bool loggingIn, bool timedOut)
{
    takeRefusal();
    ProbeDiagnosis::Facts facts;
    facts.device = device.label();
    facts.loggingIn = loggingIn;
    facts.timedOut = timedOut;
    facts.timeoutMsecs = connectTimeout;
    facts.error = client()->error();
    facts.detail = clientError();
    facts.linkUp = linkUp();
    facts.tcpConnected = link.tcpConnected();
    const ProbeDiagnosis::Verdict verdict = ProbeDiagnosis::diagnose(facts);
    conclude(verdict.failure, verdict.message);
    closeLink(verdict.closePolitely);
}

void DeviceSession::Private::driveUpgrade()
{
    for (;;) {
        switch (dialogue.takeAction()) {
        case UpgradeDialogue::Action::None:
            return;
        case UpgradeDialogue::Action::SendRequest:
            if (!enter(Phase::Requesting))
                return;
            requestId = client()->rawCommand(DeviceProtocol::upgradeCommand);
            dialogue.asked(DeviceRules::Asked::Upgrade, requestId);
            // The client sets no limit on raw commands; an unattended run must not hang here.
            if (requestTimeout > 0)
                requestTimer.start(requestTimeout);
            break;
        case UpgradeDialogue::Action::StartUpload:
            requestTimer.stop();
            if (!enter(Phase::Uploading))
                return;
            done = 0;
            total = firmwareSize;
            upload = std::make_unique<FirmwareUpload>(std::move(firmware), remoteName);
            // Without a plan from the caller, the image as measured when it was opened is the
            // plan.
            if (expected)
                upload->setPlan(expected);
            else
                upload->setPlan(std::make_shared<FirmwarePlan>(firmwareSize, firmwareIdentity));
            putId = upload->start(client());
            dialogue.uploadStarted(putId);
            break;
        case UpgradeDialogue::Action::SendStatus:
            if (!enter(Phase::Verifying))
                return;
            statusId = client()->rawCommand(DeviceProtocol::statusCommand);
            dialogue.asked(DeviceRules::Asked::Status, statusId);
            // Started at the upload's last byte; the verdict comes out of what is left.
            if (verdictTimeout > 0 && !verdictTimer.isActive())
                verdictTimer.start(verdictTimeout);
            break;
        case UpgradeDialogue::Action::Finish:
            requestTimer.stop();
            verdictTimer.stop();
            concludeUpgrade();
            return;
        }
    }
}

void DeviceSession::Private::afterUpload(bool error)
{
    if (error) {
        takeRefusal();
        dialogue.uploadEnded(putId, UpgradeDialogue::UploadEnd::BrokenOff);
        driveUpgrade();
        return;
    }
    // The client holds the upload to the size the file had when the transfer began; the bytes
    // it was handed must still be the image measured (and, when the caller said which, the one
    // it checked), whatever the device answered.
    uploadTaken = true;
    uploadCheck = upload->check();
    dialogue.uploadEnded(putId, uploadCheck == DeviceRules::Upload::Whole
                                    ? UpgradeDialogue::UploadEnd::Whole
                                    : UpgradeDialogue::UploadEnd::NotWhole);
    driveUpgrade();
}

void DeviceSession::Private::concludeUpgrade()
{
    const int code = dialogue.replyCode();
    switch (dialogue.outcome()) {
    case UpgradeDialogue::Outcome::Undecided:
        return;
    case UpgradeDialogue::Outcome::Installed:
        replyCode = code;
        replyText = dialogue.replyText();
        succeed();
        emit q->verdict(replyCode);
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::Rejected:
        replyCode = code;
        replyText = dialogue.replyText();
        conclude(Failure::Rejected,
                 DeviceSession::tr("The device did not install the image (%1): %2")
                     .arg(DeviceProtocol::statusCommand, rawReplyText()),
                 [this] { emit q->verdict(replyCode); });
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::Refused:
        replyCode = code;
        replyText = code != 0 ? dialogue.replyText() : QString();
        conclude(Failure::UpgradeRefused,
                 DeviceSession::tr("The device refused the upgrade (%1): %2")
                     .arg(DeviceProtocol::upgradeCommand, rawReplyText()));
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::UnexpectedReply:
        replyCode = code;
        replyText = code != 0 ? dialogue.replyText() : QString();
        conclude(Failure::UnexpectedReply,
                 DeviceSession::tr("The device answered %1 without a verdict: %2")
                     .arg(DeviceProtocol::statusCommand, rawReplyText()));
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::LinkLost:
        if (dialogue.statusAsked())
            conclude(Failure::LinkLost,
                     DeviceSession::tr("The connection was lost waiting for the verdict: %1")
                         .arg(clientError()));
        else
            conclude(Failure::LinkLost,
                     DeviceSession::tr("The connection was lost waiting for the answer to %1: %2")
                         .arg(DeviceProtocol::upgradeCommand, clientError()));
        closeLink(false);
        return;
    case UpgradeDialogue::Outcome::UploadNotStarted:
        conclude(Failure::FileError,
                 DeviceSession::tr("Can't read '%1' for sending").arg(remoteName));
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::TransferFailed:
        conclude(Failure::TransferFailed,
                 DeviceSession::tr("Sending %1 failed: %2").arg(remoteName, clientError()));
        closeLink(true);
        return;
    case UpgradeDialogue::Outcome::UploadNotWhole: {
        const bool notThePlan = expected && uploadCheck != DeviceRules::Upload::Short;
        conclude(notThePlan ? Failure::FileError : Failure::TransferFailed,
                 DeviceSession::tr("Sending %1 failed: %2")
                     .arg(remoteName, upload->problemText(uploadCheck)));
        closeLink(true);
        return;
    }
    }
}

void DeviceSession::Private::afterDownload(bool error)
{
    if (error)
        takeRefusal();
    // A log replaces the target only once every byte is on the disk.
    const CaptureDownload::Result result = capture->finish(error);
    switch (result) {
    case CaptureDownload::Result::Whole:
        succeed();
        if (job == Job::Image)
            emit q->imageReady(RawFrame::toImage(capture->frameBytes()));
        else
            emit q->logSaved(logTarget);
        break;
    case CaptureDownload::Result::IncompleteFrame:
    case CaptureDownload::Result::TooLarge:
        conclude(Failure::CaptureFailed, capture->problemText(result));
        break;
    case CaptureDownload::Result::SaveFailed:
        conclude(Failure::SaveFailed,
                 DeviceSession::tr("Writing the log failed: %1").arg(capture->problemText(result)));
        break;
    case CaptureDownload::Result::TransferFailed:
        conclude(
            Failure::CaptureFailed,
            DeviceSession::tr("Fetching %1 failed: %2").arg(capture->remoteName(), clientError()));
        break;
    }
    closeLink(true);
}

bool DeviceSession::Private::openFirmware(const QString &path, QString *why)
{
    remoteName = DeviceRules::remoteName(path);
    if (remoteName.isEmpty()) {
        *why = DeviceSession::tr("'%1' names no file").arg(path);
        return false;
    }
    if (!DeviceRules::remoteNameAllowed(remoteName)) {
        *why = DeviceSession::tr("The file name '%1' holds a line break or NUL, which the device "
                                 "cannot take")
                   .arg(remoteName.simplified());
        return false;
    }

    FirmwareImage::Problem problem = FirmwareImage::Problem::None;
    QString systemError;
    bool outOfResources = false;
    firmware = FirmwareImage::open(path, &problem, &systemError, FirmwareImage::Emptiness::Refuse,
                                   &outOfResources);
    if (outOfResources)
        earlyFailure = Failure::OutOfResources;
    if (problem != FirmwareImage::Problem::None) {
        *why = FirmwareProblem::text(problem, FirmwareProblem::Voice::Session, path, systemError);
        return false;
    }
    firmwareSize = firmware->size();
    firmwareIdentity = FirmwareImage::identityOf(*firmware);
    return true;
}

void DeviceSession::Private::conclude(Failure kind, const QString &text,
                                      const std::function<void()> &before)
{
    if (outcomeDecided)
        return;
    outcomeDecided = true;
    failure = kind;
    message = text;
    if (before)
        before();
    emit q->failed(kind, text);
}

void DeviceSession::Private::succeed()
{
    if (outcomeDecided)
        return;
    outcomeDecided = true;
    succeeded = true;
}

void DeviceSession::Private::closeLink(bool polite)
{
    if (!alive())
        return;
    requestTimer.stop();
    verdictTimer.stop();
    if (polite && link.canQuit()) {
        if (!enter(Phase::Closing))
            return;
        link.quit();
        return;
    }
    dropAndFinish();
}

void DeviceSession::Private::stopLink()
{
    requestTimer.stop();
    verdictTimer.stop();
    link.drop();
}

void DeviceSession::Private::dropAndFinish()
{
    if (!alive())
        return;
    stopLink();
    queueFinished();
}

void DeviceSession::Private::queueFinished()
{
    if (finishQueued)
        return;
    finishQueued = true;
    QTimer::singleShot(0, q, [this] {
        if (finishedEmitted)
            return;
        finishedEmitted = true;
        // What the job read and wrote goes now; a log not committed leaves no temporary behind.
        capture.reset();
        firmware.reset();
        // The digest outlives the file it was read from.
        if (upload) {
            sentDigest = sentDigestOf(*upload);
            imageLeft = wholeImageLeft(*upload);
        }
        upload.reset();
        phase = Phase::Finished;
        emit q->phaseChanged(Phase::Finished);
        emit q->finished();
    });
}

QString DeviceSession::Private::rawReplyText() const
{
    if (dialogue.replyCode() == 0)
        return DeviceSession::tr("no reply");
    return QStringLiteral("%1 %2").arg(dialogue.replyCode()).arg(dialogue.replyText().simplified());
}

void DeviceSession::Private::takeRefusal()
{
    if (link.deviceRefused()) {
        replyCode = client()->errorReplyCode();
        replyText = link.errorDetail();
    }
}

QString DeviceSession::Private::currentStep() const
{
    switch (phase) {
    case Phase::Idle:
        return DeviceSession::tr("before connecting");
    case Phase::Connecting:
        return DeviceSession::tr("while connecting to %1").arg(device.label());
    case Phase::LoggingIn:
        return DeviceSession::tr("while logging in");
    case Phase::Requesting:
        return DeviceSession::tr("while waiting for the answer to %1")
            .arg(DeviceProtocol::upgradeCommand);
    case Phase::Uploading:
        return DeviceSession::tr("while sending %1").arg(remoteName);
    case Phase::Verifying:
        return DeviceSession::tr("while waiting for the verdict (%1)")
            .arg(DeviceProtocol::statusCommand);
    case Phase::Downloading:
        return DeviceSession::tr("while fetching %1")
            .arg(job == Job::Image ? QString(DeviceProtocol::imageFileName)
                                   : QString(DeviceProtocol::logFileName));
    case Phase::Closing:
    case Phase::Finished:
        break;
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------

DeviceSession::DeviceSession(const DeviceEndpoint &device, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(this, device))
{
}

DeviceSession::~DeviceSession()
{
    // Nothing more is reported; the client goes quietly.
    d->finishQueued = true;
    d->stopLink();
}

void DeviceSession::setVerdictTimeout(int msecs)
{
    d->verdictTimeout = qMax(0, msecs);
}

void DeviceSession::setMinimumRate(qint64 bytesPerSecond, int periodMsecs)
{
    d->minRate = qMax<qint64>(0, bytesPerSecond);
    d->stallTimeout = qMax(0, periodMsecs);
}

void DeviceSession::setConnectTimeout(int msecs)
{
    d->connectTimeout = qMax(0, msecs);
}

void DeviceSession::setRequestTimeout(int msecs)
{
    d->requestTimeout = qMax(0, msecs);
}

void DeviceSession::setLogByteLimit(qint64 bytes)
{
    d->logByteLimit = qMax<qint64>(0, bytes);
}

void DeviceSession::setExpectedFirmware(std::shared_ptr<FirmwarePlan> plan)
{
    d->expected = std::move(plan);
}

QByteArray DeviceSession::sentSha256() const
{
    return d->upload ? d->sentDigestOf(*d->upload) : d->sentDigest;
}

void DeviceSession::startUpgrade(const QString &firmwarePath)
{
    if (!d->canStart())
        return;
    QString why;
    if (!d->openFirmware(firmwarePath, &why)) {
        d->firmware.reset();
        if (d->earlyFailure == Failure::None)
            d->earlyFailure = Failure::FileError;
        d->earlyMessage = why;
    }
    d->total = d->firmwareSize;
    d->schedule(Private::Job::Upgrade);
}

void DeviceSession::startProbe()
{
    if (!d->canStart())
        return;
    d->schedule(Private::Job::Probe);
}

void DeviceSession::startImageCapture()
{
    if (!d->canStart())
        return;
    d->capture = CaptureDownload::frameToMemory();
    d->schedule(Private::Job::Image);
}

void DeviceSession::startLogCapture(const QString &targetPath)
{
    if (!d->canStart())
        return;
    d->logTarget = targetPath;
    // Written beside the target and renamed over it only when the whole log is in, never
    // through a symlink, so a capture that fails leaves the earlier file as it was.
    QString why;
    d->capture =
        CaptureDownload::toFile(CaptureDownload::Kind::Log, targetPath, d->logByteLimit, &why);
    if (!d->capture) {
        d->earlyFailure = Failure::SaveFailed;
        d->earlyMessage = why;
    }
    d->schedule(Private::Job::Log);
}

void DeviceSession::abort()
{
    if (!d->alive())
        return;
    d->conclude(Failure::Interrupted, tr("Interrupted %1").arg(d->currentStep()));
    if (!d->alive())
        return;
    d->dropAndFinish();
}

DeviceEndpoint DeviceSession::device() const
{
    return d->device;
}

DeviceSession::Phase DeviceSession::phase() const
{
    return d->phase;
}

DeviceSession::Failure DeviceSession::failure() const
{
    return d->failure;
}

QString DeviceSession::failureMessage() const
{
    return d->message;
}

int DeviceSession::replyCode() const
{
    return d->replyCode;
}

QString DeviceSession::replyText() const
{
    return d->replyText;
}

qint64 DeviceSession::bytesTransferred() const
{
    return d->done;
}

qint64 DeviceSession::bytesTotal() const
{
    return d->total;
}

bool DeviceSession::statusSent() const
{
    return d->statusId != 0;
}

bool DeviceSession::imageMayBeWhole() const
{
    return d->upload ? Private::wholeImageLeft(*d->upload) : d->imageLeft;
}

bool DeviceSession::succeeded() const
{
    return d->succeeded;
}

QString DeviceSession::remoteFileName() const
{
    return d->remoteName;
}
