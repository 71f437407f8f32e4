#pragma once

#include "imagesource.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// A list of image maps as it travels between the sources and the catalogue.
// Qt knows QList<QVariantMap> already; the name still has to be registered
// (registerImageListMetaTypes) for connections made by signature strings.
typedef QList<QVariantMap> QListVariantMap;

// Registers "QListVariantMap" and "ImageSource" for queued connections.
void registerImageListMetaTypes();

// Sort rule of the catalogue: feed index, then index within the feed.
bool compareImages(const QVariant &a, const QVariant &b);

// Space in MB that the partitions of the image's "emmc" block device need.
int imageNominalSize(const QVariantMap &image);

// Keys that belong to the sources and the catalogue, not to a description.
// A description that set them could pose as an image of another source or
// device, or point a medium's image at a server.
QStringList sourceOwnedImageKeys();
void removeSourceOwnedKeys(QVariantMap &image);

// Names in the RAM disk (WorkPath::Volatile) that the installer itself
// uses; no download folder may take them.
bool isReservedWorkingName(const QString &name);

// The one catalogue of installable images.
class ImageList : public QObject
{
    Q_OBJECT
public:
    // The description format versions this installer reads.
    static constexpr int MaxConfigFormat = 5;
    // What one file that a source reads for the catalogue may weigh: an
    // image list, a description, an icon, a medium's "zarn_config.json".
    // Real ones take a few KB (an icon tens of KB); anything bigger is
    // refused, from a server as from a medium.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    explicit ImageList(const QString &pid8, QObject *parent = nullptr);
    ~ImageList() override;

    QMutex mutex;
    QList<QVariantMap> images;
    QString pid8;

    void appendImage(const QVariantMap &image);
    // Images of a load that will not join the catalogue (a newer load of
    // their source replaced it): the description folders their download
    // made go, unless the catalogue lists them or an installation uses them.
    void discardImages(const QListVariantMap &dropped);

    // The folder of the installation in progress, which no clean-up may
    // remove; an empty text when none runs.
    void setFolderInUse(const QString &folder);
    QString folderInUse() const;

    // The module checks an image must pass to be installable here.
    static bool isProductSupported(const QString &pid8, const QVariantMap &image);
    static bool isConfigFormatSupported(const QVariantMap &image);
    // True when an installer image of imageVersion is newer than the running
    // installer's own version.
    static bool isInstallerNewer(const QString &imageVersion, const QString &ownVersion);

signals:
    void imageListUpdated();
    void installImage(QVariantMap image, bool isAutoInstall);

public slots:
    void addImages(QListVariantMap images);
    void removeImagesByBlockdev(QString blockdev);
    void removeImagesBySource(ImageSource source);

protected:
    void removeImageFolder(const QVariantMap &image);

private:
    bool mayRemoveFolder(const QString &folder) const;
    void removeUnreferencedFolders(const QList<QVariantMap> &removed);

    QString m_folderInUse;
};
