// The installation road's slots. What needs no widget is in InstallRoad;
// here are the ways in and the window's side of the road: its boxes, the
// licence dialogs, the waiting dialog and the slideshow.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "installroad.h"
#include "mediapollthread.h"
#include "multiimagewritethread.h"
#include "progressslideshowdialog.h"
#include "resourcedownload.h"
#include "scrolltextdialog.h"
#include "sidefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeySequence>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

// The window's answers to the road. A child of the window, gone with it.
class MainWindowInstallHost : public QObject, public InstallHost
{
public:
    explicit MainWindowInstallHost(MainWindow *window)
        : QObject(window)
        , w(window)
    {
    }

    // These getters read the window's member at each call, so the road sees a pointer that was set
    // or cleared after this host was built.
    ModuleInformation *moduleInformation() override { return w->moduleInfo; }
    ConfigBlock *configBlock() override { return w->configBlock; }
    MediaPollThread *mediaPoller() override { return w->mediaPoller; }
    ImageList *imageList() override { return w->imageList; }
    QNetworkAccessManager *networkManager() override { return w->networkManager(); }
    void suspendPolling() override { w->suspendPolling(); }
    void resumePolling() override { w->resumePolling(); }

    // Blocks in a nested event loop. Only Yes returns true, so No or closing the box declines.
    // NoButton names no default, which leaves the choice to Qt.
    bool confirm(const QString &title, const QString &text) override
    {
        return QMessageBox::warning(w, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
            == QMessageBox::Yes;
    }
    void errorMounting(const QString &blockdev) override { w->errorMounting(blockdev); }
    // Anything other than Button::Ok gets a Close button.
    void showCritical(const QString &title, const QString &text, Button button) override
    {
        w->execPlainCritical(title, text, button == Button::Ok ? QMessageBox::Ok : QMessageBox::Close);
    }
    void showProgressDialog(const QString &text) override { w->showProgressDialog(text); }
    // Clearing the pointer makes a second call return at once, and it is also what
    // discardOrEraseFinished() and discardOrEraseError() test before they touch the dialog.
    // deleteLater() leaves the object alive until control is back in the event loop.
    void hideProgressDialog() override
    {
        if (!w->progressDialog)
            return;
        w->progressDialog->hide();
        w->progressDialog->deleteLater();
        w->progressDialog = nullptr;
    }
    // A licence is offered with Yes and Abort under their own captions, any other text with Ok and
    // Abort. The result must equal the very button offered for that kind, so every other outcome
    // counts as a refusal.
    bool askAcceptance(TextKind kind, const QString &title, const QString &text, const QString &folder) override
    {
        const bool license = kind == TextKind::License;
        const QDialogButtonBox::StandardButton accept = license ? QDialogButtonBox::Yes : QDialogButtonBox::Ok;
        ScrollTextDialog dialog(title, text, accept | QDialogButtonBox::Abort, nullptr, folder);
        if (license) {
            dialog.setButtonText(QDialogButtonBox::Yes, MainWindow::tr("I A&ccept"));
            dialog.setButtonShortcut(QDialogButtonBox::Yes, QKeySequence(QStringLiteral("c")));
            dialog.setButtonText(QDialogButtonBox::Abort, MainWindow::tr("A&bort"));
            dialog.setButtonShortcut(QDialogButtonBox::Abort, QKeySequence(QStringLiteral("b")));
        }
        // Abort is the default, so that pressing Return without reading does not accept.
        dialog.setDefaultButton(QDialogButtonBox::Abort);
        return dialog.exec() == accept;
    }
    void createSlideshow(const QStringList &slideDirectories, MultiImageWriteThread *writer) override
    {
        // The window keeps the pointer for execSlideshow() and closeSlideshow(). The connections
        // below have the dialog as receiver, so Qt drops them when it is deleted, even if the
        // writer is still emitting.
        auto *slideshow = new ProgressSlideshowDialog(slideDirectories, QString(), 20, w);
        w->slideshowDialog = slideshow;
        // Queued: the writer and its progress task emit from their threads.
        QObject::connect(writer, &MultiImageWriteThread::parsedImagesize, slideshow,
                         &ProgressSlideshowDialog::setMaximum);
        QObject::connect(writer, &MultiImageWriteThread::imageProgress, slideshow,
                         &ProgressSlideshowDialog::updateIOstats);
        QObject::connect(writer, &MultiImageWriteThread::statusUpdate, slideshow,
                         &ProgressSlideshowDialog::setLabelText);
    }
    void hideMainWindow() override
    {
        w->hide();
        // The additional widget is optional, and showMainWindow() brings back the same pair.
        if (w->additionalWidget)
            w->additionalWidget->hide();
    }
    void execSlideshow() override
    {
        // Closed already (the road never does that, but exec() would then
        // wait for ever).
        QPointer<ProgressSlideshowDialog> slideshow = w->slideshowDialog;
        // Returns only when the dialog is closed, which closeSlideshow() does from a slot running
        // inside this nested loop.
        if (slideshow)
            slideshow->exec();
    }
    void closeSlideshow() override
    {
        if (!w->slideshowDialog)
            return;
        // close() ends the exec() in execSlideshow(), which may still be on the stack; hence
        // deleteLater() and not delete. With the pointer cleared, a repeated call does nothing.
        w->slideshowDialog->close();
        w->slideshowDialog->deleteLater();
        w->slideshowDialog = nullptr;
    }
    // The standard buttons serve only as slots for three answers: Yes is power off, No is reboot,
    // Cancel is the return to the menu.
    Completion askCompletion(const QString &title, const QString &text) override
    {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                        w);
        // The text is read as HTML, so a caller has to escape any literal angle bracket or
        // ampersand in it.
        box.setTextFormat(Qt::RichText);
        box.button(QMessageBox::Yes)->setText(MainWindow::tr("&Power off"));
        // setText() derives Alt+P from the ampersand and overwrites any earlier shortcut, so the
        // plain key has to be set after it. The same order holds for the other two buttons.
        box.button(QMessageBox::Yes)->setShortcut(QKeySequence(QStringLiteral("p")));
        box.button(QMessageBox::No)->setText(MainWindow::tr("&Reboot"));
        box.button(QMessageBox::No)->setShortcut(QKeySequence(QStringLiteral("r")));
        box.button(QMessageBox::Cancel)->setText(MainWindow::tr("Return to &menu"));
        box.button(QMessageBox::Cancel)->setShortcut(QKeySequence(QStringLiteral("m")));
        // Escape or closing the box counts as Cancel, so dismissing it neither powers off nor
        // reboots.
        box.setEscapeButton(QMessageBox::Cancel);
        box.exec();
        if (box.clickedButton() == box.button(QMessageBox::Yes))
            return Completion::PowerOff;
        if (box.clickedButton() == box.button(QMessageBox::No))
            return Completion::Reboot;
        return Completion::ReturnToMenu;
    }
    void showMainWindow() override
    {
        w->show();
        if (w->additionalWidget)
            w->additionalWidget->show();
    }
    void exitApplication(int code) override
    {
        w->close();
        // exit() only tells the event loop to end with this code and then returns, so the caller
        // still runs on to its own end.
        QCoreApplication::exit(code);
    }

private:
    MainWindow *w;
};

// Builds the road at first use and returns the same one afterwards. The guard, the status and the
// licence flag are shared by address, so window, HTTP interface and road work on the same values;
// autoinstallMode is handed over as it stands at that first call.
InstallRoad *MainWindow::installRoad()
{
    if (!m_installRoad) {
        InstallRoad::Shared shared;
        shared.flashGuard = &m_flashGuard;
        shared.status = &status;
        shared.acceptAllLicenses = &acceptAllLicenses;
        shared.autoinstallMode = autoinstallMode;
        m_installRoad = new InstallRoad(new MainWindowInstallHost(this), shared, this);
        // Signal to signal: the road's request leaves as the window's own abortAllDownloads, which
        // createFeedLoader() has connected to the feed loader.
        connect(m_installRoad, &InstallRoad::abortAllDownloads, this, &MainWindow::abortAllDownloads);
    }
    return m_installRoad;
}

void MainWindow::installImage(QVariantMap image, bool isAutoInstall)
{
    // The road decides whether an automatic request is followed
    // ("-autoinstall").
    InstallRequest request;
    request.image = image;
    request.automatic = isAutoInstall;
    // The HTTP interface sets the flag just before it asks: the consent is
    // that request's, never a later one's.
    request.acceptLicenses = acceptAllLicenses.exchange(false);
    request.origin = isAutoInstall ? QStringLiteral("automatic installation") : QStringLiteral("installImage");
    installRoad()->installImage(request);
}

void MainWindow::on_actionInstall_triggered()
{
    QListWidgetItem *item = chosenItem();
    if (!item)
        return;
    // The row carries the image's whole map, put there by imageListUpdated(), so no catalogue
    // lookup or lock is needed here.
    installRoad()->installFromList(item->data(Qt::UserRole).toMap());
}

void MainWindow::on_list_itemDoubleClicked()
{
    // A double click does not go through the action, so its enabled state, set by
    // updateSpaceInfo(), has to be asked for here.
    if (ui->actionInstall->isEnabled())
        on_actionInstall_triggered();
}

void MainWindow::prepareInstall(const QVariantMap &image)
{
    InstallRequest request;
    request.image = image;
    request.acceptLicenses = acceptAllLicenses.exchange(false);
    request.origin = QStringLiteral("prepareInstall");
    installRoad()->prepareInstall(request);
}

bool MainWindow::validateImageJson(const QVariantMap &image)
{
    return installRoad()->validateImageJson(image);
}

void MainWindow::downloadMeta(const QString &url, const QString &localFile)
{
    // The size limit is chosen by the local file name, not by the URL.
    installRoad()->downloadMeta(url, localFile, SideFiles::maxSizeOf(localFile));
}

void MainWindow::downloadMetaCompleted()
{
    // sender() is set only while a signal is being delivered; on a direct call it is null, and so
    // is the cast pointer handed to the road. The other slots that use sender() depend on this
    // too.
    installRoad()->downloadMetaCompleted(qobject_cast<ResourceDownload *>(sender()));
}

void MainWindow::downloadMetaFailed()
{
    installRoad()->downloadMetaFailed(qobject_cast<ResourceDownload *>(sender()));
}

void MainWindow::suspendPolling()
{
    // Read before stop(), after which isActive() is false and resumePolling() would not restart
    // the timer.
    m_networkPollWasActive = networkPollTimer.isActive();
    networkPollTimer.stop();
    // Waits for a scan in progress to end.
    if (mediaPoller && !m_heldPollLock) {
        // Held beyond this function, until resumePolling(), so that no scan starts during an
        // installation. m_heldPollLock records the ownership: a second call does not lock again,
        // which on a plain QMutex would deadlock this thread.
        mediaPoller->pollMutex.lock();
        m_heldPollLock = &mediaPoller->pollMutex;
    }
    setEnabled(false);
}

void MainWindow::resumePolling()
{
    // The network poll starts with networking (after the first media scan);
    // an installation before that does not start it early.
    if (m_networkPollWasActive)
        networkPollTimer.start();
    // Unlocks through the remembered pointer, so exactly the mutex that was locked is freed, and
    // nothing happens if none was held. It must run in the thread that called suspendPolling(), as
    // a QMutex requires.
    if (m_heldPollLock) {
        m_heldPollLock->unlock();
        m_heldPollLock = nullptr;
    }
    setEnabled(true);
}

void MainWindow::startInstall(const QVariantMap &image)
{
    installRoad()->startInstall(image);
}

void MainWindow::onCompleted()
{
    installRoad()->onCompleted(qobject_cast<MultiImageWriteThread *>(sender()));
}

void MainWindow::onError(QString msg)
{
    installRoad()->onError(qobject_cast<MultiImageWriteThread *>(sender()), msg);
}

void MainWindow::cleanupInstall()
{
    installRoad()->cleanupInstall();
}
