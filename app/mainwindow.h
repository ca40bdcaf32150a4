#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "app/deviceendpoint.h"

#include <QGraphicsView>
#include <QImage>
#include <QString>

#include <memory>
#include <vector>

class FtpClient;
class OrnBaseScreen;
class OrnButton;
class OrnProgressBar;
class OrnStatusScreen;
class QFile;
class QGraphicsPixmapItem;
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
    // Upload files may still be read by a queued transfer; they go once no client can use them.
    void retireUploadFile();
    void releaseRetiredUploadFiles();
    void finishUpload(bool error);
    void finishCapture(int commandId, bool error);

    QGraphicsScene *scene = nullptr;
    FtpClient *ftp = nullptr;
    QString filePath;
    QFile *uploadFile = nullptr;
    QFile *imageFile = nullptr;
    QFile *logFile = nullptr;
    QImage capturedImage;
    QString fileName;
    QGraphicsTextItem *selectedFileText = nullptr;
    QGraphicsTextItem *statusText = nullptr;
    OrnBaseScreen *baseScreen = nullptr;
    OrnStatusScreen *statusScreen = nullptr;
    QGraphicsPixmapItem *previewItem = nullptr;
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
    int captureKind = 0;

    DeviceEndpoint device;
    std::unique_ptr<UserDialogs> dialogs;
    // Upload file objects that a dropped or finished transfer may still hold.
    std::vector<QFile *> retiredUploadFiles;
    // Which capture each queued download serves, by command id.
    int imageCommandId = -1;
    int logCommandId = -1;

    friend class MainWindowProbe;
};

#endif // MAINWINDOW_H
