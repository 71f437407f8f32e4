#include "mediapollthread.h"

#include "downloadbudget.h"
#include "imagemapkeys.h"
#include "json.h"
#include "moduleinformation.h"
#include "picturereader.h"
#include "processrunner.h"
#include "systemtools.h"
#include "util.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

namespace {

const char kConfigFileName[] = "zarn_config.json";

QString mountPoint()
{
    return WorkPath::MediaMountPoint;
}

// Runs a program without a shell; true when it succeeded. A program still
// running after the time-out is killed; why one failed is logged.
bool runProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    const ProcessResult r = runProcess(ProcessSpec(program, arguments, timeoutMs));
    if (!r.succeeded())
        qDebug().noquote() << failureText(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')), r);
    return r.succeeded();
}

// A plain file of the medium itself, small enough to read: no link (it could
// lead off the medium, to "/dev/zero" or "/proc"), no device or pipe.
bool isReadableMediaFile(const QFileInfo &fi)
{
    return !fi.isSymLink() && fi.isFile() && fi.size() <= MediaPollThread::MaxFileSize;
}

} // namespace

MediaPollThread::MediaPollThread(ModuleInformation *moduleInformation, QObject *parent)
    : QThread(parent)
    , moduleInformation(moduleInformation)
{
    registerImageListMetaTypes();
    QDir().mkpath(mountPoint());
    if (isMounted(mountPoint())) {
        // Left mounted by an earlier run: whoever held the token is gone.
        mountMutex.takeOver();
        unmount();
    }
}

MediaPollThread::~MediaPollThread()
{
    stop();
    wait();
}

void MediaPollThread::stop()
{
    requestInterruption();
    stopping = true;
    QMutexLocker lock(&pauseMutex);
    pauseCondition.wakeAll();
}

bool MediaPollThread::stopRequested() const
{
    return stopping || isInterruptionRequested();
}

bool MediaPollThread::pause(int msecs)
{
    QMutexLocker lock(&pauseMutex);
    QDeadlineTimer deadline(msecs);
    while (!stopRequested() && !deadline.hasExpired())
        pauseCondition.wait(&pauseMutex, deadline);
    return !stopRequested();
}

void MediaPollThread::run()
{
    if (!pause(100))
        return;
    qDebug() << "Scanning media initially...";
    pollMedia();
    if (stopRequested())
        return;
    emit firstScanFinished();
    while (pause(1000))
        pollMedia();
}

void MediaPollThread::pollMedia()
{
    // The main window may hold the poll mutex for a whole installation; a
    // stop request must still get through.
    while (!pollMutex.tryLock(100)) {
        if (stopRequested())
            return;
    }
    currentScan.clear();
    scanRemovableDevices(QStringLiteral("sd*"));
    scanSdCards();
    if (stopRequested()) {
        // An interrupted pass has not seen every device: no removals.
        pollMutex.unlock();
        return;
    }
    const QSet<QString> removed = previousScan - currentScan;
    for (const QString &device : removed)
        emit removedBlockdev(device);
    previousScan = currentScan;
    pollMutex.unlock();
}

void MediaPollThread::scanRemovableDevices(const QString &nameFilter)
{
    const QStringList disks =
        QDir(QStringLiteral("/sys/block/")).entryList({nameFilter}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : disks) {
        const QByteArray removable =
            readFileContents(QStringLiteral("/sys/block/") + name + QStringLiteral("/removable"));
        if (!removable.startsWith('1'))
            continue;
        checkBlockdev(SOURCE_USB, name);
        // The disk's name and a number: "sdaa" is a disk of its own, not a
        // partition of "sda" (it is scanned as a disk, and once only).
        const QRegularExpression partitionName(QStringLiteral("\\A") + QRegularExpression::escape(name)
                                               + QStringLiteral("[0-9]+\\z"));
        const QStringList candidates =
            QDir(QStringLiteral("/dev")).entryList({name + QStringLiteral("?*")}, QDir::System, QDir::Name);
        for (const QString &partition : candidates)
            if (partitionName.match(partition).hasMatch())
                checkBlockdev(SOURCE_USB, partition);
    }
}

void MediaPollThread::scanSdCards()
{
    const QStringList cards = QDir(QStringLiteral("/sys/block/"))
                                  .entryList({QStringLiteral("mmcblk*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    const bool emmc = moduleInformation && moduleInformation->storageClass() == STORAGE_EMMC;
    const QStringList internal = moduleInformation ? moduleInformation->internalDevices() : QStringList();
    for (const QString &name : cards) {
        if (emmc && internal.contains(name))
            continue;
        if (name.contains(QLatin1String("rpmb")))
            continue;
        checkBlockdev(SOURCE_SDCARD, name);
        const QStringList partitions =
            QDir(QStringLiteral("/dev")).entryList({name + QStringLiteral("p?")}, QDir::System, QDir::Name);
        for (const QString &partition : partitions)
            checkBlockdev(SOURCE_SDCARD, partition);
    }
}

void MediaPollThread::checkBlockdev(int source, const QString &name)
{
    const QString device = QStringLiteral("/dev/") + name;
    currentScan.insert(device);
    if (previousScan.contains(device))
        return;
    if (stopRequested())
        return;
    if (systemtools::getFsType(device).isEmpty())
        return;
    if (!mount(device)) {
        emit errorMounting(device);
        return;
    }
    qDebug() << "Reading images from media" << device;
    readZarnConfig(mountPoint());
    const QList<QVariantMap> images = readImagesFromMedia(mountPoint(), device, source);
    unmount();
    emit newImagesToAdd(images);
}

bool MediaPollThread::mount(const QString &device)
{
    QElapsedTimer waited;
    waited.start();
    while (!mountMutex.tryAcquire(2000)) {
        qDebug() << "Trying to mount" << device << ", but something else still mounted...?";
        if (!isMounted(mountPoint())) {
            // Nothing is mounted: the holder is stale; carry on as holder.
            mountMutex.takeOver();
            break;
        }
        if (waited.elapsed() >= MountWaitLimitMs || stopRequested()) {
            // Still in use (an unmount that failed): give up rather than
            // keep the poll mutex forever.
            qDebug() << "Error mounting external device" << device << "to" << mountPoint();
            return false;
        }
    }

    // A medium is anyone's: a device node on it would let an image file
    // read (or a tool write) the module's own flash, and a set-user-ID
    // program on it would run as root.
    const QStringList args{QStringLiteral("-o"), QStringLiteral("ro,nodev,nosuid"), device, mountPoint()};
    if (runProgram(QStringLiteral("mount"), args, MountTimeoutMs))
        return true;

    if (isMounted(mountPoint())) {
        // A mount that timed out may still have happened: undo it, or keep
        // the token when even that fails.
        unmount();
    } else {
        mountMutex.release();
    }
    qDebug() << "Error mounting external device" << device << "to" << mountPoint();
    return false;
}

bool MediaPollThread::unmount()
{
    if (!runProgram(QStringLiteral("umount"), {mountPoint()}, MountTimeoutMs)) {
        qDebug() << "Error unmounting external device" << mountPoint();
        if (!runProgram(QStringLiteral("umount"), {QStringLiteral("-f"), mountPoint()}, MountTimeoutMs)) {
            qDebug() << "Error force unmounting external device" << mountPoint();
            return false;
        }
    }
    qDebug() << "Umounted external device" << mountPoint();
    mountMutex.release();
    return true;
}

QString MediaPollThread::mountPointOfLine(const QByteArray &line)
{
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 2)
        return QString();
    // The kernel writes blanks, tabs, line feeds and backslashes in paths as
    // three-digit octal escapes.
    const QByteArray &field = fields.at(1);
    QByteArray decoded;
    decoded.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            const QByteArray octal = field.mid(i + 1, 3);
            bool ok = octal.size() == 3;
            for (char c : octal)
                ok = ok && c >= '0' && c <= '7';
            if (ok) {
                decoded.append(char(octal.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        decoded.append(field.at(i));
    }
    return QFile::decodeName(decoded);
}

bool MediaPollThread::isMounted(const QString &path)
{
    QFile mounts(QStringLiteral("/proc/mounts"));
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (true) {
        const QByteArray line = mounts.readLine();
        if (line.isEmpty())
            break;
        if (mountPointOfLine(line.trimmed()) == path)
            return true;
    }
    return false;
}

void MediaPollThread::readZarnConfig(const QString &mountPoint)
{
    const QFileInfo fi(mountPoint + QLatin1Char('/') + QLatin1String(kConfigFileName));
    if (!fi.exists() && !fi.isSymLink())
        return;
    if (!isReadableMediaFile(fi)) {
        qDebug() << "Ignoring" << fi.filePath() << ": not a plain file of at most" << MaxFileSize << "bytes";
        return;
    }
    const QVariantMap config = loadJsonFile(fi.filePath()).toMap();

    const QString defaultFeed = QStringLiteral("show_default_feed");
    if (config.contains(defaultFeed) && !config.value(defaultFeed).toBool()) {
        emit disableFeed(defaultFeed);
        qDebug() << "Default feed disabled";
    }
    const QString thirdPartyFeed = QStringLiteral("show_3rdparty_feed");
    if (config.contains(thirdPartyFeed) && !config.value(thirdPartyFeed).toBool()) {
        emit disableFeed(thirdPartyFeed);
        qDebug() << "3rd Party feed disabled";
    }
    const QVariant lists = config.value(QStringLiteral("image_lists"));
    QStringList urls;
    if (lists.type() == QVariant::String)
        urls << lists.toString();
    else if (lists.type() == QVariant::List)
        urls = lists.toStringList();
    if (urls.isEmpty())
        return;
    if (urls.size() > MaxImageListUrls) {
        qDebug() << "Only the first" << MaxImageListUrls << "of" << urls.size() << "image list URLs are used";
        urls = urls.mid(0, MaxImageListUrls);
    }
    qDebug() << "Adding URLs to URL list" << urls;
    for (const QString &url : qAsConst(urls))
        emit newImageUrl(url);
}

QList<QVariantMap> MediaPollThread::readImagesFromMedia(const QString &mountPoint, const QString &device, int source)
{
    QList<QVariantMap> result;
    qint64 keptBytes = 0;
    const QDir root(mountPoint);
    const QList<QFileInfo> files = findImageJsonFiles(mountPoint, 0);
    for (const QFileInfo &file : files) {
        const QString folder = file.absolutePath();
        const QString folderName = root.relativeFilePath(folder);
        qDebug() << "Adding image" << folderName << "from" << device;
        if (!isReadableMediaFile(file)) {
            qDebug() << "Skipping" << file.filePath() << ": larger than" << MaxFileSize << "bytes";
            continue;
        }
        if (keptBytes + file.size() > MaxTotalSize) {
            qDebug() << "Skipping" << file.filePath() << ": the descriptions and icons of" << device << "exceed"
                     << MaxTotalSize << "bytes together";
            continue;
        }
        QVariantMap image = loadJsonFile(file.filePath()).toMap();
        // Counted at what it takes parsed, as a network feed's is.
        const qint64 held = qMax(file.size(), DownloadBudget::heldBy(image));
        if (keptBytes + held > MaxTotalSize) {
            qDebug() << "Skipping" << file.filePath() << ": the descriptions and icons of" << device << "exceed"
                     << MaxTotalSize << "bytes together";
            continue;
        }
        keptBytes += held;
        // A description on a medium must not make itself a network image or
        // one of another device.
        removeSourceOwnedKeys(image);
        image.insert(ImageKey::FolderName, folderName);
        image.insert(ImageKey::Folder, folder);
        image.insert(ImageKey::Source, source);
        image.insert(ImageKey::FeedIndex, -2);
        if (!image.contains(ImageKey::NominalSize))
            image.insert(ImageKey::NominalSize, imageNominalSize(image));
        const QVariant iconValue = image.value(ImageKey::Icon);
        const QString icon = iconValue.toString();
        if (iconValue.type() == QVariant::String && !icon.isEmpty() && !icon.contains(QLatin1Char('/'))) {
            const QFileInfo iconFile(folder + QLatin1Char('/') + icon);
            QImage iconImage;
            if (isReadableMediaFile(iconFile)) {
                // Decoded here, in the poller's thread, at the size the list
                // shows; only that is kept.
                iconImage = picture::fromFile(iconFile.filePath(), MaxFileSize, picture::Icon, picture::IconSize);
                if (keptBytes + iconImage.sizeInBytes() > MaxTotalSize)
                    iconImage = QImage();
                keptBytes += iconImage.sizeInBytes();
            }
            if (iconImage.isNull())
                qDebug() << "Icon not read:" << iconFile.filePath();
            image.insert(ImageKey::IconImage, iconImage);
        }
        image.insert(ImageKey::ImageInfo, file.fileName());
        image.insert(ImageKey::SourceBlockdev, device);
        result.append(image);
    }
    return result;
}

QList<QFileInfo> MediaPollThread::findImageJsonFiles(const QString &directory, int depth)
{
    QList<QFileInfo> found;
    collectImageJsonFiles(directory, depth, found);
    return found;
}

void MediaPollThread::collectImageJsonFiles(const QString &directory, int depth, QList<QFileInfo> &found)
{
    static const QRegularExpression pattern(
        QRegularExpression::wildcardToRegularExpression(QStringLiteral("image*.json")),
        QRegularExpression::CaseInsensitiveOption);
    // No links: a link could lead off the medium, or in circles.
    QDirIterator it(directory, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    while (it.hasNext()) {
        if (found.size() >= MaxImageFiles) {
            qDebug() << "More than" << MaxImageFiles << "image descriptions on the medium; the rest are ignored";
            return;
        }
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isDir()) {
            if (depth <= 2)
                collectImageJsonFiles(entry.filePath(), depth + 1, found);
        } else if (pattern.match(entry.fileName()).hasMatch()) {
            found.append(entry);
        }
    }
}
