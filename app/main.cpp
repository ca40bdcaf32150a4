#include "app/mainwindow.h"
#include "device/deviceendpoint.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include <QMessageBox>
#endif

#include <cstdio>

int main(int argc, char **argv)
{
    // A malformed override must never fall back to the built-in address.
    QString problem;
    const std::optional<DeviceEndpoint> device = DeviceEndpoint::fromEnvironment(&problem);
    if (!device) {
        std::fprintf(stderr, "zelkor-upgrade: %s\n", qPrintable(problem));
#ifdef Q_OS_WIN
        // A GUI-subsystem program has no console to show stderr: say it in a box as well.
        QApplication application(argc, argv);
        QMessageBox::critical(nullptr, QStringLiteral("Zelkor Upgrade Utility"), problem);
#endif
        return 2;
    }

    QApplication application(argc, argv);

    MainWindow window(620, 400, *device);
    window.setFocus();
    window.show();
    return application.exec();
}
