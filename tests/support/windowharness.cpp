/*
 * Sets up a complete window for a test, drives it with mouse clicks and reads back what it shows.
 * Either start function ends in buildWindow(), which installs the scripted dialogs and the probe;
 * clicks and state checks then go through that probe. The current directory is switched for the
 * harness's whole life, which affects the entire test process, so two harnesses should not overlap
 * unless they are nested.
 */
#include "windowharness.h"

#include "items/ornbutton.h"

#include <QDir>
#include <QGraphicsTextItem>
#include <QTcpServer>
#include <QTest>

WindowHarness::WindowHarness() : previousDir(QDir::currentPath())
{
    QDir::setCurrent(work.path());
}

WindowHarness::~WindowHarness()
{
    // The window goes first, while its working directory is still current. The old directory is
    // restored before the temporary one is removed together with the members.
    destroyWindow();
    QDir::setCurrent(previousDir);
}

bool WindowHarness::start(const QStringList &simulatorArgs)
{
    // The port is read only after the simulator has started successfully.
    return device.start(simulatorArgs) && buildWindow(device.port());
}

bool WindowHarness::startWithoutDevice()
{
    // A port that was free a moment ago and has nobody listening now.
    QTcpServer probeServer;
    if (!probeServer.listen(QHostAddress::LocalHost))
        return false;
    // Read before close(), after which the server no longer reports a port.
    const quint16 port = probeServer.serverPort();
    probeServer.close();
    return buildWindow(port);
}

bool WindowHarness::buildWindow(quint16 port)
{
    mainWindow = std::make_unique<MainWindow>(620, 400, DeviceEndpoint{"127.0.0.1", port});
    // Installed before the window is shown, so that its questions go to the script instead of to
    // real modal boxes. The window owns the recorder, but the script belongs to the harness and
    // outlives both.
    mainWindow->setDialogs(std::make_unique<DialogRecorder>(&script));
    windowProbe = std::make_unique<MainWindowProbe>(*mainWindow);
    mainWindow->show();
    return QTest::qWaitForWindowExposed(mainWindow.get());
}

void WindowHarness::destroyWindow()
{
    // The probe refers to the window, so it goes first. Afterwards window(), probe() and click()
    // must not be used, while boxes() still works because it reads the script.
    windowProbe.reset();
    mainWindow.reset();
}

void WindowHarness::click(OrnButton *button)
{
    // The button's rectangle is in scene coordinates and the click needs viewport ones. A graphics
    // view takes its mouse events on the viewport, hence the target below.
    const QPoint at = mainWindow->mapFromScene(button->sceneBoundingRect().center());
    QTest::mouseClick(mainWindow->viewport(), Qt::LeftButton, {}, at);
}

bool WindowHarness::connectAndLogIn()
{
    click(windowProbe->connectButton());
    // The click merely starts the login; the changed caption is the sign that it is complete.
    // While connecting, the button still reads "Connect".
    return QTest::qWaitFor([&] { return windowProbe->connectButton()->caption() == "Disconnect"; },
                           10000);
}

QString WindowHarness::statusText() const
{
    return windowProbe->statusText()->toPlainText().simplified();
}

QString WindowHarness::selectedFileText() const
{
    return windowProbe->selectedFileText()->toPlainText();
}

QString WindowHarness::activityMismatch(const QString &state) const
{
    // The rows below are filled by position, so the order of these fields matters. "Uploading" and
    // "Upload failed" have equal rows, as do "Verifying" and "Finished", so this check cannot tell
    // the states of such a pair apart.
    struct Row
    {
        const char *caption;
        bool connect, selectFile, startUpgrade, cancelUpgrade, captureImage, captureLog;
    };
    static const QHash<QString, Row> table = {
        {"Disconnected", {"Connect", true, false, false, false, false, false}},
        {"Connecting", {"Connect", false, false, false, false, false, false}},
        {"Idle", {"Disconnect", true, true, false, false, true, true}},
        {"Ready", {"Disconnect", true, true, true, false, true, true}},
        {"Requested", {"Disconnect", true, false, true, false, false, false}},
        {"Uploading", {"Disconnect", true, false, false, true, false, false}},
        {"Upload failed", {"Disconnect", true, false, false, true, false, false}},
        {"Verifying", {"Disconnect", true, false, false, false, false, false}},
        {"Finished", {"Disconnect", true, false, false, false, false, false}},
        // A refused download: both capture buttons again, Select File not yet.
        {"Capture failed", {"Disconnect", true, false, false, false, true, true}},
    };
    // An unknown state name is a mistake in the test and stops it where assertions are enabled.
    Q_ASSERT(table.contains(state));
    const Row row = table.value(state);
    const MainWindowProbe &p = *windowProbe;
    // In each pair the expected value comes first and the button's actual one second.
    const QList<std::pair<const char *, std::pair<bool, bool>>> checks = {
        {"connect", {row.connect, p.connectButton()->isActive()}},
        {"selectFile", {row.selectFile, p.selectFileButton()->isActive()}},
        {"startUpgrade", {row.startUpgrade, p.startUpgradeButton()->isActive()}},
        {"cancelUpgrade", {row.cancelUpgrade, p.cancelUpgradeButton()->isActive()}},
        {"captureImage", {row.captureImage, p.captureImageButton()->isActive()}},
        {"captureLog", {row.captureLog, p.captureLogButton()->isActive()}},
    };
    // The text names what was found, not what was expected: in "Idle" an active upgrade button
    // gives "Idle: startUpgrade active".
    QStringList differences;
    if (p.connectButton()->caption() != QLatin1String(row.caption))
        differences << QStringLiteral("caption %1").arg(p.connectButton()->caption());
    for (const auto &[name, values] : checks)
        if (values.first != values.second)
            differences << QStringLiteral("%1 %2").arg(name, values.second ? "active" : "inactive");
    return differences.isEmpty() ? QString()
                                 : state + QStringLiteral(": ") + differences.join(", ");
}

QStringList WindowHarness::boxes() const
{
    QStringList shown;
    for (const DialogRecorder::Box &box : script.boxes)
        shown << box.title + QStringLiteral(" / ") + box.text;
    return shown;
}
