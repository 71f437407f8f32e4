#pragma once

// The feeds and their loading, without widgets: the feed list with its rules
// (feedrules.h) and its lock, the entries that zeroconf peers, removable
// media and the HTTP interface make, one list download per switched-on feed
// of a source with the load generations that drop what an older load still
// brings, the count of list downloads in flight and their error boxes, the
// reloads that the network links ask for, and the look-up of the maker's
// image server with its pacing. The main window answers it through FeedHost
// (its members of the same names only forward here); tests answer with a
// script.
//
// Everything runs in the GUI thread. The feed list's lock is taken before
// the catalogue's, and never held across a box or another nested loop.

#include "feedrules.h"
#include "feedserver.h"
#include "imagesource.h"
#include "retrypacing.h"
#include "stackedboxes.h"

#include <QHash>
#include <QHostInfo>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

struct InstallRequest;
class ImageList;
class ImageListDownload;
class QNetworkAccessManager;

// What the feed loader needs from the application and shows its user. The
// main window implements it with its catalogue, its boxes and its toolbar; a
// test implements it with a script.
class FeedHost
{
public:
    virtual ~FeedHost() = default;

    // The catalogue; null until it has been made.
    virtual ImageList *imageList() = 0;
    // The one network access manager every download shares.
    virtual QNetworkAccessManager *networkManager() = 0;
    // The background-task indicator, and whether Refresh may be used.
    virtual void setBackgroundTask(bool active, const QString &text) = 0;
    virtual void setRefreshEnabled(bool enabled) = 0;
    // A critical box with a download's error, waited for.
    virtual void showDownloadError(const QString &text) = 0;
    // A description downloaded by URL asks to be installed.
    virtual void installImage(const InstallRequest &request) = 0;
    // Starts a look-up of host whose result comes back to
    // FeedLoader::imageHostLookupResults.
    virtual void lookUpHost(const QString &host) = 0;
};

class FeedLoader : public QObject
{
    Q_OBJECT
public:
    // The network links whose feeds load when they are up: Ethernet carries
    // the network's and the maker's servers, RNDIS the USB host's.
    enum class Link { Ethernet, Rndis };

    // imageServerHost: the maker's image server, for the default feeds and
    // its look-up.
    FeedLoader(FeedHost *host, const QString &imageServerHost, QObject *parent = nullptr);
    ~FeedLoader() override;

    // ---- the feed list ----
    // The maker's three feeds for the module's 8-digit product number, which
    // downloads by URL check descriptions against too. Once, first.
    void addDefaultFeeds(const QString &pid8);
    // A copy, read under the feed list's lock.
    QList<FeedServer> feeds() const;
    // The list and its lock for the feeds dialog, which takes the lock only
    // to read the list and to lay its changes over it.
    QList<FeedServer> *feedList() { return &m_feeds; }
    QMutex *feedsMutex() { return &m_feedsMutex; }

    // ---- entries ----
    // A zeroconf service became a feed, or went; the network feeds are to be
    // reloaded when the list changed.
    void addZeroconfService(const ZeroconfService &service);
    void removeZeroconfService(const QString &serviceName);
    // "show_default_feed" or "show_3rdparty_feed" from a medium.
    void disableFeed(const QString &feedName);
    // A custom feed from a medium or the HTTP interface: added, or switched
    // on again; its source's images go until that source is reloaded.
    void addNewImageUrl(const QString &url);

    // ---- loads ----
    // One list download per switched-on feed of source. Whatever an older
    // load of the source still brings is dropped.
    void loadFeeds(ImageSource source);
    void startImageListDownload(const QString &url, ImageSource source, int feedIndex);
    void connectImageListDownload(ImageListDownload *download);
    // Fetches one description by its URL (an installation by URL);
    // acceptLicenses is the consent of the request that asked.
    void downloadImage(const QString &url, ImageSource source, bool acceptLicenses);
    void onImageListDownloadFinished();
    void onImageListDownloadError(const QString &msg);
    // Reloads every server source: the network's and the USB host's at
    // once, the maker's once its server has been found again.
    void refresh();
    // List downloads started and not yet finished, of every source.
    int pendingListDownloads() const { return m_pendingListDownloads; }

    // ---- network links ----
    // A link went down: its sources' images leave the catalogue, and its
    // feeds are reloaded when it comes back.
    void linkWentDown(Link link);
    // A link is up: its feeds load when a reload is due.
    void reloadIfDue(Link link);
    bool reloadDue(Link link) const;

    // ---- the maker's image server ----
    // Starts a look-up unless one is under way; a chain waiting for its next
    // retry tries again at once. Each success reloads the maker's feeds; a
    // failure is tried again after a growing delay.
    void startImageHostLookup();
    void imageHostLookupResults(const QHostInfo &hostInfo);

signals:
    // Every list download stops on it (connected to the main window's).
    void abortAllDownloads();

private:
    // Tests reach the state that only the loader changes through this
    // (a test program defines it for itself).
    friend struct FeedLoaderTestAccess;

    void lookUpImageHost();
    // Drops a source's images; results of its loads still in flight are
    // dropped with them.
    void removeSourceImages(ImageSource source);
    // Starts a new generation of source and stops that source's list
    // downloads still in flight; their descriptions are dropped with their
    // folders.
    void supersedeSourceLoads(ImageSource source);
    void setReloadDue(ImageSource source);
    // The link whose feeds are source's, and the flag of its due reload.
    static Link linkOf(ImageSource source) { return source == SOURCE_RNDIS ? Link::Rndis : Link::Ethernet; }
    bool &reloadFlag(Link link) { return link == Link::Ethernet ? m_reloadNetworkFeeds : m_reloadRndisFeeds; }

    FeedHost *m_host;
    const QString m_imageServerHost;
    QString m_pid8;

    // Guards m_feeds; also taken by the HTTP interface while it reads them.
    mutable QMutex m_feedsMutex;
    QList<FeedServer> m_feeds;
    bool m_reloadNetworkFeeds = true;
    bool m_reloadRndisFeeds = true;
    int m_pendingListDownloads = 0;
    // Each load and each removal of a source's images starts a new
    // generation; results of an older one are dropped, so overlapping
    // reloads never list an image twice.
    QHash<int, quint64> m_feedGeneration;
    // The list downloads of each source's latest load still in flight.
    QHash<int, QList<QPointer<ImageListDownload>>> m_sourceLoads;
    StackedBoxes m_downloadErrorBoxes{"download error"};

    // The image server's look-up chain: one at a time, failures retried
    // with growing delays.
    bool m_lookupInFlight = false;
    QTimer m_lookupRetryTimer;
    RetryPacing m_lookupPacing;
};
