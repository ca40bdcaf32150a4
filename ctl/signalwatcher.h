#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QObject>

#include <memory>

// Turns the requests to stop (Ctrl+C, and SIGTERM or a console being closed) into a Qt signal
// delivered by the event loop, with the POSIX signal's number (SIGINT, SIGTERM). What runs when
// the request arrives only passes it on; everything else happens in the event loop. One
// instance per process.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isActive() const;

signals:
    void received(int signalNumber);

private:
    struct Platform;
    std::unique_ptr<Platform> m_platform;
};

#endif // SIGNALWATCHER_H
