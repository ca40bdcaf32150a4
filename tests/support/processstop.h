#ifndef PROCESSSTOP_H
#define PROCESSSTOP_H

#include <QProcess>

// Asks a test server to stop, and kills it when it does not within the time given.
inline void stopProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
    }
}

#endif // PROCESSSTOP_H
