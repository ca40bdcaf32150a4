// The device link and the firmware upgrade: connecting, logging in, the status texts, the one
// handler of finished client commands, and the PCFWUPGD / upload / FWSTATUS dialogue.

#include "mainwindow.h"

#include "app/userdialogs.h"
#include "device/capturefile.h"
#include "device/deviceprotocol.h"
#include "device/firmwareimage.h"
#include "items/ornbutton.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsTextItem>

#include <algorithm>

namespace {

enum RawCommandKind { UpgradeRequest, StatusRequest };

// The firmware file opened for sending, or nothing. An empty file is a valid image: the device
// judges it like any other. Whatever is refused (missing, unreadable, a FIFO, a device node, a
// directory) gets the one reading-error text.
std::unique_ptr<QFile> openFirmware(const QString &path)
{
    FirmwareImage::Problem why = FirmwareImage::Problem::None;
    return FirmwareImage::open(path, &why, nullptr, FirmwareImage::Emptiness::Accept);
}

} // namespace

void MainWindow::connect_disconnect()
{
    setSelectedFileHtml(tr("Selected File : - - -"));

    if (!ftp) {
        setCursor(Qt::WaitCursor);
        ftp = new FtpClient(this);
        // Past the login the window waits for the device as long as the link lives: the user
        // ends a wait with Cancel Upgrade or Disconnect, and keepalive notices a dead link.
        ftp->setCommandTimeout(0);
        connect(ftp, &FtpClient::stateChanged, this, &MainWindow::ftpstateChanged);
        connect(ftp, &FtpClient::commandFinished, this, &MainWindow::ftpCommandFinished);
        connect(ftp, &FtpClient::dataTransferProgress, this,
                &MainWindow::updateDataTransferProgress);
        connect(ftp, &FtpClient::rawCommandReply, this, &MainWindow::ftpRawCommandReply);
        ftp->connectToHost(device.host, device.port);
        setActive(connectButton, false);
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
    // The aborted transfers are over: their files go now, and a capture cut short leaves its
    // working copy as it was.
    forgetCommands();

    for (OrnButton *button : {startUpgradeButton, captureImageButton, captureLogButton,
                              cancelUpgradeButton, selectFileButton})
        setActive(button, false);
    connectButton->setText(QStringLiteral("Connect"));
    setActive(connectButton, true);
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
        for (OrnButton *button :
             {selectFileButton, connectButton, captureImageButton, captureLogButton})
            setActive(button, true);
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
    // A raw command's replies have all arrived by now.
    rawCommands.erase(commandId);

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
    if (FtpClient::holdsLineBreak(chosenName)) {
        showInformation(tr("File error"),
                        tr("The file name '%1' holds a line break, which the device cannot "
                           "take. Rename the file and choose it again.")
                            .arg(chosenName.simplified()));
        return;
    }

    // Anything but a readable regular file is refused and changes nothing: an earlier choice
    // stays in force, so Start Upgrade never sends a file that was refused.
    if (!openFirmware(chosen)) {
        showInformation(tr("File error"), tr("Can't open file '%1' for reading.").arg(chosenName));
        return;
    }
    filePath = chosen;
    fileName = chosenName;
    setSelectedFileHtml(tr("Selected File : ") + fileName.toHtmlEscaped());
    setActive(startUpgradeButton, true);
}

void MainWindow::startUpgrade()
{
    if (ftp)
        sendRawCommand(UpgradeRequest);
    setActive(selectFileButton, false);
    setActive(captureImageButton, false);
    setActive(captureLogButton, false);
}

void MainWindow::sendRawCommand(int kind)
{
    const int id = ftp->rawCommand(kind == UpgradeRequest ? DeviceProtocol::upgradeCommand
                                                          : DeviceProtocol::statusCommand);
    rawCommands[id] = kind;
}

void MainWindow::ftpRawCommandReply(int replyCode, const QString &)
{
    if (!ftp)
        return;
    // A code means what it means only as the answer to the command it answers: a 200 to
    // FWSTATUS must not send the firmware again, a 214 to PCFWUPGD is no verdict.
    const auto asked = rawCommands.find(ftp->currentId());
    if (asked == rawCommands.end())
        return;
    if (asked->second == UpgradeRequest) {
        if (replyCode == DeviceProtocol::UpgradeAccepted)
            startUpload();
        return;
    }
    switch (replyCode) {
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
    // The file may have changed since it was chosen: look again before opening it.
    std::unique_ptr<QFile> file = openFirmware(filePath);
    if (!file) {
        showInformation(tr("File Error"), tr("Can't open file '%1' for reading.").arg(fileName));
        return;
    }
    ftp->setTransferMode(FtpClient::Passive);
    const int id = ftp->put(file.get(), fileName, FtpClient::Binary);
    uploads[id] = std::move(file);
    setActive(cancelUpgradeButton, true);
    setActive(startUpgradeButton, false);
}

void MainWindow::finishUpload(int commandId, bool error)
{
    // The file this upload read goes now; an upload queued behind it keeps its own.
    uploads.erase(commandId);

    if (error) {
        showInformation(tr("Data Send Error"), tr("Data Send Request not successful"));
        return;
    }
    setActive(cancelUpgradeButton, false);
    setStatusHtml(tr("Please Do Not Unplug\nUpgrade is in Progress on Zelkor"));
    sendRawCommand(StatusRequest);
}

void MainWindow::forgetCommands()
{
    uploads.clear();
    captures.clear();
    rawCommands.clear();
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

void MainWindow::setStatusHtml(const QString &text)
{
    statusText->setHtml(text);
}

void MainWindow::setSelectedFileHtml(const QString &text)
{
    selectedFileText->setHtml(text);
}
