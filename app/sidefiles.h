#pragma once

// The side files of an installation: the files of a remote image that are
// fetched from its base URL into its folder before it is written (the slides
// tarball, the prepare, wrap-up and error scripts, the boot loader
// environment, the licence and the release notes). Here are which there are
// and in what order, the check of their names, what each may weigh, the
// reading of the texts and the downloads. What a result means for the
// installation (counting, boxes, going on) is the road's.

#include "confinedpath.h"
#include "resourcedownload.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;

class SideFiles : public QObject
{
    Q_OBJECT
public:
    // Side files are capped by what such a file can reasonably be: a slides
    // tarball holds pictures; the text side files (scripts, the boot loader
    // environment, licence and release notes, which may carry pictures of
    // their own) are TextMaxSize each, a cap that whatever reads such a text
    // shares.
    static constexpr qint64 MarketingMaxSize = 64 * 1024 * 1024;
    static constexpr qint64 TextMaxSize = 16 * 1024 * 1024;

    struct File {
        QString key;
        QString url;
        QString localFile;
        qint64 maxSize = TextMaxSize;
    };
    // The side files of a remote image in the order they are fetched. False
    // when a name would leave the image's folder or names something there
    // that is not a regular file; *refusedName then holds the name and
    // *refusal why.
    static bool list(const QVariantMap &image, QList<File> *files, QString *refusedName = nullptr,
                     confinedpath::ImageFileRefusal *refusal = nullptr);
    // The cap of the side file stored as localFile.
    static qint64 maxSizeOf(const QString &localFile);
    // The text of a licence or release notes that the description names in
    // the image's folder, as UTF-8 up to its first NUL byte. Only a regular
    // file inside the folder within TextMaxSize is read: on a medium the
    // licence can be a FIFO, which would hold the installer before anyone
    // could accept, or a file of any size. Anything else reads as empty, as
    // a file that cannot be read.
    static QString text(const QString &folder, const QString &name);

    explicit SideFiles(QObject *parent = nullptr);

    // The time limits of the downloads (ResourceDownload's by default).
    void setLimits(const ResourceDownload::Limits &limits) { m_limits = limits; }

    // The installation whose files arrive from now on; what an earlier one
    // fetched is dropped when it comes. Its folder is there.
    void setInstallation(int serial);
    // The installation's folder has been removed: its files that still
    // arrive are not stored, they would bring the folder back.
    void folderRemoved() { m_folderRemoved = true; }
    // Starts one download into localFile for the current installation.
    void fetch(QNetworkAccessManager *manager, const QString &url, const QString &localFile, qint64 maxSize);

    // The results of a download that fetch() started, which leads them here
    // itself. The download is released once the receivers of arrived() or
    // failed() have returned (a box, the whole installation may come first):
    // it still emits finished() after these.
    void downloadCompleted(ResourceDownload *download);
    void downloadFailed(ResourceDownload *download);

signals:
    // A file of the current installation arrived while its folder is there;
    // saved tells whether it could be stored.
    void arrived(const QString &url, bool saved);
    // A download of the current installation failed: why is the download's
    // error text ("timed out", too large, refused) when it has one.
    void failed(const QString &url, const QString &why, int httpStatus);

private:
    bool isCurrent(ResourceDownload *download, const char *what) const;

    int m_installation = 0;
    bool m_folderRemoved = false;
    ResourceDownload::Limits m_limits;
};
