/*
 * Fetches either an image list with the descriptions and icons it names, or one single
 * description, and turns them into image maps. Each completed step starts the next downloads, and
 * pendingDownloads counts those still open, so completed() has to arrive before the same
 * download's finished(). When the count reaches zero, the maps are sorted and delivered in one
 * signal, and the object deletes itself. What is kept until then is charged to m_held, which draws
 * on the memory budget shared by all feeds. A single description that does not ask for automatic
 * installation is handed straight to the installer instead.
 */
#include "imagelistdownload.h"

#include "imagemapkeys.h"
#include "json.h"
#include "picturereader.h"
#include "resourcedownload.h"
#include "util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <algorithm>

namespace {

// Longest name a Linux file system takes for one path component.
const int kMaxNameBytes = 255;

} // namespace

// An image without an index is never less than another. The images sorted here all got theirs from
// their download's tag.
bool imageIndexLessThan(const QVariantMap &a, const QVariantMap &b)
{
    const QVariant ia = a.value(ImageKey::Index);
    const QVariant ib = b.value(ImageKey::Index);
    if (ia.isNull() || ib.isNull())
        return false;
    return ia.toInt() < ib.toInt();
}

ImageListDownload::ImageListDownload(const QString &url, int source, int feedIndex, QNetworkAccessManager *manager,
                                     QObject *parent)
    : QObject(parent)
    , url(url)
    , networkManager(manager)
    , mainWindow(parent)
    , feedIndex(feedIndex)
    , source(source)
    , singleImage(false)
{
    qDebug() << "Downloading image list from " << url;
    // Has to come before the first download, which copies its budget from m_held.
    m_held.setBudget(&DownloadBudget::shared());
    m_first = startFileDownload(url, QString(), 0, SLOT(downloadListJsonFailed()), SLOT(downloadListJsonCompleted()),
                                false);
    connectAbort(m_first);
}

ImageListDownload::ImageListDownload(const QString &url, int source, const QString &pid8,
                                     QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , url(url)
    , networkManager(manager)
    , mainWindow(parent)
    , source(source)
    , singleImage(true)
    , pid8(pid8)
{
    qDebug() << "Downloading single image description from " << url;
    m_held.setBudget(&DownloadBudget::shared());
    // The tag -1 becomes the image's Index, as there is no list position to record.
    m_first = startFileDownload(url, QString(), -1, SLOT(downloadImageJsonFailed()),
                                SLOT(downloadImageJsonCompleted()), false);
    connectAbort(m_first);
}

ImageListDownload::~ImageListDownload() = default;

// Reaches every download started so far that is still alive. Unlike downloadAborted, it does not
// emit finished() or delete this object itself.
void ImageListDownload::abort()
{
    emit abortRequested();
}

void ImageListDownload::setTransferLimits(const ResourceDownload::Limits &limits)
{
    m_limits = limits;
    // The first download was started in the constructor, before a caller could set limits, so it
    // is updated here; later ones pick up m_limits when they start.
    if (m_first)
        m_first->setLimits(limits);
}

ResourceDownload *ImageListDownload::startFileDownload(const QString &fileUrl, const QString &fileName, int tag,
                                                      const char *failedSlot, const char *completedSlot,
                                                      bool withAbort)
{
    // Counted at the start: a slot that launches follow-up downloads raises the count before its
    // own download is counted off, so it cannot touch zero in between.
    pendingDownloads += 1;
    // Created without a parent; downloadFinished disposes of it.
    auto *download = new ResourceDownload(networkManager, fileUrl, fileName, tag, nullptr, ImageList::MaxFileSize);
    // It must be the budget m_held uses, since takeOver moves bytes only between shares of the
    // same budget and gives them back otherwise.
    download->setBudget(m_held.budget());
    download->setLimits(m_limits);
    connect(download, SIGNAL(failed()), this, failedSlot);
    connect(download, SIGNAL(completed()), this, completedSlot);
    connect(download, SIGNAL(finished()), this, SLOT(downloadFinished()));
    connect(this, SIGNAL(abortRequested()), download, SLOT(abortDownload()));
    if (withAbort && mainWindow)
        connect(mainWindow, SIGNAL(abortAllDownloads()), download, SLOT(abortDownload()));
    return download;
}

// Qt calls slots in the order they were connected. That is why the constructors pass false for
// withAbort: a connection made in startFileDownload would put the first download ahead of this
// object.
void ImageListDownload::connectAbort(ResourceDownload *first)
{
    if (!mainWindow)
        return;
    // This object hears an abort before its first download does, so its own
    // finished() comes first.
    connect(mainWindow, SIGNAL(abortAllDownloads()), this, SLOT(downloadAborted()));
    connect(mainWindow, SIGNAL(abortAllDownloads()), first, SLOT(abortDownload()));
}

// After an error no further download starts, so this download's finished() brings the count to
// zero and an empty list is delivered. A list without "images" ends the same way, but without an
// error.
void ImageListDownload::downloadListJsonCompleted()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    const QVariant json = parseJson(download->data);
    download->deleteLater();
    if (json.isNull()) {
        emit error(tr("Error parsing list JSON downloaded from server"));
        return;
    }
    const QVariantMap list = json.toMap();
    if (list.value(ImageKey::ConfigFormat).toInt() > 1) {
        emit error(tr("Image list config format not supported!"));
        return;
    }
    const QVariantList entries = list.value(QStringLiteral("images")).toList();
    // Checked before the first entry is requested, so an oversized list is refused whole, not cut
    // short.
    if (entries.size() > MaxListEntries) {
        emit error(tr("Error downloading image list: the list names %1 images, more than the %2 accepted\nURL: %3")
                       .arg(entries.size())
                       .arg(MaxListEntries)
                       .arg(download->url));
        return;
    }
    const QString directory = pathDirectory(download->url);
    // The position in the list travels as the tag and becomes the image's Index, which restores
    // the list's order whatever order the replies come in.
    int i = 0;
    for (const QVariant &entry : entries) {
        QString entryUrl = entry.toString();
        if (!entryUrl.startsWith(QLatin1String("http")))
            entryUrl = directory + entryUrl;
        startFileDownload(entryUrl, QString(), i, SLOT(downloadImageJsonFailed()), SLOT(downloadImageJsonCompleted()));
        i += 1;
    }
}

// Failure of the list itself is reported to the user, because nothing can be shown without it; a
// failed description or icon is only logged. A networkError of 0 means that the server answered,
// so its HTTP status is given instead.
void ImageListDownload::downloadListJsonFailed()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    if (download->networkError != 0)
        emit error(tr("Error downloading image list: %1\nURL: %2\nPlease try again.")
                       .arg(download->errorString, download->url));
    else
        emit error(tr("Error downloading image list: HTTP status code %1\nURL: %2")
                       .arg(download->httpStatus)
                       .arg(download->url));
}

// Returns a new folder in the working area, or an empty text if no name fits. If "image" and
// "image_" are taken, the result is "image__". The limit applies to encoded bytes, not characters,
// so a name with non-ASCII letters reaches it sooner.
QString ImageListDownload::makeImageFolder(const QString &dirName)
{
    QString name = dirName;
    auto taken = [](const QString &n) {
        // exists() follows links and is false for a dangling one, so links are tested separately.
        const QFileInfo fi(WorkPath::Volatile + QLatin1Char('/') + n);
        return fi.exists() || fi.isSymLink() || isReservedWorkingName(n);
    };
    while (taken(name)) {
        name += QLatin1Char('_');
        if (QFile::encodeName(name).size() > kMaxNameBytes)
            return QString();
    }
    if (name.isEmpty() || QFile::encodeName(name).size() > kMaxNameBytes)
        return QString();
    const QString folder = WorkPath::Volatile + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    return folder;
}

// Order matters: charge the memory, strip the keys a description may not set, check, and only then
// create the folder and write the source's own keys. A return before the image is appended leaves
// just this image out; the rest of the list goes on.
void ImageListDownload::downloadImageJsonCompleted()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    // By heldBy's count, the 14 bytes of {"name":"abc"} take 224: 64 for the map's data, 64 for
    // the node, and 48 each for the key and the text.
    QVariantMap image = parseJson(download->data).toMap();
    // Kept as a map, which takes up to twenty times its text.
    if (!keep(download, qMax<qint64>(download->data.size(), DownloadBudget::heldBy(image))))
        return;
    // The description may not speak for the source: its keys would point a
    // medium's image at a server or tie it to another device.
    removeSourceOwnedKeys(image);

    const QString base = pathDirectory(download->url);
    const QString directoryName = lastDirectoryName(base);
    const QString fileName = pathFileName(download->url);

    // Checked before anything is saved: a refused description leaves no
    // folder in the RAM disk, however often a peer asks.
    const bool byUrl = singleImage && !image.value(ImageKey::AutoInstall).toBool();
    // A single description that asks for automatic installation is not checked here: it goes on to
    // the catalogue, whose addImages applies the checks and starts it.
    if (byUrl && !acceptedByUrl(image, download->url))
        return;

    const QString folder = makeImageFolder(directoryName);
    if (folder.isEmpty()) {
        // Every free name is too long: writing into a folder of another
        // image would replace that image's description.
        qDebug() << "No free folder for the image description from" << download->url;
        return;
    }
    image.insert(ImageKey::Folder, folder);
    image.insert(ImageKey::Index, download->tag);
    // A size stated by the description wins; the sum over its partitions only fills the gap.
    if (!image.contains(ImageKey::NominalSize))
        image.insert(ImageKey::NominalSize, imageNominalSize(image));

    QFile file(folder + QLatin1Char('/') + fileName);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(download->data);
    file.close();

    image.insert(ImageKey::ImageInfo, fileName);
    image.insert(ImageKey::BaseUrl, base);
    image.insert(ImageKey::Source, source);
    image.insert(ImageKey::FeedIndex, feedIndex);

    // Handed over without joining the images, so it is not delivered to the catalogue as well, and
    // its icon is not fetched.
    if (byUrl) {
        qDebug() << "Starting installation of image.json provided by zarnctl";
        emit installImage(image, false);
        return;
    }

    // Added before the icon is requested, so a failed icon costs only the picture.
    images.append(image);

    const QVariant iconValue = image.value(ImageKey::Icon);
    const QString icon = iconValue.toString();
    if (icon.isNull())
        return;
    const QString iconUrl = icon.startsWith(QLatin1String("http")) ? icon : base + icon;
    // Carries the description's tag, by which downloadIconCompleted finds the image again.
    startFileDownload(iconUrl, icon, download->tag, SLOT(downloadIconFailed()), SLOT(downloadIconCompleted()));
}

bool ImageListDownload::acceptedByUrl(const QVariantMap &image, const QString &fileUrl)
{
    // An installation by URL gets the same module checks as the catalogue
    // applies, or it could install an image made for another product.
    const QString name = image.value(ImageKey::Name).toString();
    if (!ImageList::isProductSupported(pid8, image)) {
        qDebug() << "Refusing image by URL: not made for product" << pid8;
        emit error(tr("The image \"%1\" is not made for this module (product number %2).\nURL: %3")
                       .arg(name, pid8, fileUrl));
        return false;
    }
    if (!ImageList::isConfigFormatSupported(image)) {
        qDebug() << "Refusing image by URL: config format" << image.value(ImageKey::ConfigFormat);
        emit error(tr("The image \"%1\" uses a description format that this installer does not "
                      "support.\nURL: %2")
                       .arg(name, fileUrl));
        return false;
    }
    return true;
}

// Moves a download's charge to the list, so that it outlives the download. The argument is the
// total for this download, not an addition: a share holding 3000 bytes that is asked for 40000
// takes 37000 more. On false the caller must drop the data.
bool ImageListDownload::keep(ResourceDownload *download, qint64 bytes)
{
    BudgetShare &share = download->budgetShare();
    const DownloadBudget *budget = share.budget();
    // Caps what one list may keep, apart from the limit on all downloads together. Without a
    // budget neither limit applies.
    const qint64 listShare = budget ? budget->capacity() / BudgetShareDivisor : 0;
    if (budget && m_held.bytes() + bytes > listShare) {
        qWarning().noquote() << "Left out" << download->url << "of" << url << ": it takes" << bytes
                             << "bytes, and the list keeps" << m_held.bytes() << "of the" << listShare
                             << "one list may";
        return false;
    }
    // Only a share with a budget can refuse, so budget is not null in this branch.
    if (!share.growTo(bytes)) {
        qWarning().noquote() << "Left out" << download->url << "of" << url << ": it takes" << bytes
                             << "bytes, and the downloads in flight hold" << budget->inUse() << "of the"
                             << budget->capacity() << "they may";
        return false;
    }
    // Empties the download's share; m_held gives the bytes back after delivery, or when this
    // object is destroyed.
    m_held.takeOver(share);
    return true;
}

void ImageListDownload::downloadImageJsonFailed()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    if (download->networkError != 0)
        qDebug() << "Getting image JSON failed:" << download->errorString;
    else
        qDebug() << "Getting image JSON failed: HTTP status code" << download->httpStatus;
}

void ImageListDownload::downloadIconCompleted()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    // Decoded once, here, at the size the list shows: not again at every
    // change of the catalogue. Only the decoded icon is kept; the file's
    // bytes go with the download.
    const QImage icon = picture::fromData(download->data, picture::Icon, picture::IconSize, download->url);
    // A share never shrinks by growTo. Without this release, a 50000-byte file decoded to 16384
    // bytes would stay charged at 50000.
    download->budgetShare().release();
    // An icon that cannot be decoded or afforded is left out, and its image stays in the list
    // without one.
    if (icon.isNull() || !keep(download, icon.sizeInBytes()))
        return;
    const QVariant tag(download->tag);
    // Searched by index, because images are still in order of arrival and a position would not
    // match the tag.
    for (QVariantMap &image : images) {
        if (image.value(ImageKey::Index) == tag)
            image.insert(ImageKey::IconImage, icon);
    }
}

void ImageListDownload::downloadIconFailed()
{
    auto *download = qobject_cast<ResourceDownload *>(sender());
    if (!download)
        return;
    qDebug() << "Error downloading icon" << download->url;
}

// Runs once for each download that ends, whatever its result, and the last one delivers.
void ImageListDownload::downloadFinished()
{
    pendingDownloads -= 1;
    if (pendingDownloads == 0) {
        // Descriptions arrive in any order; this puts them back into that of the list.
        std::sort(images.begin(), images.end(), imageIndexLessThan);
        emit newImagesToAdd(images);
        // Delivered: the catalogue holds them now.
        m_held.release();
        emit finished();
        deleteLater();
    }
    // Frees each download as it ends, not only the last one; sender() is null if this is called
    // directly rather than by a signal.
    if (QObject *download = sender())
        download->deleteLater();
}

// Ends at once without delivering the images gathered so far. The downloads are not children of
// this object and are stopped by their own connections to the abort signal.
void ImageListDownload::downloadAborted()
{
    emit finished();
    deleteLater();
}
