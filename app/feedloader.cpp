#include "feedloader.h"

#include "imagelist.h"
#include "imagelistdownload.h"
#include "installroad.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

FeedLoader::FeedLoader(FeedHost *host, const QString &imageServerHost, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_imageServerHost(imageServerHost)
{
    m_lookupRetryTimer.setSingleShot(true);
    connect(&m_lookupRetryTimer, &QTimer::timeout, this, &FeedLoader::lookUpImageHost);
}

FeedLoader::~FeedLoader() = default;

void FeedLoader::addDefaultFeeds(const QString &pid8)
{
    m_pid8 = pid8;
    qRegisterMetaType<FeedServer>("FeedServer");
    for (const FeedServer &feed : defaultFeeds(m_imageServerHost, pid8)) {
        QString why;
        if (enterFeed(m_feeds, feed, &why) == FeedEntry::Refused)
            qWarning().noquote() << "Default feed" << feedUrlForLog(feed.url) << "left out:" << why;
    }
}

QList<FeedServer> FeedLoader::feeds() const
{
    QMutexLocker lock(&m_feedsMutex);
    return m_feeds;
}

void FeedLoader::addZeroconfService(const ZeroconfService &service)
{
    QMutexLocker lock(&m_feedsMutex);
    FeedServer feed;
    QString why;
    if (!zeroconfFeed(service, &feed, &why)) {
        qDebug().noquote() << "Ignoring zeroconf service" << service.name << ":" << why;
        return;
    }
    switch (enterFeed(m_feeds, feed, &why)) {
    case FeedEntry::Listed:
        return;
    case FeedEntry::Refused:
        qDebug().noquote() << "Ignoring zeroconf service" << service.name << ":" << why;
        return;
    case FeedEntry::Appended:
        break;
    }
    qDebug() << "Adding zeroconf feed" << service.name;
    m_reloadNetworkFeeds = true;
}

void FeedLoader::removeZeroconfService(const QString &serviceName)
{
    QMutexLocker lock(&m_feedsMutex);
    if (!removeLastFeedLabelled(m_feeds, zeroconfFeedLabel(serviceName)))
        return;
    qDebug() << "Removing zeroconf feed" << serviceName;
    m_reloadNetworkFeeds = true;
}

void FeedLoader::disableFeed(const QString &feedName)
{
    QMutexLocker lock(&m_feedsMutex);
    disableDefaultFeed(m_feeds, feedName);
}

void FeedLoader::addNewImageUrl(const QString &url)
{
    QMutexLocker lock(&m_feedsMutex);
    // Sticks, the HTTP interface: what they name is fetched by the network
    // layer, which opens a file: URL in this thread (a FIFO would hold the
    // installer for good).
    QString why;
    // The texts the user sees keep the window's translation context.
    const CustomFeedChange change
        = addCustomFeed(m_feeds, url, QCoreApplication::translate("MainWindow", "Custom Server from Media"), &why);
    if (change == CustomFeedChange::Refused) {
        qDebug().noquote() << "Ignoring feed URL" << feedUrlForLog(url) << ":" << why;
        return;
    }
    if (change == CustomFeedChange::None)
        return;
    // The feed list's lock before the catalogue's.
    const ImageSource source = customFeedSource(url);
    removeSourceImages(source);
    setReloadDue(source);
}

void FeedLoader::downloadImage(const QString &url, ImageSource source, bool acceptLicenses)
{
    auto *download = new ImageListDownload(url, source, m_pid8, m_host->networkManager(), this);
    // The consent travels with this request: its description download asks
    // for the installation later, when another request may have come.
    connect(download, &ImageListDownload::installImage, this, [this, acceptLicenses](QVariantMap image, bool) {
        InstallRequest request;
        request.image = image;
        request.acceptLicenses = acceptLicenses;
        request.origin = QStringLiteral("installation by URL");
        // The download made the folder for this request alone; it goes
        // when the request is refused or its installation ends.
        request.temporaryFolder = true;
        m_host->installImage(request);
    });
    // A description that asks for automatic installation comes out here
    // only, not as a request to install: it joins the list, where the
    // catalogue's rule for automatic installation decides, instead of being
    // dropped without a word while the client was told yes.
    connect(download, &ImageListDownload::newImagesToAdd, this, [this, url](QListVariantMap images) {
        ImageList *catalogue = m_host->imageList();
        if (images.isEmpty() || !catalogue)
            return;
        qDebug() << "Listing the image of" << url << ": it asks for automatic installation";
        catalogue->addImages(images);
    });
    connectImageListDownload(download);
}

void FeedLoader::loadFeeds(ImageSource source)
{
    // Made here, before the first download needs it.
    m_host->networkManager();
    // Whatever an earlier load of this source still brings is stale now.
    supersedeSourceLoads(source);
    {
        QMutexLocker lock(&m_feedsMutex);
        const QStringList urls = enabledFeedUrls(m_feeds, source);
        for (int i = 0; i < urls.size(); ++i)
            startImageListDownload(urls.at(i), source, i);
    }
    if (m_pendingListDownloads > 0) {
        m_host->setBackgroundTask(true, QCoreApplication::translate("MainWindow", "Reloading images from network..."));
        m_host->setRefreshEnabled(false);
    }
}

void FeedLoader::startImageListDownload(const QString &url, ImageSource source, int feedIndex)
{
    auto *download = new ImageListDownload(url, source, feedIndex, m_host->networkManager(), this);
    const quint64 generation = m_feedGeneration.value(source);
    connect(download, &ImageListDownload::newImagesToAdd, this, [this, source, generation, url](QListVariantMap images) {
        ImageList *catalogue = m_host->imageList();
        if (m_feedGeneration.value(source) != generation) {
            qDebug() << "Dropping" << images.size() << "images of" << url << ": the source was reloaded or removed since";
            // Their descriptions were saved already; each load saves into
            // fresh folders, so left here they would fill the RAM disk.
            if (catalogue)
                catalogue->discardImages(images);
            return;
        }
        if (catalogue)
            catalogue->addImages(images);
    });
    m_sourceLoads[source].append(download);
    connect(download, &ImageListDownload::finished, this, [this, source, download] {
        m_sourceLoads[source].removeAll(download);
    });
    connectImageListDownload(download);
}

void FeedLoader::connectImageListDownload(ImageListDownload *download)
{
    connect(download, &ImageListDownload::finished, this, &FeedLoader::onImageListDownloadFinished);
    connect(download, &ImageListDownload::error, this, &FeedLoader::onImageListDownloadError);
    // Only a single-description download asks for an installation: that
    // connection is its own (downloadImage).
    m_pendingListDownloads += 1;
}

void FeedLoader::supersedeSourceLoads(ImageSource source)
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

void FeedLoader::onImageListDownloadFinished()
{
    if (m_pendingListDownloads > 0)
        m_pendingListDownloads -= 1;
    if (m_pendingListDownloads == 0)
        m_host->setBackgroundTask(false, QString());
    m_host->setRefreshEnabled(true);
}

void FeedLoader::onImageListDownloadError(const QString &msg)
{
    qDebug() << "Error:" << msg;
    m_downloadErrorBoxes.show([&] { m_host->showDownloadError(msg); });
}

void FeedLoader::refresh()
{
    removeSourceImages(SOURCE_NETWORK);
    removeSourceImages(SOURCE_INTERNET);
    loadFeeds(SOURCE_NETWORK);
    removeSourceImages(SOURCE_RNDIS);
    loadFeeds(SOURCE_RNDIS);
    startImageHostLookup();
}

void FeedLoader::removeSourceImages(ImageSource source)
{
    supersedeSourceLoads(source);
    if (ImageList *catalogue = m_host->imageList())
        catalogue->removeImagesBySource(source);
}

void FeedLoader::setReloadDue(ImageSource source)
{
    reloadFlag(linkOf(source)) = true;
}

void FeedLoader::linkWentDown(Link link)
{
    if (link == Link::Ethernet) {
        removeSourceImages(SOURCE_NETWORK);
        // The maker's server is reached over Ethernet too.
        removeSourceImages(SOURCE_INTERNET);
    } else {
        removeSourceImages(SOURCE_RNDIS);
    }
    reloadFlag(link) = true;
}

void FeedLoader::reloadIfDue(Link link)
{
    bool &due = reloadFlag(link);
    if (!due)
        return;
    due = false;
    const ImageSource source = link == Link::Ethernet ? SOURCE_NETWORK : SOURCE_RNDIS;
    removeSourceImages(source);
    loadFeeds(source);
}

bool FeedLoader::reloadDue(Link link) const
{
    return link == Link::Ethernet ? m_reloadNetworkFeeds : m_reloadRndisFeeds;
}

void FeedLoader::startImageHostLookup()
{
    // A new reason to look (a link came up, Refresh) starts the pacing anew.
    m_lookupPacing.reset();
    // One chain at a time: the look-up under way reloads the maker's feeds
    // when it succeeds. A chain waiting for its retry tries now.
    if (m_lookupInFlight)
        return;
    m_lookupRetryTimer.stop();
    lookUpImageHost();
}

void FeedLoader::lookUpImageHost()
{
    m_lookupInFlight = true;
    m_host->lookUpHost(m_imageServerHost);
}

void FeedLoader::imageHostLookupResults(const QHostInfo &hostInfo)
{
    m_lookupInFlight = false;
    if (hostInfo.error() != QHostInfo::NoError) {
        // Tried again until it succeeds, but not as fast as a resolver
        // without a network can answer.
        const int delay = m_lookupPacing.nextDelay();
        qDebug().noquote() << hostInfo.errorString() << QStringLiteral("(next look-up in %1 ms)").arg(delay);
        m_lookupRetryTimer.start(delay);
        return;
    }
    m_lookupPacing.reset();
    qDebug() << "Zarn Server lookup successfully";
    removeSourceImages(SOURCE_INTERNET);
    loadFeeds(SOURCE_INTERNET);
}
