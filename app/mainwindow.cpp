/*
 * Builds the drawn window and takes it down again. The constructor makes the scene, then
 * baseScreen, and the three setup methods hang the buttons, status panel and progress bar below
 * that item, so it must exist before they run. Button presses arrive through signal connections to
 * the window's slots. Those slots change the controls through setActive and speak to the user
 * through showInformation. The destructor undoes all this in a strict order: client, transfers,
 * focus chain, items, scene.
 */
#include "mainwindow.h"

#include "accessibility/accessibilitywatcher.h"
#include "accessibility/accessiblefactory.h"
#include "app/userdialogs.h"
#include "device/capturefile.h"
#include "items/buttonfocuschain.h"
#include "items/enigmaticfont.h"
#include "items/ornbasescreen.h"
#include "items/ornbutton.h"
#include "items/ornpreview.h"
#include "items/ornprogressbar.h"
#include "items/ornstatusscreen.h"
#include "net/ftpclient.h"

#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QIcon>
#include <QPixmap>

namespace {

const int softwareVersion = 33;

} // namespace

// The cast picks the QGraphicsView constructor that takes a parent widget; a bare nullptr would
// fit the one taking a scene just as well and not compile.
MainWindow::MainWindow(int width, int height, const DeviceEndpoint &device)
    : QGraphicsView(static_cast<QWidget *>(nullptr)), sceneWidth(width), sceneHeight(height),
      device(device), dialogs(std::make_unique<UserDialogs>())
{
    installAccessibleFactory();
    setWindowIcon(QIcon(QPixmap(QStringLiteral(":/images/orn.ico"))));
    setWindowTitle(tr("Zelkor Upgrade Utility"));
    setBackgroundBrush(QBrush(Qt::black, Qt::SolidPattern));
    setFixedSize(width, height);
    // The view's frame can leave the viewport slightly smaller than the scene, and scroll bars
    // shown on demand would take still more room. They stay off, and resizeEvent scales the scene
    // to fit instead.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A button's caption changes without asking for a repaint; redrawing the whole viewport on
    // any update makes it show with the text change that goes with it. Changes of a button's
    // activity ask for their own repaint (setActive).
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    scene = new QGraphicsScene(0, 0, width, height, this);
    setScene(scene);

    baseScreen = new OrnBaseScreen(QRectF(0, 0, width, height), scene);
    baseScreen->setZValue(0);

    setupButtons();
    setupStatusArea();
    setupProgressArea();

    auto *versionLabel =
        new QGraphicsTextItem(tr("Software Version : %1").arg(softwareVersion), baseScreen);
    const QRectF b = baseScreen->rect();
    // For a 620 by 400 base rectangle this is (30, 360), in the bottom left corner below the
    // button column.
    versionLabel->setPos(b.x() + 30, b.y() + b.height() - 40);
    versionLabel->setFont(enigmaticFont(11));
    versionLabel->setDefaultTextColor(Qt::darkGray);
    // Named for assistive technology, which reads the label beside the rest.
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
}

MainWindow::~MainWindow()
{
    // The client goes first, before any item it could report to and before the files its
    // transfers read and write; an unfinished capture then leaves its working copy as it was.
    if (ftp) {
        // Cuts the signal connections first, so nothing the client emits while it is being
        // destroyed can run a slot of this half-dismantled window.
        ftp->disconnect(this);
        delete ftp;
        ftp = nullptr;
    }
    forgetCommands();

    // The chain points at the buttons: it goes before them.
    delete focusChain;
    focusChain = nullptr;
    // Children go before their parents: deleting a graphics item deletes its children too, so
    // taking statusScreen or baseScreen first would leave these pointers dangling and delete the
    // items twice. The version label and the progress caption have no member and go with
    // baseScreen.
    delete connectButton;
    delete selectFileButton;
    delete startUpgradeButton;
    delete cancelUpgradeButton;
    delete captureImageButton;
    delete saveImageButton;
    delete captureLogButton;
    delete saveLogButton;
    delete progressBar;
    delete selectedFileText;
    delete statusText;
    delete previewItem;
    delete statusScreen;
    delete baseScreen;
    // Last, because a scene deletes the items it still holds.
    delete scene;
}

// Takes ownership and destroys the previous object at once. The replacement must not be null,
// since the dialogs are called without a check.
void MainWindow::setDialogs(std::unique_ptr<UserDialogs> replacement)
{
    dialogs = std::move(replacement);
}

void MainWindow::setupButtons()
{
    // Integer division: a height of 400 gives 33, so the rows start at 33, 95, 157, 219 and 281. A
    // step of 62 leaves 12 between buttons 50 high.
    const int firstRow = sceneHeight / 12;
    // Pointers to the member and to the slot let one loop create, store and connect each button; a
    // new button needs a row here, a place in the focus chain and a delete in the destructor.
    struct Row
    {
        OrnButton *MainWindow::*member;
        const char *caption;
        int row;
        void (MainWindow::*slot)();
    };
    const Row rows[] = {
        {&MainWindow::connectButton, "Connect", 0, &MainWindow::connect_disconnect},
        {&MainWindow::selectFileButton, "Select File", 1, &MainWindow::selectFile},
        {&MainWindow::startUpgradeButton, "Start Upgrade", 2, &MainWindow::startUpgrade},
        {&MainWindow::cancelUpgradeButton, "Cancel Upgrade", 3, &MainWindow::stopUpgrade},
        {&MainWindow::captureImageButton, "Capture Image", 4, &MainWindow::capture_zelkor_image},
        {&MainWindow::saveImageButton, "Save Image", 4, &MainWindow::save_zelkor_image},
        {&MainWindow::captureLogButton, "Capture Log", 4, &MainWindow::capture_zelkor_log},
        {&MainWindow::saveLogButton, "Save Log", 4, &MainWindow::save_zelkor_log},
    };
    for (const Row &row : rows) {
        auto *button = new OrnButton(row.caption, QRectF(20, firstRow + 62 * row.row, 180, 50));
        this->*row.member = button;
        button->setZValue(1);
        button->setParentItem(baseScreen);
        connect(button, &OrnButton::clicked, this, row.slot);
    }

    // Connect is left out because the other actions depend on it, and the save buttons because
    // showing and hiding alone controls them. The buttons are set directly, as the focus chain
    // does not exist yet.
    for (OrnButton *button : {selectFileButton, startUpgradeButton, cancelUpgradeButton,
                              captureImageButton, captureLogButton})
        button->setActive(false);
    // The service buttons share the last place of the column; the later one lies on top.
    for (OrnButton *service :
         {captureImageButton, saveImageButton, captureLogButton, saveLogButton})
        service->setVisible(false);

    // Reading order: the column, then the service buttons, the later of one place last.
    focusChain = new ButtonFocusChain(this, {connectButton, selectFileButton, startUpgradeButton,
                                             cancelUpgradeButton, captureImageButton,
                                             saveImageButton, captureLogButton, saveLogButton});
    focusChain->setRepeatRefused(
        [this](const OrnButton *button) { return pressStartsDeviceAction(button); });
}

void MainWindow::setupStatusArea()
{
    // At a width of 620 this is 206 + 60 = 266, clear of the buttons, which end at 200; the panel
    // then reaches to 586.
    const int panelX = sceneWidth / 3 + 60;
    const int panelY = sceneHeight / 12;
    statusScreen = new OrnStatusScreen(QRectF(panelX, panelY, 320, 240), nullptr);
    statusScreen->setZValue(4);
    statusScreen->setParentItem(baseScreen);
    const QRectF s = statusScreen->rect();

    statusText =
        new QGraphicsTextItem(tr("Press Connect Button\nTo Connect With Zelkor\n"), statusScreen);
    statusText->setZValue(5);
    // The panel's place lies in its rectangle rather than in a setPos call, so its children are
    // offset from the rectangle's corner.
    statusText->setPos(s.x() + 30, s.y() + 40);
    statusText->setTextWidth(280);
    statusText->setFont(enigmaticFont(14));
    statusText->setDefaultTextColor(Qt::lightGray);

    selectedFileText = new QGraphicsTextItem(tr("Selected File : - - -"), statusScreen);
    selectedFileText->setZValue(5);
    selectedFileText->setPos(s.x() + 30, s.y() + s.height() - 60);
    selectedFileText->setTextWidth(280);
    selectedFileText->setFont(enigmaticFont(11, true));
    selectedFileText->setDefaultTextColor(Qt::gray);

    previewItem = new OrnPreview(statusScreen);
    previewItem->setPos(s.x(), s.y());
    // Above both texts, which have 5, so a captured picture is drawn over them.
    previewItem->setZValue(10);
}

void MainWindow::setupProgressArea()
{
    // Same left edge and width as the status panel, so the two line up. At a height of 400 the
    // caption sits at 320 and the bar spans 350 to 370.
    const int panelX = sceneWidth / 3 + 60;
    const int captionY = (4 * sceneHeight) / 5;

    auto *caption = new QGraphicsTextItem(tr("File transfer progress"));
    caption->setFont(enigmaticFont(12, true));
    caption->setPos(panelX, captionY);
    caption->setZValue(1);
    caption->setParentItem(baseScreen);
    caption->setDefaultTextColor(Qt::gray);
    // Assistive technology names the progress bar after its caption.
    caption->setObjectName(QStringLiteral("progressCaption"));

    progressBar = new OrnProgressBar(QRectF(panelX, captionY + 30, 320, 20), 0);
    progressBar->setParentItem(baseScreen);
}

// Needs the scene to exist. The constructor may still set the size earlier, because Qt holds back
// a hidden widget's resize event until the widget is shown.
void MainWindow::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    fitInView(scene->sceneRect(), Qt::IgnoreAspectRatio);
    scene->setSceneRect(0, 0, sceneWidth, sceneHeight);
}

// Client signals can be handled while the box is open, so ftp may have changed on return; a caller
// that goes on to touch the link or the buttons must compare it first, as finishCapture does.
void MainWindow::showInformation(const QString &title, const QString &text)
{
    dialogs->information(this, title, text);
    AccessibilityWatcher::afterDialog(this);
}

void MainWindow::setActive(OrnButton *button, bool active)
{
    // Callers set whole groups of buttons without looking at their state; only a real change goes
    // on to make the focus chain settle.
    if (button->isActive() == active)
        return;
    button->setActive(active);
    if (focusChain)
        focusChain->settleLater();
}
