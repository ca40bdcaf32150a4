// Moves one file through FtpClient, for bench/run.sh, which times this program from outside the
// same way it times curl.
//
//   ftpbench PORT upload LOCAL REMOTE
//   ftpbench PORT download REMOTE LOCAL
//   ftpbench PORT probe LOCAL REMOTE
//
// "probe" is an upload that also watches the process: peak resident memory above what it held
// before the transfer began, and the longest gap between the ticks of a 10 ms timer while the
// upload ran (how long the event loop, and so the window, was kept busy).
// Prints one line, "ok key=value ...", or an error on stderr with exit status 1.

#include "net/ftpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when unreadable.
qint64 statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // procfs files report a size of 0, so read to the end instead of asking atEnd().
    const QByteArray prefix = QByteArray(field) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets the kernel's high-water mark to the current RSS, so VmHWM later tells the peak of the
// transfer alone. Returns false where the kernel does not allow it.
bool resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

int fail(const QString &message)
{
    QTextStream(stderr) << "ftpbench: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return fail(QStringLiteral("usage: ftpbench PORT upload|download|probe FROM TO"));
    bool portOk = false;
    const quint16 port = args.at(1).toUShort(&portOk);
    const QString mode = args.at(2);
    if (!portOk || (mode != QLatin1String("upload") && mode != QLatin1String("download") &&
                    mode != QLatin1String("probe")))
        return fail(QStringLiteral("bad arguments"));
    const bool upload = mode != QLatin1String("download");
    const bool probe = mode == QLatin1String("probe");

    QFile file(upload ? args.at(3) : args.at(4));
    if (!file.open(upload ? QIODevice::ReadOnly : QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot open %1: %2").arg(file.fileName(), file.errorString()));

    FtpClient ftp;
    const QString host = QStringLiteral("127.0.0.1");
    ftp.connectToHost(host, port);
    ftp.login();
    ftp.setTransferMode(FtpClient::Passive);
    const int transferId = upload ? ftp.put(&file, args.at(4), FtpClient::Binary)
                                  : ftp.get(args.at(3), &file, FtpClient::Binary);
    ftp.close();

    // Everything the program needs is in place; what it holds now is the idle baseline.
    const qint64 idleRssKib = statusKib("VmRSS");
    const bool peakReset = probe && resetPeakRss();
    qint64 sampledPeakKib = idleRssKib;

    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QElapsedTimer sinceTick;
    QList<qint64> gapsNs;
    bool transferRunning = false;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        if (transferRunning)
            gapsNs << sinceTick.nsecsElapsed();
        sinceTick.start();
        sampledPeakKib = qMax(sampledPeakKib, statusKib("VmRSS"));
    });
    if (probe) {
        QObject::connect(&ftp, &FtpClient::commandStarted, &app, [&](int id) {
            if (id == transferId) {
                transferRunning = true;
                sinceTick.start();
            }
        });
        ticker.start();
    }

    QString error;
    QElapsedTimer transferClock;
    qint64 transferNs = 0;
    QObject::connect(&ftp, &FtpClient::commandStarted, &app, [&](int id) {
        if (id == transferId)
            transferClock.start();
    });
    QObject::connect(&ftp, &FtpClient::commandFinished, &app, [&](int id, bool failed) {
        if (id == transferId) {
            transferNs = transferClock.nsecsElapsed();
            transferRunning = false;
        }
        if (failed && error.isEmpty())
            error = ftp.errorString();
    });
    QObject::connect(&ftp, &FtpClient::done, &app, [&](bool failed) {
        if (failed && error.isEmpty())
            error = QStringLiteral("failed");
        app.exit(failed ? 1 : 0);
    });
    // A transfer that never ends is a result too; run.sh also bounds the whole run.
    QTimer::singleShot(600 * 1000, &app, [&] {
        error = QStringLiteral("gave up after 600 s");
        app.exit(1);
    });

    if (app.exec() != 0)
        return fail(error);
    const qint64 bytes = upload ? file.pos() : file.size();
    file.close();

    // The longest gap is the goal's figure; the 99th percentile tells a stall of the client from
    // a rare preemption on a busy machine.
    std::sort(gapsNs.begin(), gapsNs.end());
    const auto gapMs = [&gapsNs](double quantile) {
        if (gapsNs.isEmpty())
            return 0.0;
        const qsizetype index = qMin(gapsNs.size() - 1, qsizetype(quantile * gapsNs.size()));
        return gapsNs.at(index) / 1e6;
    };
    QTextStream out(stdout);
    out << "ok bytes=" << bytes << " transfer_ms=" << transferNs / 1000000;
    if (probe) {
        const qint64 peakKib = peakReset ? statusKib("VmHWM") : sampledPeakKib;
        out << " idle_rss_kib=" << idleRssKib << " peak_rss_kib=" << peakKib
            << " peak_above_idle_kib=" << qMax<qint64>(0, peakKib - idleRssKib)
            << " peak_source=" << (peakReset ? "VmHWM" : "sampled")
            << " longest_tick_gap_ms=" << QString::number(gapMs(1.0), 'f', 1)
            << " p99_tick_gap_ms=" << QString::number(gapMs(0.99), 'f', 1)
            << " ticks=" << gapsNs.size();
    }
    out << '\n';
    return 0;
}
