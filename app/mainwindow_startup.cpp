#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configblock.h"
#include "configblockdialog.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "systemtools.h"
#include "twoiconsdelegate.h"
#include "usbgadget.h"
#include "util.h"

#include <QDebug>
#include <QMessageBox>

std::function<UsbGadget *()> MainWindow::m_usbGadgetFactory = [] { return new UsbGadget(); };

// Every box here has no parent: the window is not shown yet.
bool MainWindow::initialize()
{
    // 1
    setUpUsbGadget();

    // 2
    moduleInfo = ModuleInformation::detectModule(this);
    if (!moduleInfo) {
        QMessageBox::critical(nullptr, tr("Module Detection failed"),
                              tr("Failed to detect the basic module type. Cannot continue."), QMessageBox::Close);
        return false;
    }

    // 3
    if (!moduleInfo->supported()) {
        QMessageBox::critical(nullptr, tr("Unsupported Module Type"),
                              tr("This module is an early sample which is not supported by the Kelvane Flashcraft "
                                 "due to chip issues."),
                              QMessageBox::Close);
        return false;
    }

    // 4
    configBlock = moduleInfo->readConfigBlock();
    moduleInfo->unlockEmmcBootPartitions();

    // 5
    if (!configBlock) {
        if (moduleInfo->storageClass() == STORAGE_RAW_NAND && !restoreBootConfigBlock()) {
            QMessageBox::critical(nullptr, tr("Restoring Boot Configuration Block failed"),
                                  tr("Restoring Boot Configuration Block failed. Please check the logfile in "
                                     "/var/volatile/zarn.log and contact the Kelvane support."),
                                  QMessageBox::Ok);
        }
        QMessageBox::critical(nullptr, tr("Reading Config Block failed"),
                              tr("Reading the Kelvane Config Block failed, the Kelvane Config Block might be erased "
                                 "or corrupted. Please restore the Config Block using the information on the "
                                 "Modules Sticker before continuing."),
                              QMessageBox::Ok);
        auto *dialog = new ConfigBlockDialog(moduleInfo->productIds(), this);
        const int result = dialog->exec();
        ConfigBlock *entered = dialog->configBlock;
        delete dialog;
        if (result != QDialog::Accepted || !entered)
            return false;
        configBlock = entered;
    }

    // 6: a typed-in block, or one found at the old location. It stays
    // flagged when the write fails, so the next installation writes it.
    if (!moduleInfo->writeConfigBlock(configBlock)) {
        QMessageBox::critical(nullptr, tr("Writing Config Block failed"),
                              tr("Writing the Kelvane Config Block to the flash failed. The Config Block is kept "
                                 "and written again with the next installation. Please check the logfile in "
                                 "/var/volatile/zarn.log and contact the Kelvane support."),
                              QMessageBox::Close);
    }

    // 7
    updateTitle();

    // 8
    productName = configBlock->getProductName();
    productVersion = configBlock->getProductVersion();
    serialNumber = configBlock->getSerialNumber();
    productId = configBlock->getProductId();
    productNumber = configBlock->getProductNumber();

    // 9
    setHostName(QStringLiteral("%1-%2").arg(readHostname(), serialNumber));

    // 10
    pid8 = configBlock->getFullProductNumber();

    // 11
    updateModuleInfo();

    // 12, 13
    setUpListView();
    loadSourceIcons();

    // 14
    mediaPoller = new MediaPollThread(moduleInfo, this);

    // 15
    ui->list->setSelectionMode(QAbstractItemView::SingleSelection);

    // 16
    flashSizeMb = int(moduleInfo->getStorageSize() >> 20);

    // 17, 18
    setUpMassStorageAction();
    setUpRndisAction();

    // 19
    setUpFeeds();

    // 20
    qRegisterMetaType<QListVariantMap>("QListVariantMap");

    // 21
    imageList = new ImageList(pid8);

    // 22
    connectCatalogueSignals();
    connectNetworkSignals();
    connectFeedSignals();
    connectHttpApiSignals();

    // 23, 24
    startZeroconf();
    startHttpApi();

    // 25: last, so every connection exists before the poller can emit.
    mediaPoller->start();
    return true;
}

void MainWindow::setUpUsbGadget()
{
    // The results are the gadget's to log: RNDIS comes up before the module
    // is known, also on a module that is then refused.
    usbGadget = m_usbGadgetFactory();
    usbGadget->initRndis();
    usbGadget->enableRndis(true);
}

void MainWindow::setUpMassStorageAction()
{
    if (moduleInfo->storageClass() != STORAGE_EMMC) {
        ui->mainToolBar->removeAction(ui->actionUsbMassStorage);
        return;
    }
    usbGadget->setStorageDevice(moduleInfo->storageDevice());
    const bool ready = usbGadget->initMassStorage()
        && usbGadget->setMassStorageAttrs(serialNumber, productName, productId);
    ui->actionUsbMassStorage->setEnabled(ready);
}

void MainWindow::setUpRndisAction()
{
    if (usbGadget->initRndis() && usbGadget->setRndisAttrs(serialNumber, productName, productId)) {
        ui->actionUsbRndis->setEnabled(true);
        ui->actionUsbRndis->activate(QAction::Trigger);
    } else {
        ui->actionUsbRndis->setEnabled(false);
    }
}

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

void MainWindow::updateModuleInfo()
{
    ui->moduleType->setText(productName);
    ui->moduleType->setWordWrap(true);
    ui->moduleVersion->setText(productVersion);
    ui->moduleSerial->setText(serialNumber);
}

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

void MainWindow::setHostName(const QString &name)
{
    QByteArray output;
    if (systemtools::runCommand(QStringLiteral("/usr/bin/avahi-set-host-name"), {name}, output, QByteArray(),
                                ToolTimeout::Short, QStringLiteral("/"))) {
        qDebug() << "avahi-set-host-name:";
        qDebug().noquote() << QString::fromUtf8(output);
    }
}
