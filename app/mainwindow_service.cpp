// The hidden service functions: the Shift+R / Shift+L keys and the capture and saving of the
// device's screen frame and log.

#include "mainwindow.h"

#include "app/userdialogs.h"
#include "device/deviceprotocol.h"
#include "device/rawframe.h"
#include "items/ornbutton.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QImageWriter>
#include <QKeyEvent>
#include <QPixmap>
#include <QSaveFile>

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
    QFile *&file = kind == ImageCapture ? imageFile : logFile;
    OrnButton *button = kind == ImageCapture ? captureImageButton : captureLogButton;

    // A file still written by an earlier client's transfer goes with that client.
    if (file && file->parent() == this)
        delete file;
    file = new QFile(name, this);
    if (!file->open(QIODevice::WriteOnly)) {
        showInformation(tr("Open error"), tr("Can't open file '%1' for writing.").arg(name));
        return;
    }
    // The client writes the file until the download ends, so it owns it meanwhile.
    file->setParent(ftp);
    ftp->setTransferMode(FtpClient::Passive);
    capturesInFlight.insert(ftp->get(name, file, FtpClient::Binary), kind);
    captureKind = kind;
    button->active = false;
    selectFileButton->active = false;
}

void MainWindow::finishCapture(int commandId, bool error)
{
    // Each download is handled as the capture that queued it, even when the two overlap.
    const int kind = capturesInFlight.take(commandId);
    QFile *file = kind == ImageCapture ? imageFile : logFile;
    if (file && file->parent() == ftp)
        file->setParent(this);

    if (error) {
        FtpClient *client = ftp;
        showInformation(tr("Notification"), tr("Capture Request Failed"));
        if (ftp != client)
            return;
        captureImageButton->active = true;
        captureLogButton->active = true;
        return;
    }

    if (kind == ImageCapture) {
        captureImageButton->active = true;
        selectFileButton->active = true;
        if (imageFile)
            imageFile->close();
        loadCapturedImage();
    } else {
        captureLogButton->active = true;
        selectFileButton->active = true;
        if (logFile)
            logFile->flush();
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
    const QByteArray bytes = frame.read(RawFrame::byteCount);
    frame.close();

    const QImage image = RawFrame::toImage(bytes);
    if (image.isNull()) {
        showInformation(tr("Notification"),
                        tr("The captured image is incomplete: %1 of %2 bytes arrived.")
                            .arg(bytes.size())
                            .arg(RawFrame::byteCount));
        return;
    }
    capturedImage = image;
    previewItem->setPixmap(QPixmap::fromImage(capturedImage));
    previewItem->setVisible(true);
    statusScreen->previewShown = true;
    selectFileButton->active = false;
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

    // Written beside the target and renamed over it, so a failed save never damages a file
    // the user already had.
    QSaveFile out(target);
    const bool saved = QImageWriter::supportedImageFormats().contains(format.toLower()) &&
                       out.open(QIODevice::WriteOnly) && capturedImage.save(&out, format, -1) &&
                       out.commit();
    if (!saved) {
        showInformation(tr("Save error"), tr("Can't save the image as '%1'.").arg(target));
        return;
    }

    previewItem->setVisible(false);
    statusScreen->previewShown = false;
    selectFileButton->active = true;
    saveImageButton->setVisible(false);
}

void MainWindow::save_zelkor_log()
{
    const QString target =
        dialogs->saveFileName(this, tr("Save Log"), QDir::currentPath(), QString(), nullptr);
    if (target.isEmpty())
        return;

    // Everything received must be on disk before it is copied.
    if (logFile)
        logFile->close();

    // A confirmed overwrite replaces the old file; writing beside it and renaming keeps that
    // file whole if the copy fails.
    QFile source(logFileName);
    QSaveFile out(target);
    bool saved = source.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly);
    while (saved && !source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        saved = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
    saved = saved && out.commit();
    if (!saved) {
        showInformation(tr("Save error"), tr("Can't save the log as '%1'.").arg(target));
        return;
    }

    selectFileButton->active = true;
    saveLogButton->setVisible(false);
}
