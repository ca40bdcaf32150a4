#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "device/capturedownload.h"
#include "device/deviceendpoint.h"
#include "device/devicerules.h"
#include "device/firmwareupload.h"
#include "device/upgradedialogue.h"

#include <QGraphicsView>
#include <QImage>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class ButtonFocusChain;
class FtpClient;
class OrnBaseScreen;
class OrnButton;
class OrnPreview;
class OrnProgressBar;
class OrnStatusScreen;
class QFile;
class QGraphicsScene;
class QGraphicsTextItem;
class UserDialogs;

// The one window of the program: a fixed-size view of a scene on which every control is a
// drawn item.
class MainWindow : public QGraphicsView
{
    Q_OBJECT

public:
    MainWindow(int width, int height, const DeviceEndpoint &device = DeviceEndpoint::builtIn());
    ~MainWindow() override;

    // Message boxes and file dialogs go through this seam, so tests can answer them.
    void setDialogs(std::unique_ptr<UserDialogs> dialogs);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void connect_disconnect();
    void capture_zelkor_image();
    void save_zelkor_image();
    void capture_zelkor_log();
    void save_zelkor_log();
    void startUpgrade();
    void selectFile();
    void stopUpgrade();
    void ftpstateChanged(int state);
    void ftpCommandFinished(int commandId, bool error);
    void updateDataTransferProgress(qint64 readBytes, qint64 totalBytes);
    void ftpRawCommandReply(int replyCode, const QString &detail);

private:
    void setupButtons();
    void setupStatusArea();
    void setupProgressArea();
    void toggleServiceButton(int key);
    void loadCapturedImage();

    void showInformation(const QString &title, const QString &text);
    void setStatusHtml(const QString &text);
    void setSelectedFileHtml(const QString &text);
    // Changes a button's activity; the focus may have to move off it.
    void setActive(OrnButton *button, bool active);
    // Does what the upgrades under way ask for next, until none asks for anything.
    void driveUpgrades();
    void tellUpgrades(const std::function<void(UpgradeDialogue &)> &event);
    void finishUpgrade(const UpgradeDialogue &upgrade);
    // The upload's command id, or 0 when the file could not be read for sending.
    int startUpload();
    void finishUpload(int commandId, bool error);
    void startCapture(int kind);
    void finishCapture(int commandId, bool error);
    // Drops every transfer's file and forgets every raw command: their client is gone.
    void forgetCommands();
    // Whether a press of the button starts something on the device that a second press of the
    // same double click or double key press must not start again.
    [[nodiscard]] bool pressStartsDeviceAction(const OrnButton *button) const;
    // Tells assistive technology, which cannot see the dialog's outcome, where a capture went.
    void announceSaved(const QString &target);

    QGraphicsScene *scene = nullptr;
    FtpClient *ftp = nullptr;
    QString filePath;
    QImage capturedImage;
    QString fileName;
    QGraphicsTextItem *selectedFileText = nullptr;
    QGraphicsTextItem *statusText = nullptr;
    OrnBaseScreen *baseScreen = nullptr;
    OrnStatusScreen *statusScreen = nullptr;
    OrnPreview *previewItem = nullptr;
    int sceneWidth = 0;
    int sceneHeight = 0;
    OrnButton *connectButton = nullptr;
    OrnButton *selectFileButton = nullptr;
    OrnButton *startUpgradeButton = nullptr;
    OrnButton *cancelUpgradeButton = nullptr;
    OrnButton *captureImageButton = nullptr;
    OrnButton *saveImageButton = nullptr;
    OrnButton *captureLogButton = nullptr;
    OrnButton *saveLogButton = nullptr;
    OrnProgressBar *progressBar = nullptr;
    // Tab, Space and Return among the buttons.
    ButtonFocusChain *focusChain = nullptr;
    int captureKind = 0;
    // Which capture button the service keys have revealed; at most one at a time.
    bool captureImageShown = false;
    bool captureLogShown = false;

    DeviceEndpoint device;
    std::unique_ptr<UserDialogs> dialogs;
    // Each transfer's job and local file belong to its command, by id, from the moment it is queued
    // until that command finishes or its client is dropped. Several uploads may be queued (one
    // per reply 200), and the two captures may overlap.
    std::map<int, std::unique_ptr<FirmwareUpload>> uploads;
    std::map<int, std::unique_ptr<CaptureDownload>> captures;
    // The upgrades under way on this link, each one PCFWUPGD / upload / FWSTATUS dialogue; an
    // upgrade goes once its outcome is decided.
    std::vector<std::unique_ptr<UpgradeDialogue>> upgrades;

    friend class MainWindowProbe;
    friend class AccessibilityWatcher;
};

#endif // MAINWINDOW_H
