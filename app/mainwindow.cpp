#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagemapkeys.h"
#include "processrunner.h"

#include <QNetworkAccessManager>
#include <QNetworkDiskCache>

MainWindow::MainWindow(QWidget *additionalWidget, bool autoinstall, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , autoinstallMode(autoinstall)
    , additionalWidget(additionalWidget)
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowState(Qt::WindowMaximized);
    setContextMenuPolicy(Qt::NoContextMenu);
    ui->setupUi(this);
}

MainWindow::~MainWindow()
{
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
