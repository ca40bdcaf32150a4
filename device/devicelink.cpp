/*
 * Runs one client through connecting, login and QUIT, and tells the job how its own commands end.
 * open() starts the sequence and onCommandFinished() carries it on by comparing each finished id
 * with the three the link remembers; any other id is the job's. One timer bounds the opening and
 * another the QUIT. The rate and the open timeout are read in open(), so they must be set before
 * it.
 */
#include "devicelink.h"

#include "net/ftpclient.h"

namespace {

// QUIT is a courtesy: a device that does not answer it must not hold the job's end.
constexpr int QuitTimeoutMs = 5000;

} // namespace

DeviceLink::DeviceLink(QObject *parent) : QObject(parent)
{
    openTimer.setSingleShot(true);
    quitTimer.setSingleShot(true);
    connect(&openTimer, &QTimer::timeout, this, &DeviceLink::onOpenTimeout);
    connect(&quitTimer, &QTimer::timeout, this, &DeviceLink::quitEnded);
}

DeviceLink::~DeviceLink()
{
    drop();
}

void DeviceLink::setOpenTimeout(int msecs)
{
    openTimeout = qMax(0, msecs);
}

void DeviceLink::setMinimumRate(qint64 bytesPerSecond, int periodMsecs)
{
    minRate = bytesPerSecond;
    stallTimeout = periodMsecs;
}

void DeviceLink::open(const DeviceEndpoint &device)
{
    ftp.reset(new FtpClient);
    FtpClient *client = ftp.get();
    connect(client, &FtpClient::commandFinished, this, &DeviceLink::onCommandFinished);
    connect(client, &FtpClient::rawCommandReply, this, [this](int code, const QString &text) {
        if (ftp)
            emit rawReply(ftp->currentId(), code, text);
    });
    connect(client, &FtpClient::dataTransferProgress, this, &DeviceLink::progress);
    connect(client, &FtpClient::stateChanged, this, [this](int state) {
        if (state == FtpClient::Connected)
            madeTcp = true;
    });
    connect(client, &FtpClient::commandSent, this, &DeviceLink::commandSent);
    connect(client, &FtpClient::replyReceived, this, &DeviceLink::replyReceived);
    // Unattended: a transfer crawling below the rate ends instead of holding the job.
    client->setMinimumRate(minRate, stallTimeout);
    connectId = client->connectToHost(device.host, device.port);
    // One timer spans both steps: with a limit of 10 s, a connection that took 7 s leaves 3 s for
    // the login.
    if (openTimeout > 0)
        openTimer.start(openTimeout);
}

FtpClient *DeviceLink::client() const
{
    return ftp.get();
}

bool DeviceLink::isUp() const
{
    return ftp && (ftp->state() == FtpClient::Connected || ftp->state() == FtpClient::LoggedIn);
}

bool DeviceLink::canQuit() const
{
    // quitId keeps its value after QUIT is sent, so a second quit() does nothing.
    return isUp() && ftp->currentCommand() != FtpClient::Close && quitId == 0;
}

void DeviceLink::quit()
{
    // Stopped even when QUIT cannot go out, so openFailed() no longer comes from the timer. In
    // that case quitEnded() does not follow either; canQuit() tells beforehand.
    openTimer.stop();
    if (!canQuit())
        return;
    // Failures have emptied the client's queue; QUIT runs once the finished command is done.
    quitId = ftp->close();
    quitTimer.start(QuitTimeoutMs);
}

void DeviceLink::drop()
{
    openTimer.stop();
    quitTimer.stop();
    if (!ftp)
        return;
    // Disconnected before the abort, so signals the abort causes reach neither the link nor the
    // job.
    disconnect(ftp.get(), nullptr, this, nullptr);
    ftp->abort();
    ftp.reset();
}

QString DeviceLink::errorDetail() const
{
    return ftp ? ftp->errorDetail() : QString();
}

QString DeviceLink::errorText() const
{
    if (!ftp)
        return QString();
    // simplified() folds a reply of several lines into one, giving for example "530 Login
    // incorrect".
    const int code = ftp->errorReplyCode();
    const QString detail = errorDetail();
    return code > 0 ? QStringLiteral("%1 %2").arg(code).arg(detail.simplified()) : detail;
}

bool DeviceLink::deviceRefused() const
{
    return ftp && ftp->error() == FtpClient::ServerRefused;
}

void DeviceLink::onCommandFinished(int id, bool error)
{
    // Ids not yet given out are 0 here, so a 0 would be mistaken for the login or QUIT.
    if (id == 0)
        return;
    if (id == connectId) {
        if (error) {
            emit openFailed(Step::Connecting, false);
            return;
        }
        emit connected();
        // The job may have dropped the link meanwhile.
        if (ftp)
            loginId = ftp->login();
    } else if (id == loginId) {
        if (error) {
            emit openFailed(Step::LoggingIn, false);
            return;
        }
        openTimer.stop();
        emit loggedIn();
    } else if (id == quitId) {
        emit quitEnded();
    } else {
        emit commandFinished(id, error);
    }
}

void DeviceLink::onOpenTimeout()
{
    // The login id is set only after the connection succeeded, so it tells which step ran out of
    // time.
    emit openFailed(loginId != 0 ? Step::LoggingIn : Step::Connecting, true);
}
