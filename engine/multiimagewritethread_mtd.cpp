// Raw NAND: MTD devices with their raw files, UBI volumes and WinCE image.

#include "multiimagewritethread.h"

#include "contentinfo.h"
#include "contentkinds.h"
#include "descriptionvalues.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "mtddevinfo.h"
#include "pipelinestages.h"
#include "processrunner.h"
#include "rawfileinfo.h"
#include "systemtools.h"
#include "rawnandrules.h"
#include "shellquote.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <optional>

namespace {

// The volumes are always written through UBI device 0, so the MTD device is
// attached under that number explicitly: left to itself, ubiattach takes
// the next free number while another UBI device exists, and "/dev/ubi0"
// would then be some other flash partition.
const char kUbiDeviceNumber[] = "0";
// The number in this path has to stay the same as kUbiDeviceNumber: the device is attached under
// that number, and the volume nodes are built from this path.
const char kUbiDevice[] = "/dev/ubi0";

// Accepts null, so an MTD entry or a volume without content can be passed as it is and counts as
// not raw.
bool isRawContent(const ContentInfo *content)
{
    return content && contentKind(content->filesystem_type).data == ContentKind::Data::RawFiles;
}

// The conditions under which processMtdDev() changes the flash. An entry that meets none of them
// leaves the device alone, so repeating it does no harm.
bool touchesDevice(const MtdDevInfo *dev)
{
    return dev->erase || dev->content || !dev->ubivolumes.isEmpty() || dev->winceimage;
}

} // namespace

// Works on the description alone and runs no tool. The writers below rely on these refusals: they
// do not check again for raw files sharing a start, for contents that exclude each other or for
// compressed volume files.
bool MultiImageWriteThread::checkMtdDevices()
{
    if (!imageInfo)
        return true;
    const QList<MtdDevInfo *> &devices = imageInfo->mtddevs;
    QSet<QString> written; // names of devices that an earlier entry writes data to
    for (MtdDevInfo *dev : devices) {
        // Each later entry erases, formats or overwrites its device.
        if (written.contains(dev->name) && touchesDevice(dev))
            return fail(tr("MTD device '%1' is listed more than once: a later entry would destroy what an earlier one "
                           "wrote")
                            .arg(dev->name));

        // The same filter as in writeMtdRawFiles(), so the rules judge exactly the files that
        // would be written.
        const QList<RawFileInfo *> rawFiles =
            isRawContent(dev->content) ? filterRawFiles(dev->content->rawfiles) : QList<RawFileInfo *>();

        // processMtdDev() writes the raw files first and runs ubiformat on the same device
        // afterwards.
        if (!rawFiles.isEmpty() && !dev->ubivolumes.isEmpty())
            return fail(tr("MTD device '%1' cannot take both raw files and UBI volumes: formatting it for UBI would "
                           "wipe the raw files")
                            .arg(dev->name));
        if (dev->winceimage && !dev->ubivolumes.isEmpty())
            return fail(tr("MTD device '%1' cannot take both UBI volumes and a WinCE image: the WinCE image would "
                           "overwrite the volumes")
                            .arg(dev->name));

        // Maps each start to the first file that claims it. If two files both give 0, the second
        // finds the first one here and the image is refused; starts of 0 and 1048576 pass.
        QHash<qint64, RawFileInfo *> starts;
        for (RawFileInfo *rf : rawFiles) {
            const std::optional<qint64> start = nandwriteStart(QString::fromUtf8(rf->nandwrite_options));
            if (!start)
                continue;
            // value() yields a null pointer for a start not seen yet, which serves as the test for
            // a free one.
            if (RawFileInfo *other = starts.value(*start))
                return fail(tr("Raw files '%1' and '%2' of MTD device '%3' would be written over the same pages: each "
                               "needs its own start in \"nandwrite_options\"")
                                .arg(other->filename, rf->filename, dev->name));
            starts.insert(*start, rf);
        }

        for (UbiVolumeInfo *vol : qAsConst(dev->ubivolumes)) {
            if (!isRawContent(vol->content))
                continue;
            // Only the first file is looked at, since writeUbiVolumeContent() writes no other.
            const QList<RawFileInfo *> volumeFiles = filterRawFiles(vol->content->rawfiles);
            // ubiupdatevol must be told the exact amount of data in advance;
            // for a compressed file only the stored size is known, and the
            // volume would end up holding a truncated image.
            if (!volumeFiles.isEmpty() && isCompressedName(volumeFiles.first()->filename))
                return fail(tr("Raw file '%1' of UBI volume '%2' on MTD device '%3' is compressed: UBI volumes take "
                               "only uncompressed raw files")
                                .arg(volumeFiles.first()->filename, vol->name, dev->name));
        }

        // An entry that only erases is not recorded, so a later entry may still fill that device.
        // In the opposite order the erase is refused, because touchesDevice() counts it.
        if (!rawFiles.isEmpty() || !dev->ubivolumes.isEmpty() || dev->winceimage)
            written.insert(dev->name);
    }
    return true;
}

// The order is fixed: size, erase with raw files, UBI volumes, WinCE image. The first step that
// fails ends the device, and its message has already been recorded through fail().
bool MultiImageWriteThread::processMtdDev(MtdDevInfo *mtddev)
{
    qint64 sizeMb = 0;
    if (mtddev->content) {
        for (const RawFileInfo *rf : filterRawFiles(mtddev->content->rawfiles))
            sizeMb += rf->size;
    }
    for (const UbiVolumeInfo *vol : qAsConst(mtddev->ubivolumes)) {
        if (!vol->content)
            continue;
        sizeMb += vol->content->uncompressed_size;
        for (const RawFileInfo *rf : filterRawFiles(vol->content->rawfiles))
            sizeMb += rf->size;
    }
    if (mtddev->winceimage)
        sizeMb += mtddev->winceimage->size;
    // The sum is kept in MB and converted to bytes only here, ahead of the erase, so the total is
    // known before this device reports any progress.
    emit parsedImagesize(sizeMb * descriptionvalues::BytesPerMb);

    // Content forces an erase even when the description does not ask for one, because NAND pages
    // must be erased before they are programmed. A device with nothing but UBI volumes skips this,
    // as ubiformat does its own erasing.
    if (mtddev->content || mtddev->erase) {
        postImageStatus(tr("Erasing partition"));
        QByteArray output;
        ProcessResult r;
        if (!flashErase(mtddev->device, output, &r))
            return fail(failureText(tr("Erasing flash failed"), r));
        if (mtddev->content && !writeMtdRawFiles(mtddev->content, mtddev->device))
            return false;
    }

    if (!mtddev->ubivolumes.isEmpty() && !createUbiVolumes(mtddev->ubivolumes, mtddev->device))
        return false;

    if (mtddev->winceimage)
        return writeWinCEImage(imageInfo->baseurl, QString::fromLatin1(mtddev->device), mtddev->winceimage);
    return true;
}

// Content of another kind counts as success; the caller has erased the device by then, and it
// stays empty.
bool MultiImageWriteThread::writeMtdRawFiles(ContentInfo *content, const QByteArray &device)
{
    if (!isRawContent(content))
        return true;
    postImageStatus(tr("Writing raw files"));
    // Nothing is erased between two files, so each one has to land on pages of its own, which
    // checkMtdDevices() has tested by their starts.
    for (RawFileInfo *rf : filterRawFiles(content->rawfiles)) {
        if (!writeRawFlashFile(imageInfo->baseurl, QString::fromLatin1(device), rf))
            return false;
    }
    return true;
}

// nandwrite takes the data from standard input, the final "-". It writes whole pages only, so
// --pad fills up the last one when the file does not end on a page boundary.
bool MultiImageWriteThread::writeRawFlashFile(const QString &baseUrl, const QString &device, RawFileInfo *rawFile)
{
    // The options become separate quoted words: they may carry several
    // options, but never anything the shell would act on.
    QStringList writer{QStringLiteral("nandwrite --quiet --pad")};
    const QString options = shellQuoteOptions(QString::fromUtf8(rawFile->nandwrite_options));
    if (!options.isEmpty())
        writer << options;
    writer << shellQuote(device) << QStringLiteral("-");

    // All texts go into a single arg() call, which replaces the markers in one pass. With chained
    // calls, a "%2" inside a file name would be taken for a marker.
    const QString pipeline = QStringLiteral("%1 | %2 | %3")
                                 .arg(sourceCommand(baseUrl, rawFile->filename),
                                      getUncompressCommand(rawFile->filename, false), writer.join(QLatin1Char(' ')));
    qDebug() << "Raw flash file" << rawFile->filename;
    return runWriteCommand(pipeline, false);
}

bool MultiImageWriteThread::writeWinCEImage(const QString &baseUrl, const QString &device, WinCEImage *image)
{
    const QString pipeline =
        QStringLiteral("%1 | %2 | flash_wince -n %3 %4 -")
            .arg(sourceCommand(baseUrl, image->image_filename), getUncompressCommand(image->image_filename, false),
                 QString::number(image->nonfs_size), shellQuote(device));
    qDebug() << "Flash WinCE image file" << image->image_filename;
    return runWriteCommand(pipeline, false);
}

// Formats and attaches the device, then creates and fills one volume after the other in list
// order, and detaches it at the end.
bool MultiImageWriteThread::createUbiVolumes(const QList<UbiVolumeInfo *> &volumes, const QByteArray &device)
{
    const QString mtd = QString::fromLatin1(device);

    // Has to come before the attach. With -y ubiformat asks no questions, which nobody could
    // answer here.
    const ProcessResult formatted =
        runTool(QStringLiteral("/usr/sbin/ubiformat"), {mtd, QStringLiteral("-q"), QStringLiteral("-y")}, ToolTimeout::Standard);
    if (!formatted.succeeded())
        return fail(failureText(tr("Formatting UBI partition failed!"), formatted));

    const ProcessResult attached = runTool(QStringLiteral("/usr/sbin/ubiattach"),
                                           {QStringLiteral("-p"), mtd, QStringLiteral("-d"), QLatin1String(kUbiDeviceNumber)},
                                           ToolTimeout::Standard);
    // No detach is needed on this path, as nothing was attached.
    if (!attached.succeeded())
        return fail(failureText(tr("Attaching UBI failed!"), attached));

    // From here on a failure sets ok and leaves the loop instead of returning, so that the detach
    // below is reached.
    bool ok = true;
    for (int i = 0; i < volumes.size(); ++i) {
        const UbiVolumeInfo *vol = volumes.at(i);
        // The volume gets its list index as its ID, given explicitly because the device node used
        // below is derived from the same index.
        QStringList args{QLatin1String(kUbiDevice), QStringLiteral("-N"), vol->name, QStringLiteral("-n"),
                         QString::number(i)};
        // Without a size the volume takes all the space still available, so it belongs at the end
        // of the list. Sizes of 2048 and 0 give "-s 2048KiB" for the first volume and the rest of
        // the device for the second.
        if (vol->size_kib > 0)
            args << QStringLiteral("-s") << QStringLiteral("%1KiB").arg(vol->size_kib);
        else
            args << QStringLiteral("-m");
        if (!vol->type.isEmpty())
            args << QStringLiteral("-t") << vol->type;
        const ProcessResult made = runTool(QStringLiteral("/usr/sbin/ubimkvol"), args, ToolTimeout::Standard);
        if (!made.succeeded()) {
            ok = fail(failureText(tr("Creating UBI volume failed!"), made));
            break;
        }
        // The second volume, with i = 1, is written through /dev/ubi0_1.
        const QString volumeDevice = QStringLiteral("%1_%2").arg(QLatin1String(kUbiDevice), QString::number(i));
        if (vol->content && !writeUbiVolumeContent(vol->content, volumeDevice)) {
            ok = false;
            break;
        }
    }

    // Whatever happened to the volumes: a device left attached would hold
    // UBI device 0 and make the next attach fail.
    runTool(QStringLiteral("/usr/sbin/ubidetach"), {QStringLiteral("-p"), mtd}, ToolTimeout::Standard);
    return ok;
}

bool MultiImageWriteThread::writeUbiVolumeContent(ContentInfo *content, const QString &volumeDevice)
{
    const ContentKind &kind = contentKind(content->filesystem_type);
    if (kind.data == ContentKind::Data::RawFiles) {
        postImageStatus(tr("Writing raw files"));
        const QList<RawFileInfo *> rawFiles = filterRawFiles(content->rawfiles);
        if (rawFiles.size() > 1)
            qDebug() << "Warning: UBI volumes support only one raw file per partition. Will only flash first file.";
        // When the filter leaves no file, the volume stays empty and the step still succeeds.
        if (rawFiles.isEmpty())
            return true;
        return writeUbiVolumeRawFile(imageInfo->baseurl, volumeDevice, rawFiles.first());
    }

    if (kind.isFileSystemMadeOn(ContentKind::UbiVolume)) {
        postImageStatus(tr("Creating filesystem (%2)").arg(QString::fromLatin1(content->filesystem_type)));
        // A failure shows in the mount that follows.
        runTool(kind.mkfsProgram, kind.mkfsArguments(QString(), QStringList(), volumeDevice), ToolTimeout::Standard);
        return mountAndExtract(kind, volumeDevice, content);
    }

    // Any other kind of content leaves the volume created but unwritten.
    return true;
}

// ubiupdatevol reads from a pipe and cannot find out the length by itself, so it is determined
// first: by a HEAD request for a server, from the file in the image folder otherwise.
bool MultiImageWriteThread::writeUbiVolumeRawFile(const QString &baseUrl, const QString &volumeDevice,
                                                  RawFileInfo *rawFile)
{
    qint64 size = 0;
    if (!baseUrl.isEmpty()) {
        const QString url = baseUrl + rawFile->filename;
        // --fail: the length of an error page is not the file's;
        // --location: the length is that of the file the download reaches.
        // The headers stay apart from curl's complaint, which alone tells
        // the user why.
        const ProcessSpec spec =
            ProcessSpec(QStringLiteral("curl"),
                        {QStringLiteral("--head"), QStringLiteral("--silent"), QStringLiteral("--show-error"),
                         QStringLiteral("--fail"), QStringLiteral("--globoff"), QStringLiteral("--location"),
                         QStringLiteral("--connect-timeout"), QStringLiteral("10"), url},
                        ToolTimeout::Standard)
                .inFolder(QStringLiteral("/"))
                .separateChannels();
        // Called directly because the class's own runTool() takes no ProcessSpec and so could not
        // keep the channels apart.
        ProcessResult head = systemtools::runTool(spec);
        if (!head.succeeded()) {
            // Drops headers received before the failure, so that they do not end up in the
            // message.
            head.output.clear();
            return fail(failureText(tr("Failed to get size of file at URL %1").arg(url), head));
        }
        size = contentLengthFromHeadOutput(head.output);
        // A server that states no usable length ends the step here, before the volume is touched.
        if (size <= 0)
            return fail(tr("Failed to get size of file at URL %1").arg(url));
    } else {
        size = QFileInfo(imageInfo->folder + QLatin1Char('/') + rawFile->filename).size();
    }

    // The size is that of the stored file and must match what arrives through the pipe, which is
    // why checkMtdDevices() refuses compressed files for volumes. A file of 5242880 bytes gives
    // --size=5242880.
    const QString pipeline = QStringLiteral("%1 | %2 | ubiupdatevol %3 --size=%4 -")
                                 .arg(sourceCommand(baseUrl, rawFile->filename),
                                      getUncompressCommand(rawFile->filename, false), shellQuote(volumeDevice),
                                      QString::number(size));
    qDebug() << "Raw flash file" << rawFile->filename;
    return runWriteCommand(pipeline, false);
}
