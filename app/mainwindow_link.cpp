// The device link and the firmware upgrade: connecting, logging in, the status texts, the one
// handler of finished client commands, and the PCFWUPGD / upload / FWSTATUS dialogue.

#include "mainwindow.h"

#include "app/userdialogs.h"
#include "device/deviceprotocol.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsTextItem>

#include <algorithm>

namespace {

bool holdsLineBreak(const QString &name)
{
    return name.contains(QLatin1Char('\r')) || name.contains(QLatin1Char('\n')) ||
           name.contains(QChar(0));
}

} // namespace

void MainWindow::connect_disconnect()
{
    setSelectedFileHtml(tr("Selected File : - - -"));

    if (!ftp) {
        setCursor(Qt::WaitCursor);
        ftp = new FtpClient(this);
        connect(ftp, &FtpClient::stateChanged, this, &MainWindow::ftpstateChanged);
        connect(ftp, &FtpClient::commandFinished, this, &MainWindow::ftpCommandFinished);
        connect(ftp, &FtpClient::dataTransferProgress, this,
                &MainWindow::updateDataTransferProgress);
        connect(ftp, &FtpClient::rawCommandReply, this, &MainWindow::ftpRawCommandReply);
        ftp->connectToHost(device.host, device.port);
        connectButton->active = false;
        progressBar->updateProgress(0);
        setStatusHtml(tr("Trying to Connect\nWith Zelkor ...\n"));
        return;
    }

    FtpClient *dropped = ftp;
    ftp = nullptr;
    // Whatever the dropped client still reports (the aborted upload above all) must never
    // reach the window as an outcome.
    dropped->disconnect(this);
    dropped->abort();
    dropped->deleteLater();
    replaceUploadFile(nullptr);
    uploadsInFlight.clear();
    capturesInFlight.clear();
    // A capture file still in a transfer goes with the client that writes it.
    if (imageFile && imageFile->parent() == dropped)
        imageFile = nullptr;
    if (logFile && logFile->parent() == dropped)
        logFile = nullptr;

    startUpgradeButton->active = false;
    captureImageButton->active = false;
    captureLogButton->active = false;
    cancelUpgradeButton->active = false;
    selectFileButton->active = false;
    connectButton->setText(QStringLiteral("Connect"));
    connectButton->active = true;
    previewItem->setVisible(false);
    statusScreen->previewShown = false;
    saveImageButton->setVisible(false);
    saveLogButton->setVisible(false);
    setCursor(Qt::ArrowCursor);
    setStatusHtml(tr("Press Connect Button\nTo Connect With Zelkor\n"));
}

void MainWindow::ftpstateChanged(int state)
{
    switch (state) {
    case FtpClient::Unconnected:
        setStatusHtml(tr("No Connection Established\nWith Zelkor\n "));
        break;
    case FtpClient::LoggedIn:
        setStatusHtml(tr("Connection is Established\nWith Zelkor\n"));
        selectFileButton->active = true;
        connectButton->active = true;
        captureImageButton->active = true;
        captureLogButton->active = true;
        connectButton->setText(QStringLiteral("Disconnect"));
        break;
    case FtpClient::Closing:
        setStatusHtml(tr("Disconnected With Zelkor\n"));
        break;
    default:
        break;
    }
}

void MainWindow::ftpCommandFinished(int commandId, bool error)
{
    setCursor(Qt::ArrowCursor);
    if (!ftp)
        return;

    FtpClient *client = ftp;
    switch (client->currentCommand()) {
    case FtpClient::ConnectToHost:
        if (!error) {
            client->login();
            return;
        }
        showInformation(tr("Device Connection"), tr("Unable to connect to the attached Device"));
        // The box is modal but client signals still arrive while it is open.
        if (ftp == client)
            connect_disconnect();
        return;
    case FtpClient::Login:
        if (error) {
            showInformation(tr("Connection Error"), tr("Login not successful"));
            if (ftp == client)
                connect_disconnect();
        }
        return;
    case FtpClient::Put:
        finishUpload(commandId, error);
        return;
    case FtpClient::Get:
        finishCapture(commandId, error);
        return;
    default:
        return;
    }
}

void MainWindow::selectFile()
{
    const QString chosen = dialogs->openFileName(this, QStringLiteral("Choose a file to open"));
    if (chosen.isEmpty())
        return;

    // Only '/' separates: a backslash is an ordinary character of the name.
    const QString chosenName = chosen.section(QLatin1Char('/'), -1);
    // The name travels as a command argument, where a line break would end the command.
    if (holdsLineBreak(chosenName)) {
        showInformation(tr("File error"),
                        tr("The file name '%1' holds a line break, which the device cannot "
                           "take. Rename the file and choose it again.")
                            .arg(chosenName.simplified()));
        return;
    }

    filePath = chosen;
    fileName = chosenName;
    replaceUploadFile(new QFile(filePath, this));
    if (uploadFile->open(QIODevice::ReadOnly)) {
        uploadFile->close();
        setSelectedFileHtml(tr("Selected File : ") + fileName.toHtmlEscaped());
        startUpgradeButton->active = true;
    } else {
        showInformation(tr("File error"), tr("Can't open file '%1' for reading.").arg(fileName));
        replaceUploadFile(nullptr);
    }
}

void MainWindow::startUpgrade()
{
    if (ftp)
        ftp->rawCommand(DeviceProtocol::upgradeCommand);
    selectFileButton->active = false;
    captureImageButton->active = false;
    captureLogButton->active = false;
}

void MainWindow::ftpRawCommandReply(int replyCode, const QString &)
{
    switch (replyCode) {
    case DeviceProtocol::UpgradeAccepted:
        startUpload();
        break;
    case DeviceProtocol::UpgradeUnsuccessful:
        showInformation(tr("Notification"), tr("Firmware Upgrade Unsuccessful"));
        break;
    case DeviceProtocol::UpgradeInstalled:
        showInformation(tr("Notification"), tr("Firmware Upgrade Successfully Done"));
        break;
    default:
        break;
    }
}

void MainWindow::startUpload()
{
    if (!ftp)
        return;
    // The client reads this file until its upload finishes, so the client owns it.
    replaceUploadFile(new QFile(filePath, ftp));
    if (!uploadFile->open(QIODevice::ReadOnly)) {
        showInformation(tr("File Error"), tr("Can't open file '%1' for reading.").arg(fileName));
        return;
    }
    ftp->setTransferMode(FtpClient::Passive);
    uploadsInFlight.insert(ftp->put(uploadFile, fileName, FtpClient::Binary), uploadFile);
    cancelUpgradeButton->active = true;
    startUpgradeButton->active = false;
}

void MainWindow::finishUpload(int commandId, bool error)
{
    // Close the file this upload read, not whichever file was chosen last: another upload
    // queued behind this one may still have to read its own.
    if (QFile *sent = uploadsInFlight.take(commandId))
        sent->close();

    if (error) {
        showInformation(tr("Data Send Error"), tr("Data Send Request not successful"));
        return;
    }
    cancelUpgradeButton->active = false;
    setStatusHtml(tr("Please Do Not Unplug\nUpgrade is in Progress on Zelkor"));
    ftp->rawCommand(DeviceProtocol::statusCommand);
}

void MainWindow::stopUpgrade()
{
    connect_disconnect();
}

void MainWindow::updateDataTransferProgress(qint64 readBytes, qint64 totalBytes)
{
    // An empty file, or a transfer of unknown size, has no percentage to show.
    if (totalBytes <= 0) {
        progressBar->updateProgress(0);
        return;
    }
    const qint64 percent = readBytes * 100 / totalBytes;
    progressBar->updateProgress(int(std::clamp<qint64>(percent, -1, 101)));
}

void MainWindow::replaceUploadFile(QFile *next)
{
    // Files the window still owns were never handed to a client and can go at once.
    if (uploadFile && uploadFile->parent() == this)
        delete uploadFile;
    uploadFile = next;
}

void MainWindow::setStatusHtml(const QString &text)
{
    statusText->setHtml(text);
}

void MainWindow::setSelectedFileHtml(const QString &text)
{
    selectedFileText->setHtml(text);
}
