// The feeds' side of the window: the slots of the feed list and feed loading,
// which the feed loader (feedloader.h) serves, the window's answers to it,
// and the feeds' steps of the window's construction and initialisation.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "buildsettings.h"
#include "feedloader.h"
#include "feedsdialog.h"
#include "installroad.h"
#include "mediapollthread.h"
#include "zconfservicebrowser.h"

#include <QMessageBox>

// The window's answers to the feed loader. A child of the window, gone with
// it.
class MainWindowFeedHost : public QObject, public FeedHost
{
public:
    explicit MainWindowFeedHost(MainWindow *window)
        : QObject(window)
        , m_window(window)
    {
    }

    ImageList *imageList() override { return m_window->imageList; }
    QNetworkAccessManager *networkManager() override { return m_window->networkManager(); }
    void setBackgroundTask(bool active, const QString &text) override { m_window->setBackgroundTask(active, text); }
    void setRefreshEnabled(bool enabled) override { m_window->ui->actionRefreshCloud->setEnabled(enabled); }
    void showDownloadError(const QString &text) override
    {
        m_window->execPlainCritical(MainWindow::tr("Error"), text, QMessageBox::Ok);
    }
    void installImage(const InstallRequest &request) override { m_window->installRoad()->installImage(request); }
    void lookUpHost(const QString &host) override
    {
        QHostInfo::lookupHost(host, m_window, SLOT(imageHostLookupResults(QHostInfo)));
    }

private:
    MainWindow *m_window;
};

void MainWindow::addService(QString service)
{
    // Answered from what the browser holds: it never waits.
    const ZConfServiceEntry entry = zeroconfBrowser->serviceEntry(service);
    ZeroconfService announced;
    announced.name = service;
    announced.ip = entry.ip;
    announced.host = entry.host;
    announced.port = entry.port;
    announced.txt = entry.txt;
    m_feedLoader->addZeroconfService(announced);
}

void MainWindow::removeService(QString service)
{
    m_feedLoader->removeZeroconfService(service);
}

void MainWindow::disableFeed(QString feedname)
{
    m_feedLoader->disableFeed(feedname);
}

void MainWindow::addNewImageUrl(QString url)
{
    m_feedLoader->addNewImageUrl(url);
}

void MainWindow::downloadImage(QString url, ImageSource source)
{
    // The HTTP interface sets the flag just before it asks: the consent is
    // that request's, never a later one's.
    m_feedLoader->downloadImage(url, source, acceptAllLicenses.exchange(false));
}

void MainWindow::loadFeeds(ImageSource source)
{
    m_feedLoader->loadFeeds(source);
}

void MainWindow::startImageListDownload(const QString &url, ImageSource source, int feedIndex)
{
    m_feedLoader->startImageListDownload(url, source, feedIndex);
}

void MainWindow::connectImageListDownload(ImageListDownload *download)
{
    m_feedLoader->connectImageListDownload(download);
}

void MainWindow::onImageListDownloadFinished()
{
    m_feedLoader->onImageListDownloadFinished();
}

void MainWindow::onImageListDownloadError(QString msg)
{
    m_feedLoader->onImageListDownloadError(msg);
}

void MainWindow::on_actionRefreshCloud_triggered()
{
    m_feedLoader->refresh();
}

void MainWindow::on_actionEditFeeds_triggered()
{
    // The dialog takes the feed list's lock only to read the list and to
    // merge its changes on Ok, never while it runs.
    FeedsDialog dialog(m_feedLoader->feedList(), m_feedLoader->feedsMutex(), this);
    if (dialog.exec() == QDialog::Accepted)
        on_actionRefreshCloud_triggered();
}

// Steps of the window's construction and initialisation (see mainwindow.h).
void MainWindow::createFeedLoader()
{
    m_feedLoader = new FeedLoader(new MainWindowFeedHost(this), QStringLiteral(ZARN_IMAGE_SERVER_HOST), this);
    // Every list download stops when an installation begins.
    connect(this, &MainWindow::abortAllDownloads, m_feedLoader, &FeedLoader::abortAllDownloads);
}

void MainWindow::createZeroconfBrowser()
{
    zeroconfBrowser = new ZConfServiceBrowser();
    // It reports to this window: it must not outlive it (in the installer
    // both last as long as the process).
    ZConfServiceBrowser *browser = zeroconfBrowser;
    connect(this, &QObject::destroyed, browser, [browser] { delete browser; });
}

void MainWindow::setUpFeeds()
{
    m_feedLoader->addDefaultFeeds(pid8);
}

void MainWindow::connectFeedSignals()
{
    // Queued from the poller's thread; direct from the browser.
    connect(mediaPoller, &MediaPollThread::newImageUrl, this, &MainWindow::addNewImageUrl);
    connect(mediaPoller, &MediaPollThread::disableFeed, this, &MainWindow::disableFeed);
    connect(zeroconfBrowser, &ZConfServiceBrowser::serviceEntryAdded, this, &MainWindow::addService);
    connect(zeroconfBrowser, &ZConfServiceBrowser::serviceEntryRemoved, this, &MainWindow::removeService);
}

void MainWindow::startZeroconf()
{
    zeroconfBrowser->browse(ZeroconfServiceType, ZConfServiceBrowser::AnyProtocol);
}
