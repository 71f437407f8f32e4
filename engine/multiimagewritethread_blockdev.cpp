// Block devices: partition layout and table, file systems and their labels,
// content dispatch, file extraction, partition clones and the eMMC boot
// partition selection.

#include "multiimagewritethread.h"

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "confinedpath.h"
#include "contentinfo.h"
#include "contentkinds.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "installrules.h"
#include "partitionlayout.h"
#include "pipelinestages.h"
#include "processrunner.h"
#include "rawfileinfo.h"
#include "shellquote.h"
#include "writepipeline.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Wherever file systems keep the signatures that blkid and findfs read:
// ext2/3/4 at 1 KiB, FAT and NTFS in the first sector, swap at the end of
// the first page, btrfs at 64 KiB, md superblocks near the end.
constexpr qint64 kSignatureHead = 1 << 20;
constexpr qint64 kSignatureTail = 128 << 10;

qint64 readDeviceSectors(const QString &name)
{
    QFile f(QStringLiteral("/sys/class/block/") + name + QStringLiteral("/size"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 sectors = f.readAll().trimmed().toULongLong(&ok, 10);
    return ok ? sectors : 0;
}

bool writeZeros(int fd, qint64 offset, qint64 length)
{
    static const QByteArray zeros(int(kSignatureHead), '\0');
    while (length > 0) {
        const size_t chunk = size_t(qMin<qint64>(length, zeros.size()));
        const ssize_t n = ::pwrite(fd, zeros.constData(), chunk, offset);
        if (n <= 0)
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Old signatures of a recreated partition would still name its old file
// system: findfs would then count the new file system's own label as taken,
// and every reinstallation would drift to another label. The whole device's
// end is left alone (a configuration block may live there), so tail only
// for partitions.
void zeroSignatureAreas(const QByteArray &device, bool tail)
{
    const int fd = ::open(device.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "Cannot open" << device << "to clear old signatures";
        return;
    }
    quint64 size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
        size = 0;
    const qint64 total = qint64(size);
    const qint64 head = total > 0 ? qMin(total, kSignatureHead) : 512;
    bool ok = writeZeros(fd, 0, head);
    if (tail && total > head) {
        const qint64 length = qMin(kSignatureTail, total - head);
        ok = writeZeros(fd, total - length, length) && ok;
    }
    ok = ::fdatasync(fd) == 0 && ok;
    ::close(fd);
    if (!ok)
        qDebug() << "Clearing old signatures of" << device << "failed";
}

// At most max bytes, never ending inside a UTF-8 sequence.
QByteArray leftUtf8(const QByteArray &text, int max)
{
    if (text.size() <= max)
        return text;
    int cut = max;
    while (cut > 0 && (uchar(text.at(cut)) & 0xC0) == 0x80)
        --cut;
    return text.left(cut);
}

// The directory (or file) in the installer's tree for a destination inside
// the mounted file system; false when the destination leaves it.
bool targetPath(const QString &inside, QString *hostPath)
{
    QStringList parts;
    return confinedpath::components(inside, &parts)
        && confinedpath::resolve(WorkPath::WriterMountPoint, parts, hostPath);
}

} // namespace

// ------------------------------------------------------------ block devices

bool MultiImageWriteThread::processBlockDev(BlockDevInfo *blockdev)
{
    // With partitions, the erase waits until their layout is known to fit
    // (processPartitions): an image made for a larger device must fail
    // before it has wiped a working module.
    if (!blockdev->partitions.isEmpty()) {
        if (!processPartitions(blockdev, blockdev->partitions))
            return false;
    } else if (blockdev->erase && !eraseBlockDevice(blockdev)) {
        return false;
    }
    if (blockdev->content && !writeContent(blockdev->content, blockdev->device))
        return false;
    if (blockdev->name.startsWith(QLatin1String("mmcblk")) && blockdev->name.endsWith(QLatin1String("boot0")))
        return resetEmmcBootPartition(blockdev);
    return true;
}

bool MultiImageWriteThread::eraseBlockDevice(BlockDevInfo *blockdev)
{
    postImageStatus(tr("Erasing partition"));
    QByteArray output;
    ProcessResult r;
    if (!blkDiscard(blockdev->device, 0, 0, output, &r))
        return fail(failureText(tr("Discarding content on device %1 failed").arg(blockdev->name), r));
    return true;
}

bool MultiImageWriteThread::processPartitions(BlockDevInfo *blockdev, const QList<BlockDevPartitionInfo *> &partitions)
{
    QList<LayoutRequest> requests;
    for (int p = 0; p < partitions.size(); ++p) {
        const BlockDevPartitionInfo *part = partitions.at(p);
        qDebug() << "Partition:" << p << "Type:" << part->partition_type;
        LayoutRequest r;
        r.nominalMb = part->partition_size_nominal;
        r.maximised = part->want_maximised;
        r.requiredNumber = part->requires_partition_number;
        r.offsetSectors = part->offset_in_sectors;
        r.hasContent = part->content != nullptr;
        r.contentMb = part->content ? part->content->uncompressed_size : 0;
        requests << r;
    }

    const PartitionLayout layout = computePartitionLayout(readDeviceSectors(blockdev->name), blockdev->table_type, requests);
    if (layout.extraSizeSet)
        extraSizeMb = int(layout.extraSizeMb);
    if (layout.contentSizeKnown)
        emit parsedImagesize(qlonglong(layout.contentBytes));
    if (!layout.ok())
        return fail(layout.error);

    // The description's members hold sectors as int: a layout beyond that
    // (a device of 1 TiB or more) cannot be handed on.
    for (int p = 0; p < partitions.size(); ++p) {
        if (layout.start.at(p) + layout.size.at(p) > std::numeric_limits<int>::max())
            return fail(tr("Partition %1 lies beyond the supported device size.").arg(p));
    }

    QMap<int, BlockDevPartitionInfo *> byNumber;
    for (auto it = layout.numbers.cbegin(); it != layout.numbers.cend(); ++it) {
        BlockDevPartitionInfo *part = partitions.at(it.value());
        part->device = partitionDevicePath(blockdev->device, it.key());
        part->offset_in_sectors = int(layout.start.at(it.value()));
        part->size = int(layout.size.at(it.value()));
        byNumber.insert(it.key(), part);
    }

    if (blockdev->erase && !eraseBlockDevice(blockdev))
        return false;

    emit statusUpdate(tr("Writing partition table"));
    if (!writePartitionTable(blockdev->device, blockdev->table_type, byNumber))
        return false;

    emit statusUpdate(tr("Zero'ing start of each partition"));
    for (BlockDevPartitionInfo *part : qAsConst(byNumber)) {
        if (part->size != 0)
            zeroSignatureAreas(part->device, true);
    }

    for (BlockDevPartitionInfo *part : partitions) {
        if (part->content && !writeContent(part->content, part->device))
            return false;
    }
    return true;
}

bool MultiImageWriteThread::writePartitionTable(const QByteArray &device, const QString &tableType,
                                                const QMap<int, BlockDevPartitionInfo *> &partitionMap)
{
    QList<TableEntry> entries;
    for (auto it = partitionMap.cbegin(); it != partitionMap.cend(); ++it) {
        TableEntry e;
        e.device = it.value()->device.isEmpty() ? partitionDevicePath(device, it.key()) : it.value()->device;
        e.start = it.value()->offset_in_sectors;
        e.size = it.value()->size;
        e.type = it.value()->partition_type;
        e.active = it.value()->active;
        entries << e;
    }
    const QByteArray script = sfdiskScript(tableType, entries);
    qDebug() << "New partition table:";
    qDebug().noquote() << script;

    const ProcessResult sfdisk = runTool(QStringLiteral("/usr/sbin/sfdisk"),
                                         {QStringLiteral("-uS"), QStringLiteral("--label"), tableType,
                                          QString::fromLatin1(device)},
                                         ToolTimeout::None, script);
    if (!sfdisk.succeeded())
        return fail(failureText(tr("Error creating partition table"), sfdisk));
    qDebug().noquote() << "sfdisk done, output:" << QString::fromUtf8(sfdisk.output);

    runTool(QStringLiteral("/sbin/udevadm"), {QStringLiteral("settle")}, ToolTimeout::None);

    for (const TableEntry &e : qAsConst(entries)) {
        const QString path = QString::fromLatin1(e.device);
        bool found = QFileInfo::exists(path);
        for (int test = 1; !found && test < 100; ++test) {
            QThread::msleep(10);
            found = QFileInfo::exists(path);
        }
        if (!found)
            return fail(tr("Timeout waiting for partition device %1.").arg(path));
    }
    return true;
}

// ------------------------------------------------------- eMMC boot partition

bool MultiImageWriteThread::resetEmmcBootPartition(BlockDevInfo *blockdev)
{
    const QString device = QStringLiteral("/dev/") + QString(blockdev->name).remove(QStringLiteral("boot0"));
    const ProcessResult read = runTool(QStringLiteral("/usr/bin/mmc"),
                                       {QStringLiteral("extcsd"), QStringLiteral("read"), device}, ToolTimeout::Standard);
    if (!read.succeeded())
        return fail(failureText(tr("Error reading extcsd"), read));
    const QByteArray &output = read.output;
    if (output.contains("Boot Partition 1 enabled"))
        return true;

    static const QRegularExpression re(QStringLiteral(".*PARTITION_CONFIG: (0x[0-9a-fA-F]+).*"));
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(output));
    if (!m.hasMatch())
        return fail(tr("Could not get partition configuration (PARTITION_CONFIG)"));
    bool ok = false;
    const int value = m.captured(1).toInt(&ok, 0);
    if (!ok)
        return fail(tr("Could not parse partition configuration (PARTITION_CONFIG)"));
    const QString ack = (value & 0x40) ? QStringLiteral("1") : QStringLiteral("0");

    qDebug() << "Change boot partition from 1 to 0 (factory default)";
    const ProcessResult enable = runTool(
        QStringLiteral("/usr/bin/mmc"),
        {QStringLiteral("bootpart"), QStringLiteral("enable"), QStringLiteral("1"), ack, device}, ToolTimeout::Standard);
    if (!enable.succeeded())
        return fail(failureText(tr("Failed to change boot partition to 0"), enable));
    return true;
}

// --------------------------------------------------------- content dispatch

bool MultiImageWriteThread::writeContent(ContentInfo *content, const QByteArray &device)
{
    const QByteArray type = content->filesystem_type;
    const QString baseUrl = imageInfo->baseurl;
    const ContentKind &kind = contentKind(type);

    switch (kind.data) {
    case ContentKind::Data::RawFiles: {
        postImageStatus(tr("Writing raw files"));
        const QList<RawFileInfo *> rawFiles = filterRawFiles(content->rawfiles);
        for (RawFileInfo *rf : rawFiles) {
            if (!writeRawDdFile(baseUrl, QString::fromLatin1(device), rf))
                return false;
        }
        return true;
    }
    case ContentKind::Data::PartitionClone:
        emit statusUpdate(tr("Writing partition clone image"));
        return writePartclone(baseUrl, content->filename, QString::fromLatin1(device));
    case ContentKind::Data::Unformatted:
        return true;
    case ContentKind::Data::FileSystem:
        break;
    }

    // The file system about to be made replaces whatever is there; its old
    // signature must not make the label look taken.
    if (kind.isFileSystemMadeOn(ContentKind::BlockDevice))
        zeroSignatureAreas(device, false);

    QByteArray label = content->label;
    const int limit = kind.labelLimit;
    if (label.size() > limit) {
        label.clear();
    } else if (!label.isEmpty() && !isLabelUnused(label)) {
        // At the limit a digit replaces the last character: the tool would
        // refuse a longer label.
        const QByteArray stem = label.size() == limit ? leftUtf8(label, limit - 1) : label;
        for (char digit = '0'; digit <= '9'; ++digit) {
            const QByteArray candidate = stem + digit;
            if (isLabelUnused(candidate)) {
                label = candidate;
                break;
            }
        }
    }

    emit statusUpdate(tr("Creating filesystem (%2)").arg(QString::fromLatin1(type)));
    if (!makeFileSystem(device, type, label, content->mkfs_options))
        return false;
    if (content->filename.isEmpty() && content->filelist.isEmpty())
        return true;

    emit statusUpdate(tr("Mounting file system"));
    return mountAndExtract(kind, QString::fromLatin1(device), content);
}

bool MultiImageWriteThread::mountAndExtract(const ContentKind &kind, const QString &device, ContentInfo *content)
{
    const ProcessResult mounted =
        runTool(kind.mountProgram, kind.mountArguments(device, WorkPath::WriterMountPoint), ToolTimeout::Standard);
    if (!mounted.succeeded())
        return fail(failureText(tr("Error mounting file system"), mounted));

    const bool extracted =
        extractFiles(imageInfo->baseurl, content->filename, content->filelist, kind.xattrs, kind.acl);

    // Also after a failed extraction: the file system must not stay mounted.
    // Its error, if any, is a follow-up of the first one and not reported.
    const ProcessResult unmounted =
        runTool(QStringLiteral("umount"), {WorkPath::WriterMountPoint}, ToolTimeout::Standard);
    if (!unmounted.succeeded())
        return fail(failureText(tr("Error unmounting file system"), unmounted));
    return extracted;
}

bool MultiImageWriteThread::makeFileSystem(const QByteArray &device, const QByteArray &fsType, const QByteArray &label,
                                           const QByteArray &mkfsOptions)
{
    const ContentKind &kind = contentKind(fsType);
    if (!kind.isFileSystemMadeOn(ContentKind::BlockDevice))
        return fail(tr("Unkown file system type"));
    // Doubled blanks must not become empty arguments, which the tools would
    // take for the device.
    const QStringList args = kind.mkfsArguments(QString::fromUtf8(label),
                                                splitOptionWords(QString::fromUtf8(mkfsOptions)),
                                                QString::fromLatin1(device));
    const ProcessResult made = runTool(kind.mkfsProgram, args, ToolTimeout::None);
    if (!made.succeeded())
        return fail(failureText(tr("Error creating file system"), made));
    return true;
}

bool MultiImageWriteThread::isLabelUnused(const QByteArray &label)
{
    // One argument, whatever the label holds: split at blanks, a label with
    // a blank would be looked up by its first word.
    ProcessSpec spec =
        ProcessSpec(QStringLiteral("/sbin/findfs"), {QStringLiteral("LABEL=") + QString::fromUtf8(label)})
            .inFolder(QStringLiteral("/"));
    // No blkid cache: it trusts an entry for up to 200 s while the device
    // node's time stamp is unchanged, so a file system made a moment ago
    // (or through another node of the same device) would go unseen.
    spec.replaceEnvironment = true;
    spec.environment = QProcessEnvironment::systemEnvironment();
    spec.environment.insert(QStringLiteral("BLKID_FILE"), QStringLiteral("/dev/null"));
    return !runProcess(spec).succeeded();
}

// --------------------------------------------------------- file extraction

bool MultiImageWriteThread::extractFiles(const QString &baseUrl, const QString &tarball, const QStringList &filelist,
                                         bool xattrs, bool acl)
{
    postImageStatus(baseUrl.isEmpty() ? tr("Extracting file(s)") : tr("Downloading and extracting file(s)"));

    // All entries are checked before anything is written, so that a list
    // with one bad entry leaves no half of itself behind.
    QList<FileListEntry> entries;
    for (const QString &text : filelist) {
        const FileListEntry e = parseFileListEntry(text);
        QStringList inside;
        if (!confinedpath::imageFilePath(imageInfo->folder, e.source) || !confinedpath::components(e.destination, &inside))
            return fail(tr("File list entry '%1' points outside of the file system").arg(text));
        entries << e;
    }

    // A failed archive ends the content: the list would be written into a
    // file system that is known to be incomplete.
    if (!tarball.isEmpty() && !extractTarball(baseUrl, tarball, QStringLiteral("/"), xattrs, acl))
        return false;

    for (const FileListEntry &e : qAsConst(entries)) {
        const bool ok = e.unpack ? extractTarball(baseUrl, e.source, e.destination, xattrs, acl)
                                 : copyFile(baseUrl, e.source, e.destination);
        if (!ok)
            return false;
    }
    return true;
}

bool MultiImageWriteThread::extractTarball(const QString &baseUrl, const QString &file, const QString &destination,
                                           bool xattrs, bool acl)
{
    QString target;
    if (!confinedpath::imageFilePath(imageInfo->folder, file) || !targetPath(destination, &target))
        return fail(tr("Path '%1' points outside of the file system").arg(destination + QLatin1Char(':') + file));
    QDir().mkpath(target);

    const QString pipeline = sourceCommand(baseUrl, file) + QStringLiteral(" | ") + getUncompressCommand(file, false)
        + QStringLiteral(" | tar -x ") + tarExtractOptions(xattrs, acl) + QStringLiteral(" -C ") + shellQuote(target);
    qDebug() << "Uncompress file" << file;
    return runWriteCommand(pipeline, false);
}

bool MultiImageWriteThread::copyFile(const QString &baseUrl, const QString &file, const QString &destination)
{
    QString directory;
    QString target;
    if (!confinedpath::imageFilePath(imageInfo->folder, file) || !targetPath(destination, &directory)
        || !targetPath(destination + QLatin1Char('/') + file, &target))
        return fail(tr("Path '%1' points outside of the file system").arg(destination + QLatin1Char(':') + file));
    QDir().mkpath(directory);

    const QString pipeline = sourceCommand(baseUrl, file) + QStringLiteral(" | ") + countCommand()
        + QStringLiteral(" | cat > ") + shellQuote(target);
    qDebug() << "Copying file" << file;
    return runWriteCommand(pipeline, false);
}

bool MultiImageWriteThread::writePartclone(const QString &baseUrl, const QString &file, const QString &device)
{
    const QString pipeline = sourceCommand(baseUrl, file) + QStringLiteral(" | ") + getUncompressCommand(file, false)
        + QStringLiteral(" | partclone.restore -q -s - -o ") + shellQuote(device);
    qDebug() << "Partclone " << file;
    return runWriteCommand(pipeline, false);
}
