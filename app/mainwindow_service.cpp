// The hidden service functions: the Shift+R / Shift+L keys and the capture and saving of the
// device's screen frame and log.

#include "mainwindow.h"

#include "accessibility/accessibilitywatcher.h"
#include "app/userdialogs.h"
#include "device/capturefile.h"
#include "device/deviceprotocol.h"
#include "device/devicerules.h"
#include "device/frameimagefile.h"
#include "device/rawframe.h"
#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPixmap>

namespace {

const QString imageFileName = DeviceProtocol::imageFileName;
const QString logFileName = DeviceProtocol::logFileName;
enum CaptureKind { ImageCapture = 0, LogCapture = 1 };

} // namespace

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key != Qt::Key_R && key != Qt::Key_L) {
        QGraphicsView::keyPressEvent(event);
        return;
    }
    // Only the exact chord counts; R or L with anything else is swallowed without effect.
    if (event->modifiers() == Qt::ShiftModifier)
        toggleServiceButton(key);
}

void MainWindow::toggleServiceButton(int key)
{
    if (key == Qt::Key_R) {
        captureImageShown = !captureImageShown;
        captureLogShown = false;
    } else if (key == Qt::Key_L) {
        captureLogShown = !captureLogShown;
        captureImageShown = false;
    } else {
        return;
    }
    captureImageButton->setVisible(captureImageShown);
    captureLogButton->setVisible(captureLogShown);
}

void MainWindow::capture_zelkor_image()
{
    startCapture(ImageCapture);
}

void MainWindow::capture_zelkor_log()
{
    startCapture(LogCapture);
}

void MainWindow::startCapture(int kind)
{
    if (!ftp)
        return;
    const QString &name = kind == ImageCapture ? imageFileName : logFileName;
    OrnButton *button = kind == ImageCapture ? captureImageButton : captureLogButton;
    const CaptureDownload::Kind wanted =
        kind == ImageCapture ? CaptureDownload::Kind::Image : CaptureDownload::Kind::Log;
    // A capture already under way is not asked for again.
    for (const auto &running : captures)
        if (running.second->kind() == wanted)
            return;

    // The capture lands beside the working copy and replaces it only once it is whole. A
    // working copy that is a symbolic link or no regular file fails the open: the fault is
    // local, so the device is not asked.
    std::unique_ptr<CaptureDownload> job =
        CaptureDownload::toFile(wanted, name, DeviceRules::logByteLimit, nullptr);
    if (!job) {
        showInformation(tr("Open error"), tr("Can't open file '%1' for writing.").arg(name));
        return;
    }
    const int id = job->start(ftp);
    captures[id] = std::move(job);
    captureKind = kind;
    setActive(button, false);
    setActive(selectFileButton, false);
}

void MainWindow::finishCapture(int commandId, bool error)
{
    // Each download is handled as the capture that queued it, even when the two overlap; its
    // file goes when this handler ends.
    const auto found = captures.find(commandId);
    if (found == captures.end())
        return;
    const std::unique_ptr<CaptureDownload> job = std::move(found->second);
    captures.erase(found);
    const int kind = job->kind() == CaptureDownload::Kind::Image ? ImageCapture : LogCapture;

    // A short frame is no frame: the last whole one stays in the working copy. Nothing is
    // offered that did not reach the disk whole.
    const CaptureDownload::Result result = job->finish(error);
    if (result == CaptureDownload::Result::IncompleteFrame) {
        setActive(captureImageButton, true);
        setActive(selectFileButton, true);
        showInformation(tr("Notification"), job->problemText(result));
        return;
    }
    error = result != CaptureDownload::Result::Whole;

    if (error) {
        FtpClient *client = ftp;
        showInformation(tr("Notification"), tr("Capture Request Failed"));
        if (ftp != client)
            return;
        setActive(captureImageButton, true);
        setActive(captureLogButton, true);
        return;
    }

    if (kind == ImageCapture) {
        setActive(captureImageButton, true);
        setActive(selectFileButton, true);
        loadCapturedImage();
    } else {
        setActive(captureLogButton, true);
        setActive(selectFileButton, true);
        saveLogButton->setVisible(true);
    }
}

void MainWindow::loadCapturedImage()
{
    QFile frame(imageFileName);
    if (!frame.open(QIODevice::ReadOnly)) {
        showInformation(tr("Open error"), tr("Can't open file for reading."));
        return;
    }
    const QByteArray bytes = frame.read(DeviceProtocol::frameByteCount);
    frame.close();

    if (!DeviceRules::frameIsWhole(bytes.size())) {
        showInformation(tr("Notification"), DeviceRules::incompleteFrameText(bytes.size()));
        return;
    }
    const QImage image = RawFrame::toImage(bytes);
    capturedImage = image;
    previewItem->setPicture(QPixmap::fromImage(capturedImage));
    previewItem->setVisible(true);
    statusScreen->previewShown = true;
    setActive(selectFileButton, false);
    saveImageButton->setVisible(true);
}

void MainWindow::save_zelkor_image()
{
    const QString pngFilter = tr("PNG files (*.png)");
    const QString bmpFilter = tr("BMP files (*.bmp)");
    const QString jpgFilter = tr("JPG files (*.jpg)");
    QString selectedFilter;
    const QString target = dialogs->saveFileName(this, tr("Save Image"), QDir::currentPath(),
                                                 pngFilter + QLatin1String(";;") + bmpFilter +
                                                     QLatin1String(";;") + jpgFilter,
                                                 &selectedFilter);
    AccessibilityWatcher::afterDialog(this);
    if (target.isEmpty())
        return;

    // The selected filter decides the format, not the name; without one the suffix does.
    QByteArray format;
    if (selectedFilter == jpgFilter)
        format = "JPG";
    else if (selectedFilter == bmpFilter)
        format = "BMP";
    else if (selectedFilter == pngFilter)
        format = "PNG";
    else
        format = QFileInfo(target).suffix().toLatin1();

    // The user chose the path in a dialog: a link there is followed. The file is written whole
    // or not at all, so a failed save never damages a file the user already had. The frame is
    // in memory, so the working copy itself may be the target.
    const bool saved =
        FrameImageFile::save(capturedImage, target, format, FrameImageFile::Links::Follow);
    if (!saved) {
        showInformation(tr("Save error"), tr("Can't save the image as '%1'.").arg(target));
        return;
    }

    previewItem->setVisible(false);
    statusScreen->previewShown = false;
    setActive(selectFileButton, true);
    saveImageButton->setVisible(false);
    announceSaved(target);
}

void MainWindow::save_zelkor_log()
{
    const QString target =
        dialogs->saveFileName(this, tr("Save Log"), QDir::currentPath(), QString(), nullptr);
    AccessibilityWatcher::afterDialog(this);
    if (target.isEmpty())
        return;

    // A file already at the chosen place is never replaced, even once the dialog has asked:
    // it may be an earlier log nobody can fetch again. Save Log stays offered for another name.
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() || targetInfo.isSymLink()) {
        showInformation(tr("Save error"),
                        tr("'%1' already exists and was left as it was.").arg(target));
        return;
    }

    // The working copy is the capture, complete on disk since its download ended; it is
    // looked at before opening, since anything may have replaced it meanwhile.
    QFile source(logFileName);
    const QFileInfo sourceInfo(logFileName);
    bool saved = sourceInfo.isFile() && !sourceInfo.isSymLink() && source.open(QIODevice::ReadOnly);
    // Created only if nothing is there yet, so a file that appeared since the look above is
    // not replaced either. Every write, the flush and the close are checked; a copy that fails
    // half-way is removed again.
    QFile out(target);
    const bool created = saved && out.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    saved = created;
    while (saved && !source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        saved = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
    saved = saved && out.flush() && out.error() == QFileDevice::NoError;
    if (created) {
        out.close();
        saved = saved && out.error() == QFileDevice::NoError;
        if (!saved)
            out.remove();
    }
    if (!saved) {
        showInformation(tr("Save error"), tr("Can't save the log as '%1'.").arg(target));
        return;
    }

    setActive(selectFileButton, true);
    saveLogButton->setVisible(false);
    announceSaved(target);
}

void MainWindow::announceSaved(const QString &target)
{
    AccessibilityWatcher::announceFor(this, tr("Saved as %1").arg(QFileInfo(target).fileName()));
}
