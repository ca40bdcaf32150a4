/*
 * Gives tests the window's internal objects and values through plain getters, plus one call that
 * drives its progress handler. Each getter reads the window at the moment of the call, so nothing
 * is cached and a test sees the current state. Pointers come back non-const, so a test can act on
 * the items as well as look at them.
 */
#ifndef MAINWINDOWPROBE_H
#define MAINWINDOWPROBE_H

#include "app/mainwindow.h"
#include "items/ornpreview.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>

// Declarations are enough to pass the pointers on; a test that calls into one of these types
// includes its header itself.
class FtpClient;
class OrnBaseScreen;
class OrnButton;
class OrnProgressBar;
class OrnStatusScreen;

// Read access to the window's members for tests (the window declares this class a friend).
class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow &window) : w(window) {}

    QGraphicsScene *scene() const { return w.scene; }
    FtpClient *ftp() const { return w.ftp; }
    OrnBaseScreen *baseScreen() const { return w.baseScreen; }
    OrnStatusScreen *statusScreen() const { return w.statusScreen; }
    QGraphicsTextItem *statusText() const { return w.statusText; }
    QGraphicsTextItem *selectedFileText() const { return w.selectedFileText; }
    OrnPreview *previewItem() const { return w.previewItem; }
    OrnProgressBar *progressBar() const { return w.progressBar; }
    OrnButton *connectButton() const { return w.connectButton; }
    OrnButton *selectFileButton() const { return w.selectFileButton; }
    OrnButton *startUpgradeButton() const { return w.startUpgradeButton; }
    OrnButton *cancelUpgradeButton() const { return w.cancelUpgradeButton; }
    OrnButton *captureImageButton() const { return w.captureImageButton; }
    OrnButton *saveImageButton() const { return w.saveImageButton; }
    OrnButton *captureLogButton() const { return w.captureLogButton; }
    OrnButton *saveLogButton() const { return w.saveLogButton; }
    QString filePath() const { return w.filePath; }
    QString fileName() const { return w.fileName; }
    // Local files of transfers still running, uploads and captures together.
    int transferFilesHeld() const { return int(w.uploads.size() + w.captures.size()); }
    QImage capturedImage() const { return w.capturedImage; }
    int captureKind() const { return w.captureKind; }

    // Lets a test feed chosen byte counts straight to the window, without a transfer running.
    void updateDataTransferProgress(qint64 done, qint64 total)
    {
        w.updateDataTransferProgress(done, total);
    }

private:
    // A reference, so the probe must not be used once the window is destroyed.
    MainWindow &w;
};

#endif // MAINWINDOWPROBE_H
