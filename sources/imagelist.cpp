/*
 * Keeps one mutex-guarded catalogue of image maps that the sources fill and empty, and decides
 * which image may install itself. addImages judges each incoming map against this module, marks
 * it, gives it a URI and sorts it in, while the two remove slots take a device's or a source's
 * images out again. Removing a remote source's images, or discarding a load, also deletes
 * description folders that no remaining image names. Every deletion passes through
 * mayRemoveFolder, which spares the installation in progress. Change signals are emitted after the
 * mutex is released.
 */
#include "imagelist.h"

#include "configblock.h"
#include "imagemapkeys.h"
#include "util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QMutexLocker>
#include <QVersionNumber>

#include <algorithm>

// The comparison is exact and case-sensitive. It serves both sides of a folder's life:
// makeImageFolder avoids these names, and mayRemoveFolder refuses to delete them.
bool isReservedWorkingName(const QString &name)
{
    // The installer's own entries beside the download folders.
    static const QStringList reserved{WorkPath::MarketingDirName, WorkPath::ProgressFifoName,
                                      WorkPath::ChecksumFifoName, WorkPath::LogFileName};
    return reserved.contains(name);
}

void registerImageListMetaTypes()
{
    qRegisterMetaType<QListVariantMap>("QListVariantMap");
    qRegisterMetaType<ImageSource>("ImageSource");
}

// A missing key reads as 0. Feed 0, index 7 comes before feed 1, index 0, because the index counts
// only within equal feeds.
bool compareImages(const QVariant &a, const QVariant &b)
{
    const QVariantMap ma = a.toMap();
    const QVariantMap mb = b.toMap();
    const int fa = ma.value(ImageKey::FeedIndex).toInt();
    const int fb = mb.value(ImageKey::FeedIndex).toInt();
    if (fa != fb)
        return fa < fb;
    return ma.value(ImageKey::Index).toInt() < mb.value(ImageKey::Index).toInt();
}

// Two "emmc" partitions of 64 and 512 give 576. Other block devices are skipped, and a partition
// without a nominal size adds 0.
int imageNominalSize(const QVariantMap &image)
{
    qint64 sum = 0;
    const QVariantList blockdevs = image.value(ImageKey::Blockdevs).toList();
    for (const QVariant &bd : blockdevs) {
        const QVariantMap blockdev = bd.toMap();
        if (blockdev.value(ImageKey::Name).toString() != QLatin1String("emmc"))
            continue;
        const QVariantList partitions = blockdev.value(ImageKey::Partitions).toList();
        for (const QVariant &p : partitions)
            sum += p.toMap().value(ImageKey::PartitionSizeNominal).toInt();
    }
    return int(sum);
}

QStringList sourceOwnedImageKeys()
{
    return QStringList{ImageKey::BaseUrl,   ImageKey::SourceBlockdev, ImageKey::Source,         ImageKey::Folder,
                       ImageKey::FolderName, ImageKey::ImageInfo,     ImageKey::FeedIndex,      ImageKey::Index,
                       ImageKey::IconImage, ImageKey::SupportedImage, ImageKey::SupportedConfigFormat, ImageKey::Uri};
}

// Must run before the source writes its own values into the map, since it would strip those as
// well.
void removeSourceOwnedKeys(QVariantMap &image)
{
    static const QStringList keys = sourceOwnedImageKeys();
    for (const QString &key : keys)
        image.remove(key);
}

ImageList::ImageList(const QString &pid8, QObject *parent)
    : QObject(parent)
    , pid8(pid8)
{
    registerImageListMetaTypes();
}

ImageList::~ImageList() = default;

bool ImageList::isProductSupported(const QString &pid8, const QVariantMap &image)
{
    const QStringList productIds = image.value(ImageKey::SupportedProductIds).toStringList();
    return ConfigBlock::isProductSupported(pid8, productIds);
}

// A description without the key reads as format 0 and passes; 5 is the last one accepted, 6 is
// refused.
bool ImageList::isConfigFormatSupported(const QVariantMap &image)
{
    return image.value(ImageKey::ConfigFormat).toInt() <= MaxConfigFormat;
}

// The numbers decide first and text suffixes are ignored by them: own 2.0 against image 2.1 is
// true. With equal numbers only a step from a "devel" build to a release counts as newer, so
// 2.0-devel against 2.0 is true and 2.0 against 2.0 is false.
bool ImageList::isInstallerNewer(const QString &imageVersion, const QString &ownVersion)
{
    const QVersionNumber own = QVersionNumber::fromString(ownVersion);
    const QVersionNumber image = QVersionNumber::fromString(imageVersion);
    const int cmp = QVersionNumber::compare(own, image);
    if (cmp < 0)
        return true;
    if (cmp > 0)
        return false;
    return ownVersion.contains(QLatin1String("devel")) && !imageVersion.contains(QLatin1String("devel"));
}

// Works on its own copy of the list, so the marks set here do not reach the sender's maps. At most
// one installation is requested per call, however many images ask for it.
void ImageList::addImages(QListVariantMap newImages)
{
    QVariantMap candidate;
    bool haveCandidate = false;
    {
        QMutexLocker lock(&mutex);
        for (QVariantMap &image : newImages) {
            const QString folderName = image.value(ImageKey::FolderName).toString();
            const bool autoinstall = image.value(ImageKey::AutoInstall).toBool();
            const bool isInstaller = image.value(ImageKey::IsInstaller).toBool();
            const QString version = image.value(ImageKey::Version).toString();

            const bool supported = isProductSupported(pid8, image);
            const bool formatAccepted = isConfigFormatSupported(image);
            const QVariant sourceValue = image.value(ImageKey::Source);
            const int source = sourceValue.isValid() ? sourceValue.toInt() : 0;

            image.insert(ImageKey::SupportedImage, supported);
            image.insert(ImageKey::SupportedConfigFormat, formatAccepted);

            // Only unsupported images from the internet are dropped, together with their
            // downloaded folder. Those of other sources stay listed with the flag set to false, as
            // do images whose description format is too new.
            if (source == SOURCE_INTERNET && !supported) {
                removeImageFolder(image);
                continue;
            }

            // An installer image must also be newer than the running installer; otherwise the same
            // version would ask to be installed again each time it is found.
            const bool asksForInstall = supported && formatAccepted && autoinstall
                && (!isInstaller || isInstallerNewer(version, installerVersion()));

            QString uri;
            if (source == SOURCE_USB)
                uri = QStringLiteral("usb:/") + folderName;
            else if (source == SOURCE_SDCARD)
                uri = QStringLiteral("sdcard:/") + folderName;
            else
                uri = image.value(ImageKey::BaseUrl).toString();
            image.insert(ImageKey::Uri, uri);

            // A later match overwrites an earlier one, so the last in the incoming order wins, not
            // the last in catalogue order.
            if (asksForInstall) {
                candidate = image;
                haveCandidate = true;
            }

            images.append(image);
        }
        // The whole catalogue is sorted, as new images may belong between older ones.
        if (!images.isEmpty())
            std::sort(images.begin(), images.end(),
                      [](const QVariantMap &a, const QVariantMap &b) { return compareImages(a, b); });
    }
    // Signals go out unlocked: the install slot runs nested event loops in
    // which HTTP requests take the mutex again.
    if (haveCandidate)
        emit installImage(candidate, true);
    emit imageListUpdated();
}

void ImageList::removeImagesByBlockdev(QString blockdev)
{
    bool removedAny = false;
    {
        QMutexLocker lock(&mutex);
        for (auto it = images.begin(); it != images.end();) {
            const QVariant device = it->value(ImageKey::SourceBlockdev);
            // Without the validity test, an image that has no device would match an empty
            // blockdev.
            if (device.isValid() && device.toString() == blockdev) {
                it = images.erase(it);
                removedAny = true;
            } else {
                ++it;
            }
        }
    }
    if (removedAny)
        emit imageListUpdated();
}

void ImageList::removeImagesBySource(ImageSource source)
{
    // The removed maps are kept because their folders can be judged only once all of them have
    // left the catalogue.
    QList<QVariantMap> removed;
    {
        QMutexLocker lock(&mutex);
        for (auto it = images.begin(); it != images.end();) {
            const QVariant s = it->value(ImageKey::Source);
            // A missing source would read as 0, hence the validity test before the comparison.
            if (s.isValid() && s.toInt() == int(source)) {
                removed.append(*it);
                it = images.erase(it);
            } else {
                ++it;
            }
        }
        // A reload saves every description into a fresh folder: the old
        // ones must go with their images or the RAM disk fills up.
        if (isRemoteSource(source))
            removeUnreferencedFolders(removed);
    }
    if (!removed.isEmpty())
        emit imageListUpdated();
}

// Adds the map as it is: no checks, no sorting and no signal, unlike addImages.
void ImageList::appendImage(const QVariantMap &image)
{
    QMutexLocker lock(&mutex);
    images.append(image);
}

void ImageList::discardImages(const QListVariantMap &dropped)
{
    QMutexLocker lock(&mutex);
    removeUnreferencedFolders(dropped);
}

void ImageList::setFolderInUse(const QString &folder)
{
    m_folderInUse = folder;
}

QString ImageList::folderInUse() const
{
    return m_folderInUse;
}

bool ImageList::mayRemoveFolder(const QString &folder) const
{
    if (folder.isEmpty())
        return false;
    // A trailing slash would leave the file name empty and make path() the folder itself; cleaning
    // also resolves "..", which could otherwise lead out of the working area.
    const QString clean = QDir::cleanPath(folder);
    const QFileInfo fi(clean);
    // Only a folder a download made: a direct child of the working area,
    // never a link, never one of the installer's own working files.
    if (fi.path() != WorkPath::Volatile || isReservedWorkingName(fi.fileName()))
        return false;
    if (fi.isSymLink())
        return false;
    if (!m_folderInUse.isEmpty() && clean == QDir::cleanPath(m_folderInUse))
        return false;
    return true;
}

// The caller holds the mutex and has already taken the removed images out of the list, or they
// would count as references to their own folders. If two removed images share a folder, the first
// deletes it and the second finds nothing to do.
void ImageList::removeUnreferencedFolders(const QList<QVariantMap> &removed)
{
    for (const QVariantMap &image : removed) {
        const QString folder = QDir::cleanPath(image.value(ImageKey::Folder).toString());
        const bool stillListed = std::any_of(images.cbegin(), images.cend(), [&folder](const QVariantMap &other) {
            return QDir::cleanPath(other.value(ImageKey::Folder).toString()) == folder;
        });
        if (!stillListed)
            removeImageFolder(image);
    }
}

void ImageList::removeImageFolder(const QVariantMap &image)
{
    const QString folder = image.value(ImageKey::Folder).toString();
    if (!mayRemoveFolder(folder))
        return;
    // A folder that is already gone is no failure and is not logged.
    if (!QFileInfo(folder).isDir())
        return;
    // With what lies in it: side files of an installation may have been
    // stored in sub-directories of the folder. Links in it are removed, never
    // followed.
    if (!removeDirRecursively(folder))
        qDebug() << "The folder" << folder << "could not be removed completely";
}
