// Ctrl+C, Ctrl+Break and a closing console through the console's control handler. Windows runs
// the handler in a thread of its own; it queues the request to the watcher's thread.
#include "signalwatcher.h"

#include <QMutex>
#include <QMutexLocker>

#include <csignal>
#include <windows.h>

namespace {

QMutex watcherLock;
SignalWatcher *watcher = nullptr;

// After a close, logoff or shutdown event, Windows ends the process once the handler returns:
// that long for the run to end on its own first (the system allows about five seconds).
constexpr DWORD closingGraceMsecs = 4500;

BOOL WINAPI handle(DWORD event)
{
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    {
        const QMutexLocker locker(&watcherLock);
        if (!watcher)
            return FALSE;
        const int number = interrupt ? SIGINT : SIGTERM;
        QMetaObject::invokeMethod(
            watcher, [target = watcher, number] { emit target->received(number); },
            Qt::QueuedConnection);
    }
    if (!interrupt)
        ::Sleep(closingGraceMsecs);
    return TRUE;
}

} // namespace

struct SignalWatcher::Platform
{
    bool active = false;
};

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent), m_platform(std::make_unique<Platform>())
{
    const QMutexLocker locker(&watcherLock);
    if (watcher || !::SetConsoleCtrlHandler(&handle, TRUE))
        return;
    watcher = this;
    m_platform->active = true;
}

SignalWatcher::~SignalWatcher()
{
    if (!m_platform->active)
        return;
    ::SetConsoleCtrlHandler(&handle, FALSE);
    const QMutexLocker locker(&watcherLock);
    watcher = nullptr;
}

bool SignalWatcher::isActive() const
{
    return m_platform->active;
}
