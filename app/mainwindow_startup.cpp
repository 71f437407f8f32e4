/*
 * Brings the main window from construction to running services. initialize() calls the other steps
 * in turn and gives up with false only when the module is unknown or unsupported, or when no
 * config block can be had. The config block is the pivot: it is read from flash or typed in,
 * written back if flagged, then copied into the name, version, serial and product fields that the
 * labels, the USB gadget and the image catalogue use. Other failures are shown in a box, logged or
 * reflected in a disabled action, and the start-up goes on.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configblock.h"
#include "configblockdialog.h"
#include "imagemapkeys.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "systemtools.h"
#include "twoiconsdelegate.h"
#include "usbgadget.h"
#include "util.h"

#include <QDebug>
#include <QMessageBox>

namespace {

// Where the module's RAM system keeps the installer's log; the boxes of
// failures that only the log explains name it.
const QString kLogFile = WorkPath::Volatile + QLatin1Char('/') + WorkPath::LogFileName;

} // namespace

// Called by setUpUsbGadget(). As a replaceable static function, it lets another gadget be
// supplied, provided that is done before initialize() runs.
std::function<UsbGadget *()> MainWindow::m_usbGadgetFactory = [] { return new UsbGadget(); };

// The start-up in its order: each step may rely on those before it. The
// services start last, the media poller at the very end, once every
// connection exists. Every box of the start-up has no parent: the window is
// not shown yet.
bool MainWindow::initialize()
{
    setUpUsbGadget();
    if (!detectModule())
        return false;
    // False here means that the user left the entry dialog without giving a block. From this point
    // on configBlock is not null, which takeIdentity() relies on.
    if (!takeConfigBlock())
        return false;
    writeFlaggedConfigBlock();
    updateTitle();
    // Must precede the steps below that read the copied fields: the labels, both USB actions and
    // the catalogue, which is built with pid8.
    takeIdentity();
    updateModuleInfo();
    setUpListView();
    loadSourceIcons();
    // Must come before connectCatalogueSignals() and connectNetworkSignals(), which both connect
    // to mediaPoller.
    createMediaPoller();
    ui->list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The shift divides by 1048576: a size of 536870912 gives 512.
    flashSizeMb = int(moduleInfo->getStorageSize() >> 20);
    setUpMassStorageAction();
    setUpRndisAction();
    setUpFeeds();
    createCatalogue();
    connectCatalogueSignals();
    connectNetworkSignals();
    connectFeedSignals();
    connectHttpApiSignals();
    startZeroconf();
    startHttpApi();
    mediaPoller->start();
    return true;
}

// Sets moduleInfo, which the later steps dereference without a test. Both refusals therefore end
// the start-up, after a box that tells the user why.
bool MainWindow::detectModule()
{
    moduleInfo = ModuleInformation::detectModule(this);
    if (!moduleInfo) {
        QMessageBox::critical(nullptr, tr("Module Detection failed"),
                              tr("Failed to detect the basic module type. Cannot continue."), QMessageBox::Close);
        return false;
    }
    if (!moduleInfo->supported()) {
        QMessageBox::critical(nullptr, tr("Unsupported Module Type"),
                              tr("This module is an early sample which is not supported by the Kelvane Flashcraft "
                                 "due to chip issues."),
                              QMessageBox::Close);
        return false;
    }
    return true;
}

// Leaves a block in configBlock, or returns false. A block read from the flash is used at once;
// otherwise the user has to type one in.
bool MainWindow::takeConfigBlock()
{
    configBlock = moduleInfo->readConfigBlock();
    // Done before the result of the read is tested, so it happens whether or not a block was
    // found.
    moduleInfo->unlockEmmcBootPartitions();
    if (configBlock)
        return true;

    // Only raw NAND gets this repair, and only when no block could be read. If it fails the user
    // is told, but the entry dialog still follows; if it succeeds the block is not read again.
    if (moduleInfo->storageClass() == STORAGE_RAW_NAND && !restoreBootConfigBlock()) {
        QMessageBox::critical(nullptr, tr("Restoring Boot Configuration Block failed"),
                              tr("Restoring Boot Configuration Block failed. Please check the logfile in %1 and "
                                 "contact the Kelvane support.")
                                  .arg(kLogFile),
                              QMessageBox::Ok);
    }
    QMessageBox::critical(nullptr, tr("Reading Config Block failed"),
                          tr("Reading the Kelvane Config Block failed, the Kelvane Config Block might be erased "
                             "or corrupted. Please restore the Config Block using the information on the "
                             "Modules Sticker before continuing."),
                          QMessageBox::Ok);
    auto *dialog = new ConfigBlockDialog(moduleInfo->productIds(), this);
    const int result = dialog->exec();
    // The pointer is taken out first, because the dialog's member can no longer be read once the
    // dialog is deleted.
    ConfigBlock *entered = dialog->configBlock;
    delete dialog;
    // An accepted dialog that produced no block counts as a refusal too.
    if (result != QDialog::Accepted || !entered)
        return false;
    configBlock = entered;
    return true;
}

// A failed write does not stop the start-up: the block in memory serves for the rest of the
// session.
void MainWindow::writeFlaggedConfigBlock()
{
    // A typed-in block, or one found at the old location.
    if (!moduleInfo->writeConfigBlock(configBlock))
        reportConfigBlockNotWritten(nullptr);
}

// The start-up passes no parent; a caller with a visible window can pass it, so that the box
// belongs to that window.
void MainWindow::reportConfigBlockNotWritten(QWidget *parent)
{
    // The block stays flagged, so the next installation writes it.
    QMessageBox::critical(parent, tr("Writing Config Block failed"),
                          tr("Writing the Kelvane Config Block to the flash failed. The Config Block is kept and "
                             "written again with the next installation. Please check the logfile in %1 and "
                             "contact the Kelvane support.")
                              .arg(kLogFile),
                          QMessageBox::Close);
}

void MainWindow::takeIdentity()
{
    productName = configBlock->getProductName();
    productVersion = configBlock->getProductVersion();
    serialNumber = configBlock->getSerialNumber();
    productId = configBlock->getProductId();
    productNumber = configBlock->getProductNumber();
    // The serial number is appended to the present host name: "module" and "01234567" give
    // "module-01234567".
    setHostName(QStringLiteral("%1-%2").arg(readHostname(), serialNumber));
    pid8 = configBlock->getFullProductNumber();
}

void MainWindow::createMediaPoller()
{
    // Not started yet: initialize() starts it last.
    mediaPoller = new MediaPollThread(moduleInfo, this);
}

// The types have to be registered before the first queued signal carries them, since Qt copies
// queued arguments by their registered type and otherwise drops the call.
void MainWindow::createCatalogue()
{
    // The poller's lists of images reach the catalogue queued.
    registerImageListMetaTypes();
    imageList = new ImageList(pid8);
}

void MainWindow::setUpUsbGadget()
{
    // The results are the gadget's to log: RNDIS comes up before the module
    // is known, also on a module that is then refused.
    usbGadget = m_usbGadgetFactory();
    // Both results are ignored here. setUpRndisAction() calls initRndis() again once the identity
    // is known, and there the result decides.
    usbGadget->initRndis();
    usbGadget->enableRndis(true);
}

// Mass storage is offered for eMMC only. On other storage the action leaves the tool bar
// altogether and the gadget is given no storage device.
void MainWindow::setUpMassStorageAction()
{
    if (moduleInfo->storageClass() != STORAGE_EMMC) {
        ui->mainToolBar->removeAction(ui->actionUsbMassStorage);
        return;
    }
    usbGadget->setStorageDevice(moduleInfo->storageDevice());
    // The attributes are set only after the initialisation succeeded. If either fails, the action
    // stays visible but disabled.
    const bool ready = usbGadget->initMassStorage()
        && usbGadget->setMassStorageAttrs(serialNumber, productName, productId);
    ui->actionUsbMassStorage->setEnabled(ready);
}

void MainWindow::setUpRndisAction()
{
    if (usbGadget->initRndis() && usbGadget->setRndisAttrs(serialNumber, productName, productId)) {
        ui->actionUsbRndis->setEnabled(true);
        // Triggers the action as a click would, so its slot runs during the start-up without the
        // user pressing anything.
        ui->actionUsbRndis->activate(QAction::Trigger);
    } else {
        ui->actionUsbRndis->setEnabled(false);
    }
}

// Both ends must exist by now, as Qt refuses a connection to a null object with no more than a
// warning. Images flow from the poller into the list, and the list in turn tells the window about
// changes and about an image to install.
void MainWindow::connectCatalogueSignals()
{
    connect(mediaPoller, &MediaPollThread::removedBlockdev, imageList, &ImageList::removeImagesByBlockdev);
    connect(mediaPoller, &MediaPollThread::newImagesToAdd, imageList, &ImageList::addImages);
    connect(mediaPoller, &MediaPollThread::errorMounting, this, &MainWindow::errorMounting);
    connect(imageList, &ImageList::imageListUpdated, this, &MainWindow::imageListUpdated);
    connect(imageList, &ImageList::installImage, this, &MainWindow::installImage);
}

void MainWindow::updateTitle()
{
    const QString title = versionString();
    setWindowTitle(title);
    ui->version->setText(title);
}

// Shows what takeIdentity() copied, so a block typed in by the user appears here just like one
// read from the flash.
void MainWindow::updateModuleInfo()
{
    ui->moduleType->setText(productName);
    ui->moduleType->setWordWrap(true);
    ui->moduleVersion->setText(productVersion);
    ui->moduleSerial->setText(serialNumber);
}

// Returns whether kobs-ng ran successfully. Its output is logged here only in that case; the
// caller reports a failure.
bool MainWindow::restoreBootConfigBlock()
{
    QByteArray output;
    const bool ok = systemtools::runCommand(
        QStringLiteral("kobs-ng"), {QStringLiteral("init"), QStringLiteral("-v"), QStringLiteral("-w"), QStringLiteral("/dev/null")},
        output, QByteArray(), ToolTimeout::Short, QStringLiteral("/"));
    if (ok) {
        qDebug() << "Kobs-ng output:";
        qDebug().noquote() << QString::fromUtf8(output);
    }
    return ok;
}

// Nothing is returned, so a failure to set the name is not noticed by takeIdentity() and the
// start-up continues.
void MainWindow::setHostName(const QString &name)
{
    QByteArray output;
    if (systemtools::runCommand(QStringLiteral("/usr/bin/avahi-set-host-name"), {name}, output, QByteArray(),
                                ToolTimeout::Short, QStringLiteral("/"))) {
        qDebug() << "avahi-set-host-name:";
        qDebug().noquote() << QString::fromUtf8(output);
    }
}
