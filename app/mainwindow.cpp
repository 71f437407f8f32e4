#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagemapkeys.h"
#include "mediapollthread.h"
#include "processrunner.h"

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>

MainWindow::MainWindow(QWidget *additionalWidget, bool autoinstall, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , autoinstallMode(autoinstall)
    , additionalWidget(additionalWidget)
{
    createFeedLoader();
    createZeroconfBrowser();
    createHttpApi();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setContextMenuPolicy(Qt::NoContextMenu);
    ui->setupUi(this);
    // After the form: its resize to the designed size would take the
    // maximised state back, and the window would show at 640 by 480.
    setWindowState(Qt::WindowMaximized);
}

MainWindow::~MainWindow()
{
    // An installation that ended the application (power off, reboot) keeps
    // the poll lock; the poller waits for it and could never end.
    if (m_heldPollLock) {
        m_heldPollLock->unlock();
        m_heldPollLock = nullptr;
    }
    // The poller reads the module information, a sibling child that goes
    // before it: it must have ended before any child is deleted.
    if (mediaPoller) {
        mediaPoller->stop();
        mediaPoller->wait();
        delete mediaPoller;
        mediaPoller = nullptr;
    }
    ProcessSpec umount;
    umount.program = QStringLiteral("umount");
    umount.arguments = QStringList{WorkPath::MediaMountPoint};
    runProcess(umount);
    delete ui;
}

QNetworkAccessManager *MainWindow::networkManager()
{
    if (!m_networkManager) {
        m_networkManager = new QNetworkAccessManager(this);
        // A folder of its own: the cache's expiry deletes every "*.d" file
        // in its whole directory tree.
        auto *cache = new QNetworkDiskCache(this);
        cache->setCacheDirectory(QStringLiteral("/tmp/zarn-netcache/"));
        cache->setMaximumCacheSize(8 * 1024 * 1024);
        m_networkManager->setCache(cache);
    }
    return m_networkManager;
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        updateModuleInfo();
        updateSpaceInfo();
        updateTitle();
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::execPlainCritical(const QString &title, const QString &text, QMessageBox::StandardButton button)
{
    QMessageBox box(QMessageBox::Critical, title, text, button, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
