#pragma once

#include "downloadbudget.h"
#include "imagelist.h"
#include "resourcedownload.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;

// Turns one image server feed into image maps: the list, each description
// (saved into a folder of its own in the RAM disk, WorkPath::Volatile) and each icon,
// delivered in one newImagesToAdd(). The second form fetches one description
// by its URL for an installation by URL. Deletes itself when done.
//
// What it holds in memory (the bodies in flight, the descriptions and icons
// it keeps until it delivers them) comes from the process's DownloadBudget,
// shared with every other list download; a file that cannot get its bytes is
// left out, a list that cannot is an error. All go back at the end. One list
// keeps at most a quarter of the budget, so that a feed whose last file
// trickles in cannot hold what every other feed needs until it times out.
// Icons count at their decoded size.
class ImageListDownload : public QObject
{
    Q_OBJECT
public:
    // A list naming more descriptions than this is refused as a whole.
    static constexpr int MaxListEntries = 1000;
    // The part of the budget's capacity that one list may keep.
    static constexpr int BudgetShareDivisor = 4;

    ImageListDownload(const QString &url, int source, int feedIndex, QNetworkAccessManager *manager,
                      QObject *parent);
    // pid8: the module's 8-digit product number. A description that does
    // not fit the module is refused with error() instead of being installed.
    ImageListDownload(const QString &url, int source, const QString &pid8, QNetworkAccessManager *manager,
                      QObject *parent);
    ~ImageListDownload() override;

    // Stops this download alone, as abortAllDownloads() stops all of them:
    // its file downloads end at once, the images collected so far go out
    // with newImagesToAdd(), then finished().
    void abort();

    QString url;
    QNetworkAccessManager *networkManager;
    QObject *mainWindow;
    QList<QVariantMap> images;
    int pendingDownloads = 0;
    int feedIndex = -1;
    int source;
    bool singleImage;
    QString pid8;

    // The time limits of its file downloads (ResourceDownload's by
    // default); for tests. Set right after construction.
    void setTransferLimits(const ResourceDownload::Limits &limits);

signals:
    void newImagesToAdd(QListVariantMap images);
    void finished();
    void error(QString msg);
    void installImage(QVariantMap image, bool isAutoInstall);
    // Reaches this download's own file downloads (abort()).
    void abortRequested();

protected slots:
    void downloadListJsonCompleted();
    void downloadListJsonFailed();
    void downloadImageJsonCompleted();
    void downloadImageJsonFailed();
    void downloadIconCompleted();
    void downloadIconFailed();
    void downloadFinished();
    void downloadAborted();

private:
    ResourceDownload *startFileDownload(const QString &url, const QString &fileName, int tag, const char *failedSlot,
                                        const char *completedSlot, bool withAbort = true);
    void connectAbort(ResourceDownload *first);
    // The module checks of an installation by URL; false, after error(),
    // when the description is refused.
    bool acceptedByUrl(const QVariantMap &image, const QString &fileUrl);
    // Keeps what the download holds, grown to bytes, until the end; false,
    // with a log line, when the budget cannot give that much or the list
    // would keep more than its share.
    bool keep(ResourceDownload *download, qint64 bytes);
    // A fresh folder <dirName>[_...] in WorkPath::Volatile; empty when no free
    // name is left.
    static QString makeImageFolder(const QString &dirName);

    ResourceDownload::Limits m_limits;
    QPointer<ResourceDownload> m_first;
    BudgetShare m_held;
};

bool imageIndexLessThan(const QVariantMap &a, const QVariantMap &b);
