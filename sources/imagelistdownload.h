#pragma once

#include "imagelist.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;
class ResourceDownload;

// Turns one image server feed into image maps: the list, each description
// (saved into a folder of its own in the RAM disk, WorkPath::Volatile) and each icon,
// delivered in one newImagesToAdd(). The second form fetches one description
// by its URL for an installation by URL. Deletes itself when done.
class ImageListDownload : public QObject
{
    Q_OBJECT
public:
    // A list naming more descriptions than this is refused as a whole.
    static constexpr int MaxListEntries = 1000;
    // Lists, descriptions and icons are small; anything bigger is refused.
    static constexpr qint64 MaxFileSize = 1024 * 1024;
    // All descriptions and icons of one download together: each of them is
    // kept in RAM (the icons in the catalogue, the descriptions on the RAM
    // disk), so many files at the single cap must not add up without end.
    static constexpr qint64 MaxTotalSize = 16 * 1024 * 1024;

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
    // False, with a log line, when size would go past MaxTotalSize.
    bool takeFromBudget(qint64 size, const QString &fileUrl);
    // The module checks of an installation by URL; false, after error(),
    // when the description is refused.
    bool acceptedByUrl(const QVariantMap &image, const QString &fileUrl);
    // A fresh folder <dirName>[_...] in WorkPath::Volatile; empty when no free
    // name is left.
    static QString makeImageFolder(const QString &dirName);

    qint64 m_keptBytes = 0;
};

bool imageIndexLessThan(const QVariantMap &a, const QVariantMap &b);
