#ifndef WINDOWHARNESS_H
#define WINDOWHARNESS_H

#include "support/devicesimulator.h"
#include "support/dialogrecorder.h"
#include "support/mainwindowprobe.h"

#include <QTemporaryDir>

#include <memory>

class OrnButton;

// One window pointed at a simulator on loopback, its dialogs answered by a recorder, run in a
// temporary working directory of its own (captures land there).
class WindowHarness
{
public:
    WindowHarness();
    ~WindowHarness();

    // Starts the simulator with the given fault options and builds the window against it.
    [[nodiscard]] bool start(const QStringList &simulatorArgs = {});
    // Builds the window against a port on which nothing listens.
    [[nodiscard]] bool startWithoutDevice();

    MainWindow &window() { return *mainWindow; }
    MainWindowProbe &probe() { return *windowProbe; }
    DeviceSimulator &simulator() { return device; }
    DialogRecorder::Script &dialogs() { return script; }
    QString workDir() const { return work.path(); }

    // A real click through the view, at the button's centre.
    void click(OrnButton *button);
    // Connects and waits until logged in.
    [[nodiscard]] bool connectAndLogIn();
    // Plain text of the status text with its line feeds laid out as spaces.
    QString statusText() const;
    QString selectedFileText() const;
    // Which buttons are active, and the connect caption, against a named state of the road;
    // empty when they match, else what differs.
    QString activityMismatch(const QString &state) const;
    // Titles and texts of the boxes shown so far, "title / text".
    QStringList boxes() const;
    // Destroys the window now (tests of teardown).
    void destroyWindow();

private:
    QTemporaryDir work;
    QString previousDir;
    DeviceSimulator device;
    DialogRecorder::Script script;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<MainWindowProbe> windowProbe;

    bool buildWindow(quint16 port);
};

#endif // WINDOWHARNESS_H
