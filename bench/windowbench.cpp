// One firmware upgrade through the real window, for bench/window.sh, which times this program
// from outside the same way it times curl.
//
//   windowbench PORT FIRMWARE
//
// Drives the window's own slots in the order a user clicks (Connect, Select File, Start Upgrade)
// against the device simulator on 127.0.0.1:PORT and ends when the window shows its verdict.
// Prints "ok key=value ..." on success; any other message box, or no verdict, fails with exit
// status 1.

#include "app/mainwindow.h"
#include "app/userdialogs.h"
#include "device/deviceendpoint.h"
#include "net/ftpclient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Answers the file dialog with the firmware and hands every message box to the bench.
class BenchDialogs : public UserDialogs
{
public:
    BenchDialogs(QString firmware, std::function<void(const QString &, const QString &)> onBox)
        : firmware(std::move(firmware)), onBox(std::move(onBox))
    {
    }

    void information(QWidget *, const QString &title, const QString &text) override
    {
        onBox(title, text);
    }
    QString openFileName(QWidget *, const QString &) override { return firmware; }
    QString saveFileName(QWidget *, const QString &, const QString &, const QString &,
                         QString *) override
    {
        return QString();
    }

private:
    QString firmware;
    std::function<void(const QString &, const QString &)> onBox;
};

int fail(const QString &message)
{
    QTextStream(stderr) << "windowbench: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool portOk = false;
    const quint16 port = args.value(1).toUShort(&portOk);
    if (args.size() != 3 || !portOk)
        return fail(QStringLiteral("usage: windowbench PORT FIRMWARE"));

    QString error;
    QElapsedTimer clock;
    qint64 verdictNs = 0;

    MainWindow window(620, 400, DeviceEndpoint{QStringLiteral("127.0.0.1"), port});
    window.setDialogs(
        std::make_unique<BenchDialogs>(args.at(2), [&](const QString &title, const QString &text) {
            if (text == QLatin1String("Firmware Upgrade Successfully Done")) {
                verdictNs = clock.nsecsElapsed();
                app.exit(0);
            } else {
                error = title + QLatin1String(": ") + text;
                app.exit(1);
            }
        }));
    window.show();

    // The same 10 ms ticker as ftpbench's probe: how long the window's event loop stalls while
    // the upload and its progress repaints run.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QElapsedTimer sinceTick;
    qint64 longestGapNs = 0;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        if (sinceTick.isValid())
            longestGapNs = qMax(longestGapNs, sinceTick.nsecsElapsed());
        sinceTick.start();
    });

    QTimer::singleShot(0, &window, [&] {
        clock.start();
        ticker.start();
        QMetaObject::invokeMethod(&window, "connect_disconnect");
        auto *ftp = window.findChild<FtpClient *>();
        if (!ftp) {
            error = QStringLiteral("the window made no FTP client");
            app.exit(1);
            return;
        }
        // Clicks come from the event loop, never from inside the client's signal.
        QObject::connect(ftp, &FtpClient::stateChanged, &window, [&window](int state) {
            if (state != FtpClient::LoggedIn)
                return;
            QTimer::singleShot(0, &window, [&window] {
                QMetaObject::invokeMethod(&window, "selectFile");
                QMetaObject::invokeMethod(&window, "startUpgrade");
            });
        });
    });
    QTimer::singleShot(600 * 1000, &app, [&] {
        error = QStringLiteral("no verdict after 600 s");
        app.exit(1);
    });

    if (app.exec() != 0)
        return fail(error);
    QTextStream(stdout) << "ok verdict_ms=" << verdictNs / 1000000
                        << " longest_tick_gap_ms=" << QString::number(longestGapNs / 1e6, 'f', 1)
                        << '\n';
    return 0;
}
