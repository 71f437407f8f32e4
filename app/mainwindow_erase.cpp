#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configblock.h"
#include "discardthread.h"
#include "moduleinformation.h"
#include "mtderasethread.h"
#include "usbgadget.h"

#include <QMessageBox>
#include <QProgressDialog>

namespace {

// The result slots take the thread's own signals. The thread object goes
// only on QThread's finished(), which comes after run() has returned, so it
// is released once and never while it runs, also when an error box is still
// open at that moment. The flash is free again from then on.
template<typename Thread>
void connectEraseThread(Thread *thread, MainWindow *window, FlashGuard *guard)
{
    QObject::connect(thread, &Thread::finished, window, &MainWindow::discardOrEraseFinished);
    QObject::connect(thread, &Thread::error, window, &MainWindow::discardOrEraseError);
    QObject::connect(thread, &QThread::finished, window, [guard] { guard->release(FlashGuard::Erase); });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

QString flashInUseText(FlashGuard::Holder holder)
{
    switch (holder) {
    case FlashGuard::Installation:
        return MainWindow::tr("An installation is using the internal flash.");
    case FlashGuard::Erase:
        return MainWindow::tr("The internal flash is being erased.");
    case FlashGuard::MassStorage:
        return MainWindow::tr("The internal flash is exported as USB mass storage.");
    case FlashGuard::None:
        break;
    }
    return QString();
}

} // namespace

void MainWindow::on_actionEraseModule_triggered()
{
    switch (moduleInfo->storageClass()) {
    case STORAGE_EMMC:
        discardBlockdev();
        break;
    case STORAGE_RAW_NAND:
        eraseMtd();
        break;
    }
}

// The guard is taken before the question: an installation that arrives over
// the network while the user decides is refused rather than erased under.
void MainWindow::discardBlockdev()
{
    if (!m_flashGuard.tryTake(FlashGuard::Erase, QStringLiteral("discarding the eMMC"))) {
        refuseBusyFlash(tr("Nothing has been erased."));
        return;
    }
    if (QMessageBox::warning(this, tr("Confirm"),
                             tr("This discards all data on the internal eMMC, including boot loader and boot loader "
                                "configuration. After this operation you either need to install an image or use the "
                                "module's recovery mode to boot back into Kelvane Flashcraft. Continue?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes) {
        m_flashGuard.release(FlashGuard::Erase);
        return;
    }

    moduleInfo->unlockEmmcBootPartitions();
    showProgressDialog(tr("Discarding all data on internal eMMC..."));
    auto *thread = new DiscardThread(moduleInfo->internalDevices());
    // The block lives at the end of boot area 0, which the discard wipes.
    configBlock->setNeedsWrite();
    connectEraseThread(thread, this, &m_flashGuard);
    m_eraseThread = thread;
    thread->start();
}

void MainWindow::eraseMtd()
{
    if (!m_flashGuard.tryTake(FlashGuard::Erase, QStringLiteral("erasing the raw NAND"))) {
        refuseBusyFlash(tr("Nothing has been erased."));
        return;
    }
    if (QMessageBox::warning(this, tr("Confirm"),
                             tr("This erases all data on the internal raw NAND flash, including boot loader and boot "
                                "loader configuration as well as wear leveling information. After this operation you "
                                "either need to install an image or use the module's recovery mode to boot back into "
                                "Kelvane Flashcraft. Continue?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes) {
        m_flashGuard.release(FlashGuard::Erase);
        return;
    }

    showProgressDialog(tr("Erasing internal raw NAND..."));
    // The block lives in "mtd1", which is not erased: its flag stays.
    auto *thread = new MtdEraseThread(moduleInfo->internalDevices());
    connectEraseThread(thread, this, &m_flashGuard);
    m_eraseThread = thread;
    thread->start();
}

// Also after a failed erase: the discard may have reached boot area 0.
void MainWindow::discardOrEraseFinished()
{
    // The module's own writer: it takes the block device or the MTD writer
    // by storage class and clears the flag only once the flash holds the
    // block. A block that could not be written stays flagged, so the next
    // installation writes it; until then it is the only copy of the
    // module's serial number and MAC address, which the user must know.
    bool written = true;
    if (configBlock && configBlock->needsWrite())
        written = moduleInfo->writeConfigBlock(configBlock);

    if (progressDialog)
        progressDialog->hide();

    if (!written)
        reportConfigBlockNotWritten(this);
}

void MainWindow::discardOrEraseError(QString errorString)
{
    if (progressDialog)
        progressDialog->hide();
    QMessageBox::critical(this, tr("Error"), errorString, QMessageBox::Close);
}

void MainWindow::on_actionUsbMassStorage_triggered(bool checked)
{
    if (checked) {
        // A host writing the eMMC beside an installation or an erase would
        // leave neither's result on the flash.
        if (!m_flashGuard.tryTake(FlashGuard::MassStorage, QStringLiteral("switching USB mass storage on"))) {
            ui->actionUsbMassStorage->setChecked(false);
            refuseBusyFlash(tr("Mass storage stays off."));
            return;
        }
        usbGadget->enableMassStorage(true);
    } else {
        if (!usbGadget->isMassStorageSafeToRemove()
            && QMessageBox::warning(this, tr("Warning"),
                                    tr("Warning: The mass storage has not been properly removed on the USB host "
                                       "side. Remove USB flash drive anyway?"),
                                    QMessageBox::Yes | QMessageBox::No)
                != QMessageBox::Yes) {
            ui->actionUsbMassStorage->setChecked(true);
            return;
        }
        usbGadget->enableMassStorage(false);
    }
    applyMassStorageState();
}

// What the gadget did, not what was clicked: a mass storage that could not
// be unbound still lets the host write the eMMC, so installing and erasing
// stay blocked; one that could not be bound leaves the flash free.
void MainWindow::applyMassStorageState()
{
    const bool on = usbGadget->massStorageEnabled();
    if (!on)
        m_flashGuard.release(FlashGuard::MassStorage);
    ui->actionUsbMassStorage->setChecked(on);
    ui->actionEraseModule->setEnabled(!on);
    ui->actionUsbRndis->setEnabled(!on);
    // Install also needs a selected image that fits: the list decides, and
    // it looks at the mass storage too.
    updateSpaceInfo();
}

void MainWindow::on_actionUsbRndis_triggered(bool checked)
{
    // A switch that failed leaves RNDIS as it was.
    const bool on = usbGadget->enableRndis(checked) ? checked : !checked;
    ui->actionUsbRndis->setChecked(on);
    if (moduleInfo->storageClass() == STORAGE_EMMC)
        ui->actionUsbMassStorage->setEnabled(!on);
}

void MainWindow::refuseBusyFlash(const QString &consequence)
{
    QMessageBox::critical(this, tr("Error"), flashInUseText(m_flashGuard.holder()) + QLatin1Char(' ') + consequence,
                          QMessageBox::Close);
}
