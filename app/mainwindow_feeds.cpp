// The feed list and feed loading: the maker's default feeds, zeroconf
// peers, custom feeds from media and the HTTP interface, one image list
// download per switched-on feed of a source, and installation by URL.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "buildsettings.h"
#include "feedrules.h"
#include "feedsdialog.h"
#include "imagelistdownload.h"
#include "installroad.h"
#include "mediapollthread.h"
#include "zconfservicebrowser.h"

#include <QDebug>
#include <QMessageBox>
#include <QMutexLocker>

void MainWindow::addService(QString service)
{
    QMutexLocker lock(&feedsMutex);
    // Answered from what the browser holds: it never waits, so it may be
    // asked under the lock.
    const ZConfServiceEntry entry = zeroconfBrowser->serviceEntry(service);
    ZeroconfService announced;
    announced.name = service;
    announced.ip = entry.ip;
    announced.host = entry.host;
    announced.port = entry.port;
    announced.txt = entry.txt;
    FeedServer feed;
    QString why;
    if (!zeroconfFeed(announced, &feed, &why)) {
        qDebug().noquote() << "Ignoring zeroconf service" << service << ":" << why;
        return;
    }
    switch (enterFeed(feeds, feed, &why)) {
    case FeedEntry::Listed:
        return;
    case FeedEntry::Refused:
        qDebug().noquote() << "Ignoring zeroconf service" << service << ":" << why;
        return;
    case FeedEntry::Appended:
        break;
    }
    qDebug() << "Adding zeroconf feed" << service;
    reloadNetworkFeeds = true;
}

void MainWindow::removeService(QString service)
{
    QMutexLocker lock(&feedsMutex);
    if (!removeLastFeedLabelled(feeds, zeroconfFeedLabel(service)))
        return;
    qDebug() << "Removing zeroconf feed" << service;
    reloadNetworkFeeds = true;
}

void MainWindow::disableFeed(QString feedname)
{
    QMutexLocker lock(&feedsMutex);
    disableDefaultFeed(feeds, feedname);
}

void MainWindow::addNewImageUrl(QString url)
{
    QMutexLocker lock(&feedsMutex);
    // Sticks, the HTTP interface: what they name is fetched by the network
    // layer, which opens a file: URL in this thread (a FIFO would hold the
    // installer for good).
    QString why;
    const CustomFeedChange change = addCustomFeed(feeds, url, tr("Custom Server from Media"), &why);
    if (change == CustomFeedChange::Refused) {
        qDebug().noquote() << "Ignoring feed URL" << feedUrlForLog(url) << ":" << why;
        return;
    }
    if (change == CustomFeedChange::None)
        return;
    // The feed list's lock before the catalogue's.
    const ImageSource source = customFeedSource(url);
    removeSourceImages(source);
    if (source == SOURCE_RNDIS)
        reloadRndisFeeds = true;
    else
        reloadNetworkFeeds = true;
}

void MainWindow::downloadImage(QString url, ImageSource source)
{
    auto *download = new ImageListDownload(url, source, pid8, networkManager(), this);
    // The consent travels with this request: its description download asks
    // for the installation later, when another request may have come.
    const bool accept = acceptAllLicenses.exchange(false);
    connect(download, &ImageListDownload::installImage, this, [this, accept](QVariantMap image, bool) {
        InstallRequest request;
        request.image = image;
        request.acceptLicenses = accept;
        request.origin = QStringLiteral("installation by URL");
        // The download made the folder for this request alone; it goes
        // when the request is refused or its installation ends.
        request.temporaryFolder = true;
        installRoad()->installImage(request);
    });
    // A description that asks for automatic installation comes out here
    // only, not as a request to install: it joins the list, where the
    // catalogue's rule for automatic installation decides, instead of being
    // dropped without a word while the client was told yes.
    connect(download, &ImageListDownload::newImagesToAdd, this, [this, url](QListVariantMap images) {
        if (images.isEmpty() || !imageList)
            return;
        qDebug() << "Listing the image of" << url << ": it asks for automatic installation";
        imageList->addImages(images);
    });
    connectImageListDownload(download);
}

void MainWindow::loadFeeds(ImageSource source)
{
    // Made here, before the first download needs it.
    networkManager();
    // Whatever an earlier load of this source still brings is stale now.
    supersedeSourceLoads(source);
    {
        QMutexLocker lock(&feedsMutex);
        const QStringList urls = enabledFeedUrls(feeds, source);
        for (int i = 0; i < urls.size(); ++i)
            startImageListDownload(urls.at(i), source, i);
    }
    if (pendingListDownloads > 0) {
        setBackgroundTask(true, tr("Reloading images from network..."));
        ui->actionRefreshCloud->setEnabled(false);
    }
}

void MainWindow::startImageListDownload(const QString &url, ImageSource source, int feedIndex)
{
    auto *download = new ImageListDownload(url, source, feedIndex, networkManager(), this);
    const quint64 generation = m_feedGeneration.value(source);
    connect(download, &ImageListDownload::newImagesToAdd, this, [this, source, generation, url](QListVariantMap images) {
        if (m_feedGeneration.value(source) != generation) {
            qDebug() << "Dropping" << images.size() << "images of" << url << ": the source was reloaded or removed since";
            // Their descriptions were saved already; each load saves into
            // fresh folders, so left here they would fill the RAM disk.
            if (imageList)
                imageList->discardImages(images);
            return;
        }
        if (imageList)
            imageList->addImages(images);
    });
    m_sourceLoads[source].append(download);
    connect(download, &ImageListDownload::finished, this, [this, source, download] {
        m_sourceLoads[source].removeAll(download);
    });
    connectImageListDownload(download);
}

void MainWindow::connectImageListDownload(ImageListDownload *download)
{
    connect(download, &ImageListDownload::finished, this, &MainWindow::onImageListDownloadFinished);
    connect(download, &ImageListDownload::error, this, &MainWindow::onImageListDownloadError);
    // Only a single-description download asks for an installation: that
    // connection is its own (downloadImage).
    pendingListDownloads += 1;
}

void MainWindow::supersedeSourceLoads(ImageSource source)
{
    ++m_feedGeneration[source];
    // A load whose results would be dropped is stopped at once: left to run,
    // it would go on saving descriptions into the RAM disk, and one that
    // waits for a server that never answers would keep them there for good.
    // Its images go out now, to be dropped with their folders. The loads of
    // other sources go on.
    const QList<QPointer<ImageListDownload>> stale = m_sourceLoads.take(source);
    for (const QPointer<ImageListDownload> &download : stale) {
        if (download)
            download->abort();
    }
}

void MainWindow::onImageListDownloadFinished()
{
    if (pendingListDownloads > 0)
        pendingListDownloads -= 1;
    if (pendingListDownloads == 0)
        setBackgroundTask(false, QString());
    ui->actionRefreshCloud->setEnabled(true);
}

void MainWindow::onImageListDownloadError(QString msg)
{
    qDebug() << "Error:" << msg;
    // Each box runs its event loop on top of those below it, and downloads
    // that peers start (feeds, images by URL) can fail faster than anyone
    // answers: boxes without end would use up the stack. Past a few, the
    // line above is all.
    if (m_downloadErrorBoxes >= MaxDownloadErrorBoxes) {
        qDebug() << "Not shown:" << m_downloadErrorBoxes << "download error boxes are open already";
        return;
    }
    ++m_downloadErrorBoxes;
    QMessageBox box(QMessageBox::Critical, tr("Error"), msg, QMessageBox::Ok, this);
    // Plain text: the message carries what servers send (names from image
    // descriptions, the reason texts of HTTP answers), and as rich text its
    // images would be loaded from the module's own files and devices.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    --m_downloadErrorBoxes;
}

void MainWindow::on_actionRefreshCloud_triggered()
{
    removeSourceImages(SOURCE_NETWORK);
    removeSourceImages(SOURCE_INTERNET);
    loadFeeds(SOURCE_NETWORK);
    removeSourceImages(SOURCE_RNDIS);
    loadFeeds(SOURCE_RNDIS);
    startImageHostLookup();
}

void MainWindow::on_actionEditFeeds_triggered()
{
    // The dialog takes feedsMutex only to read the list and to merge its
    // changes on Ok, never while it runs.
    FeedsDialog dialog(&feeds, &feedsMutex, this);
    if (dialog.exec() == QDialog::Accepted)
        on_actionRefreshCloud_triggered();
}

void MainWindow::removeSourceImages(ImageSource source)
{
    supersedeSourceLoads(source);
    if (imageList)
        imageList->removeImagesBySource(source);
}

// Steps of the window's construction and initialisation (see mainwindow.h).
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
    qRegisterMetaType<FeedServer>("FeedServer");
    for (const FeedServer &feed : defaultFeeds(QStringLiteral(ZARN_IMAGE_SERVER_HOST), pid8)) {
        QString why;
        if (enterFeed(feeds, feed, &why) == FeedEntry::Refused)
            qWarning().noquote() << "Default feed" << feedUrlForLog(feed.url) << "left out:" << why;
    }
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
    zeroconfBrowser->browse(QStringLiteral("_zarn._tcp"), ZConfServiceBrowser::Protocol(2));
}
