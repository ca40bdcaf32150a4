#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "device/deviceendpoint.h"

#include <QGraphicsView>
#include <QHash>
#include <QImage>
#include <QString>

#include <memory>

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
    // A file handed to a client belongs to that client from then on: a queued transfer may
    // still read or write it, and it goes when the client goes.
    void replaceUploadFile(QFile *next);
    void startUpload();
    void finishUpload(int commandId, bool error);
    void startCapture(int kind);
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
    // Which capture button the service keys have revealed; at most one at a time.
    bool captureImageShown = false;
    bool captureLogShown = false;

    DeviceEndpoint device;
    std::unique_ptr<UserDialogs> dialogs;
    // The file each queued upload reads, by command id: several uploads may be queued.
    QHash<int, QFile *> uploadsInFlight;
    // Which capture each queued download serves, by command id.
    QHash<int, int> capturesInFlight;

    friend class MainWindowProbe;
    friend class AccessibilityWatcher;
};

#endif // MAINWINDOW_H
