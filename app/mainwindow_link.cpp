// The device link and the firmware upgrade: connecting, logging in, the status texts, the one
// handler of finished client commands, and the PCFWUPGD / upload / FWSTATUS dialogue.

#include "mainwindow.h"

#include "accessibility/accessibilitywatcher.h"
#include "app/userdialogs.h"
#include "device/capturefile.h"
#include "device/deviceprotocol.h"
#include "device/firmwareimage.h"
#include "device/firmwareproblem.h"
#include "device/firmwareupload.h"
#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QFile>
#include <QGraphicsTextItem>

#include <algorithm>

namespace {

// The firmware file opened for sending, or nothing. An empty file is a valid image: the device
// judges it like any other. Whatever is refused (missing, unreadable, a FIFO, a device node, a
// directory) gets the one reading-error text.
std::unique_ptr<QFile> openFirmware(const QString &path, FirmwareImage::Problem *why)
{
    return FirmwareImage::open(path, why, nullptr, FirmwareImage::Emptiness::Accept);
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
    tellUpgrades([commandId](UpgradeDialogue &upgrade) { upgrade.commandEnded(commandId); });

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
    AccessibilityWatcher::afterDialog(this);
    if (chosen.isEmpty())
        return;

    const QString chosenName = DeviceRules::remoteName(chosen);
    if (!chosenName.isEmpty() && !DeviceRules::remoteNameAllowed(chosenName)) {
        showInformation(tr("File error"),
                        tr("The file name '%1' holds a line break, which the device cannot "
                           "take. Rename the file and choose it again.")
                            .arg(chosenName.simplified()));
        return;
    }

    // Anything but a readable regular file is refused and changes nothing: an earlier choice
    // stays in force, so Start Upgrade never sends a file that was refused.
    FirmwareImage::Problem why = FirmwareImage::Problem::None;
    if (!openFirmware(chosen, &why)) {
        showInformation(tr("File error"),
                        FirmwareProblem::text(why, FirmwareProblem::Voice::Window, chosenName));
        return;
    }
    filePath = chosen;
    fileName = chosenName;
    setSelectedFileHtml(tr("Selected File : ") + fileName.toHtmlEscaped());
    setActive(startUpgradeButton, true);
}

void MainWindow::startUpgrade()
{
    // One press, one request: a second press before the device has answered (a double click,
    // Return pressed twice) would send the image twice.
    const bool requestOwed =
        std::any_of(upgrades.begin(), upgrades.end(),
                    [](const std::unique_ptr<UpgradeDialogue> &u) { return u->requestOwed(); });
    if (requestOwed)
        return;
    if (ftp) {
        upgrades.push_back(std::make_unique<UpgradeDialogue>());
        upgrades.back()->start();
        driveUpgrades();
    }
    setActive(selectFileButton, false);
    setActive(captureImageButton, false);
    setActive(captureLogButton, false);
}

void MainWindow::tellUpgrades(const std::function<void(UpgradeDialogue &)> &event)
{
    for (const std::unique_ptr<UpgradeDialogue> &upgrade : upgrades)
        event(*upgrade);
    driveUpgrades();
}

void MainWindow::driveUpgrades()
{
    // A box is modal, but client signals still arrive while it is open: the list is looked up
    // afresh after every action.
    for (;;) {
        const auto due =
            std::find_if(upgrades.begin(), upgrades.end(),
                         [](const std::unique_ptr<UpgradeDialogue> &u) { return u->hasAction(); });
        if (due == upgrades.end() || !ftp)
            return;
        UpgradeDialogue &upgrade = **due;
        switch (upgrade.takeAction()) {
        case UpgradeDialogue::Action::None:
            break;
        case UpgradeDialogue::Action::SendRequest:
            upgrade.asked(DeviceRules::Asked::Upgrade,
                          ftp->rawCommand(DeviceRules::command(DeviceRules::Asked::Upgrade)));
            break;
        case UpgradeDialogue::Action::StartUpload:
            upgrade.uploadStarted(startUpload());
            break;
        case UpgradeDialogue::Action::SendStatus:
            setActive(cancelUpgradeButton, false);
            setStatusHtml(tr("Please Do Not Unplug\nUpgrade is in Progress on Zelkor"));
            upgrade.asked(DeviceRules::Asked::Status,
                          ftp->rawCommand(DeviceRules::command(DeviceRules::Asked::Status)));
            break;
        case UpgradeDialogue::Action::Finish: {
            const std::unique_ptr<UpgradeDialogue> finished = std::move(*due);
            upgrades.erase(due);
            finishUpgrade(*finished);
            break;
        }
        }
    }
}

void MainWindow::finishUpgrade(const UpgradeDialogue &upgrade)
{
    switch (upgrade.outcome()) {
    case UpgradeDialogue::Outcome::Installed:
        showInformation(tr("Notification"), tr("Firmware Upgrade Successfully Done"));
        break;
    case UpgradeDialogue::Outcome::Rejected:
        showInformation(tr("Notification"), tr("Firmware Upgrade Unsuccessful"));
        break;
    case UpgradeDialogue::Outcome::UploadNotStarted:
        // The window names no cause: any problem reads the same.
        showInformation(tr("File Error"),
                        FirmwareProblem::text(FirmwareImage::Problem::Unreadable,
                                              FirmwareProblem::Voice::Window, fileName));
        break;
    case UpgradeDialogue::Outcome::TransferFailed:
    case UpgradeDialogue::Outcome::UploadNotWhole:
        showInformation(tr("Data Send Error"), tr("Data Send Request not successful"));
        break;
    case UpgradeDialogue::Outcome::Refused:
        // The window shows nothing for a refused PCFWUPGD: Start Upgrade stays offered and the
        // user may ask again on the same link.
    case UpgradeDialogue::Outcome::UnexpectedReply:
    case UpgradeDialogue::Outcome::LinkLost:
        // No verdict, and nothing is sent again; the user ends the wait.
    case UpgradeDialogue::Outcome::Undecided:
        break;
    }
}

void MainWindow::ftpRawCommandReply(int replyCode, const QString &detail)
{
    if (!ftp)
        return;
    // A code means what it means only as the answer to the command it answers: a 200 to
    // FWSTATUS must not send the firmware again, a 214 to PCFWUPGD is no verdict.
    const int id = ftp->currentId();
    tellUpgrades([&](UpgradeDialogue &upgrade) { upgrade.reply(id, replyCode, detail); });
}

int MainWindow::startUpload()
{
    // The file may have changed since it was chosen: look again before opening it.
    FirmwareImage::Problem why = FirmwareImage::Problem::None;
    std::unique_ptr<QFile> file = openFirmware(filePath, &why);
    if (!file)
        return 0;
    // No plan but the image as measured now: only every byte of it going out counts.
    auto upload = std::make_unique<FirmwareUpload>(std::move(file), fileName);
    const int id = upload->start(ftp);
    if (id == 0)
        return 0;
    uploads[id] = std::move(upload);
    setActive(cancelUpgradeButton, true);
    setActive(startUpgradeButton, false);
    return id;
}

void MainWindow::finishUpload(int commandId, bool error)
{
    // The file this upload read goes now; an upload queued behind it keeps its own.
    const auto found = uploads.find(commandId);
    if (found == uploads.end())
        return;
    const std::unique_ptr<FirmwareUpload> upload = std::move(found->second);
    uploads.erase(found);

    // An upload counts only when every byte of the image as measured went out, whatever the
    // client and the device made of it.
    UpgradeDialogue::UploadEnd end = UpgradeDialogue::UploadEnd::Whole;
    if (error)
        end = UpgradeDialogue::UploadEnd::BrokenOff;
    else if (upload->check() != DeviceRules::Upload::Whole)
        end = UpgradeDialogue::UploadEnd::NotWhole;
    tellUpgrades([&](UpgradeDialogue &upgrade) { upgrade.uploadEnded(commandId, end); });
}

void MainWindow::forgetCommands()
{
    uploads.clear();
    captures.clear();
    upgrades.clear();
}

bool MainWindow::pressStartsDeviceAction(const OrnButton *button) const
{
    return (button == connectButton && !ftp) || button == startUpgradeButton ||
           button == captureImageButton || button == captureLogButton;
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
