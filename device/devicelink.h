#ifndef DEVICELINK_H
#define DEVICELINK_H

#include "device/deviceendpoint.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class FtpClient;

// The control connection one job runs on: connect, the anonymous login within one time limit, a
// QUIT whose answer is awaited a few seconds at most, or a drop. The job borrows the client for
// its own commands (raw commands, the transfer) and hears of their end through this link; the
// link's own commands never reach it.
class DeviceLink : public QObject
{
    Q_OBJECT

public:
    enum class Step { Connecting, LoggingIn };
    Q_ENUM(Step)

    explicit DeviceLink(QObject *parent = nullptr);
    ~DeviceLink() override;

    // Limit on connecting and logging in together; 0 leaves only the client's own limits.
    void setOpenTimeout(int msecs);
    // A transfer that crawls below the rate for the period fails (see FtpClient).
    void setMinimumRate(qint64 bytesPerSecond, int periodMsecs);

    // Connects and logs in: connected() then loggedIn(), or openFailed().
    void open(const DeviceEndpoint &device);
    // The client, for the job's own commands; null once the link is dropped.
    FtpClient *client() const;
    // Connected or logged in.
    bool isUp() const;
    // The TCP connection was made (the greeting may still be owed).
    bool tcpConnected() const { return madeTcp; }
    // QUIT can go out: the link is up and no QUIT is on its way.
    bool canQuit() const;
    // Sends QUIT after the running command; quitEnded() follows its answer, or the time limit.
    void quit();
    // Ends the link at once and quietly: nothing more is reported.
    void drop();

    // The client's last error without its own name for the step, which the job's message gives.
    QString errorDetail() const;
    // The same, led by the device's reply code when the device refused.
    QString errorText() const;
    // The last failed command was refused by the device (FtpClient::ServerRefused).
    bool deviceRefused() const;

signals:
    // The device took the connection and greeted; the login goes out next.
    void connected();
    void loggedIn();
    // Connecting or logging in failed: the client said so, or the open time limit passed.
    void openFailed(DeviceLink::Step step, bool timedOut);
    // One of the job's commands finished.
    void commandFinished(int id, bool error);
    // A reply read while the job's raw command under id was running.
    void rawReply(int id, int code, const QString &text);
    void progress(qint64 done, qint64 total);
    void quitEnded();
    void commandSent(const QString &line);
    void replyReceived(int replyCode, const QString &text);

private:
    void onCommandFinished(int id, bool error);
    void onOpenTimeout();

    // The client may be inside one of its own signals when the link lets it go.
    struct DeleteLater
    {
        void operator()(QObject *object) const { object->deleteLater(); }
    };
    std::unique_ptr<FtpClient, DeleteLater> ftp;
    int openTimeout = 0;
    qint64 minRate = 0;
    int stallTimeout = 0;
    int connectId = 0;
    int loginId = 0;
    int quitId = 0;
    bool madeTcp = false;
    QTimer openTimer;
    QTimer quitTimer;
};

#endif // DEVICELINK_H
