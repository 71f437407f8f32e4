#include "multiimagewritethread.h"

#include "blockdevinfo.h"
#include "configblock.h"
#include "confinedpath.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "imagesource.h"
#include "installrules.h"
#include "moduleinformation.h"
#include "mtddevinfo.h"
#include "processrunner.h"
#include "rawfileinfo.h"
#include "scriptrunner.h"
#include "systemtools.h"
#include "util.h"
#include "writepipeline.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class NodeKind { Block, Character };

// A device path counts only when it is a node of the expected kind: a
// regular file, a directory or /dev/null must never be written as if it
// were the flash.
bool isDeviceNode(const QByteArray &path, NodeKind kind)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    return kind == NodeKind::Block ? S_ISBLK(st.st_mode) : S_ISCHR(st.st_mode);
}

} // namespace

MultiImageWriteThread::MultiImageWriteThread(ConfigBlock *configBlock, ModuleInformation *moduleInfo, QObject *parent)
    : QThread(parent)
    , configBlock(configBlock)
    , moduleInfo(moduleInfo)
{
    QDir().mkpath(WorkPath::WriterMountPoint);
    for (const QString &path : {WorkPath::ProgressFifo, WorkPath::ChecksumFifo}) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            createFifo(path);
    }
}

MultiImageWriteThread::~MultiImageWriteThread() = default;

void MultiImageWriteThread::setImage(const QString &folder, const QString &infofile, const QString &baseurl, int source)
{
    delete imageInfo;
    imageInfo = new ImageInfo(folder, infofile, isRemoteSource(source) ? baseurl : QString(), ImageSource(source), this);
}

// ---------------------------------------------------------------- runners

bool MultiImageWriteThread::runCommand(const QString &program, const QStringList &args, QByteArray &output,
                                       const QByteArray &input, int timeout, const QString &workingDirectory,
                                       ProcessResult *result)
{
    return systemtools::runCommand(program, args, output, input, timeout, workingDirectory, result);
}

bool MultiImageWriteThread::flashErase(const QByteArray &device, QByteArray &output, ProcessResult *result)
{
    return systemtools::flashErase(device, output, result);
}

bool MultiImageWriteThread::blkDiscard(const QByteArray &device, quint64 offset, quint64 length, QByteArray &output,
                                       ProcessResult *result)
{
    return systemtools::blkDiscard(device, offset, length, output, result);
}

QByteArray MultiImageWriteThread::blkidValue(const QString &device, const QString &tag)
{
    return systemtools::blkidValue(device, tag);
}

QByteArray MultiImageWriteThread::getFsType(const QString &device)
{
    return systemtools::getFsType(device);
}

QByteArray MultiImageWriteThread::getLabel(const QString &device)
{
    return systemtools::getLabel(device);
}

QByteArray MultiImageWriteThread::getUuid(const QString &device)
{
    return systemtools::getUuid(device);
}

ProcessResult MultiImageWriteThread::runTool(const QString &program, const QStringList &args, int timeoutMs,
                                             const QByteArray &input)
{
    return systemtools::runTool(ProcessSpec(program, args, timeoutMs).withInput(input).inFolder(QStringLiteral("/")));
}

bool MultiImageWriteThread::runScript(const QString &script, QByteArray &output, ProcessResult *result)
{
    const QString folder = imageInfo ? imageInfo->folder : QString();
    const ProcessSpec spec = imageScriptSpec(script, configBlock ? configBlock->getProductNumber() : QString(),
                                             configBlock ? configBlock->getProductVersion() : QString(),
                                             configBlock ? configBlock->getSerialNumber() : QString(), folder);
    const ProcessResult r = ::runImageScript(spec, ScriptWarningMs);
    output = r.output;
    if (result)
        *result = r;
    return r.succeeded();
}

// ------------------------------------------------------ shared by writers

void MultiImageWriteThread::postImageStatus(const QString &msg)
{
    emit statusUpdate(QStringLiteral("%1: %2").arg(imageInfo ? imageInfo->name : QString(), msg));
}

QList<RawFileInfo *> MultiImageWriteThread::filterRawFiles(const QList<RawFileInfo *> &rawFiles) const
{
    return rawFilesForProduct(configBlock ? configBlock->getFullProductNumber() : QString(), rawFiles);
}

bool MultiImageWriteThread::fail(const QString &message)
{
    if (!failed) {
        failed = true;
        firstError = message;
    } else {
        // Only the first failure is reported; later ones (such as an
        // unmount after a failed extraction) are follow-ups of it.
        qWarning().noquote() << "Further error:" << message;
    }
    return false;
}

bool MultiImageWriteThread::putConfigBlockBack()
{
    // Reading back covers every way the image can reach the block's bytes:
    // an erase, a partition table, a partition, a raw file of any length
    // (compressed ones included) at any offset, dd's seek.
    if (moduleInfo->isConfigBlockStored(configBlock)) {
        configBlock->clearNeedsWrite();
        return true;
    }
    qDebug().noquote() << "Config Block no longer on" << moduleInfo->configBlockPartition() << "- writing it back";
    configBlock->setNeedsWrite(true);
    return moduleInfo->writeConfigBlock(configBlock);
}

bool MultiImageWriteThread::writeDevice(const QByteArray &device, const std::function<bool()> &write)
{
    inConfigBlockDevice = moduleInfo->holdsConfigBlock(QString::fromLatin1(device));
    if (!write())
        return false; // run() puts the block back before it reports
    if (!inConfigBlockDevice)
        return true;
    // Now, not at the end: power lost during a later device must not take
    // the module's serial number and MAC address with it.
    inConfigBlockDevice = false;
    if (!putConfigBlockBack())
        return fail(tr("Error writing config block"));
    return true;
}

// ---------------------------------------------------------------- sequence

void MultiImageWriteThread::run()
{
    failed = false;
    firstError.clear();
    inConfigBlockDevice = false;

    if (runSteps() && !failed) {
        emit statusUpdate(tr("Finish writing (syncing)"));
        ::sync();
        emit completed();
        qDebug() << "Write Thread finished";
        return;
    }
    if (!failed)
        fail(tr("Error writing image"));
    QString message = firstError;
    if (inConfigBlockDevice) {
        // The failure came while the device that holds the block was being
        // written: without the block the module would not even know what it
        // is at the next start.
        inConfigBlockDevice = false;
        if (!putConfigBlockBack())
            message += QLatin1Char('\n') + tr("Error writing config block");
    }
    qDebug().noquote() << "Write Thread failed:" << message;
    emit error(message);
}

bool MultiImageWriteThread::runImageScript(const QString &name, const QString &missingText, const QString &failedText)
{
    if (name.isEmpty())
        return true;
    // Its name passed the description check before anything was touched.
    const QString path = imageInfo->folder + QLatin1Char('/') + name;
    if (!QFileInfo::exists(path))
        return fail(missingText.arg(path));
    QByteArray output;
    ProcessResult result;
    if (!runScript(path, output, &result))
        return fail(failureText(failedText, result));
    return true;
}

bool MultiImageWriteThread::runSteps()
{
    if (!imageInfo)
        return fail(tr("No image description loaded"));
    qDebug() << "Processing Image:" << imageInfo->name;

    if (!configBlock)
        return fail(tr("No valid config block available"));
    if (!moduleInfo)
        return fail(tr("No module information available"));

    // Without pipefail a failing download or decompressor would pass for a
    // written image.
    if (pipelineShell().isEmpty())
        return fail(tr("No shell with pipefail found"));

    // A description whose values were mangled on reading (a fractional
    // offset, a number beyond its range) does not say what it means, and
    // one that names files outside its folder or hands tools words that
    // make them read or write something else describes something else: it
    // must not reach a device, and not even its prepare script.
    const QStringList problems =
        imageInfo->problems + descriptionProblems(*imageInfo, configBlock->getFullProductNumber());
    if (!problems.isEmpty())
        return fail(tr("The image description cannot be installed:") + QLatin1Char('\n')
                    + problems.join(QLatin1Char('\n')));
    // NAND contents that would destroy each other are refused before the
    // prepare script runs and before any device is touched.
    if (!checkMtdDevices())
        return false;

    if (!runImageScript(imageInfo->prepare_script, tr("Prepare script '%1' does not exist"),
                        tr("Error executing prepare script")))
        return false;

    for (BlockDevInfo *blockdev : qAsConst(imageInfo->blockdevs)) {
        qDebug() << "Processing blockdev: " << blockdev->name;
        const QByteArray device = QByteArrayLiteral("/dev/") + blockdev->name.toLatin1();
        if (!isDeviceNode(device, NodeKind::Block))
            return fail(tr("Block device '%1' does not exist").arg(QString::fromLatin1(device)));
        blockdev->device = device;
        if (!writeDevice(device, [&] { return processBlockDev(blockdev); }))
            return false;
    }

    if (!imageInfo->mtddevs.isEmpty()) {
        MtdNameDeviceTranslator translator;
        for (MtdDevInfo *mtddev : qAsConst(imageInfo->mtddevs)) {
            const QString kernelName = translator.translate(mtddev->name);
            if (kernelName.isEmpty())
                return fail(tr("Mtd device '%1' does not exist").arg(mtddev->name));
            qDebug() << "Processing mtddev: " << kernelName;
            const QByteArray device = QByteArrayLiteral("/dev/") + kernelName.toLatin1();
            if (!isDeviceNode(device, NodeKind::Character))
                return fail(tr("Mtd device '%1' does not exist").arg(QString::fromLatin1(device)));
            mtddev->device = device;
            if (!writeDevice(device, [&] { return processMtdDev(mtddev); }))
                return false;
        }
    }

    // Still flagged: written at start-up without success. The block in
    // memory may be the only copy of the module's identity: not having
    // written it is a failure.
    if (!moduleInfo->writeConfigBlock(configBlock))
        return fail(tr("Error writing config block"));

    if (!imageInfo->u_boot_env.isEmpty()) {
        const QStringList args{QStringLiteral("--config"),
                               moduleInfo->fwEnvConfig(),
                               QStringLiteral("--defenv"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("--script"),
                               imageInfo->folder + QLatin1Char('/') + imageInfo->u_boot_env};
        const ProcessResult r = runTool(QStringLiteral("/usr/bin/fw_setenv"), args, ToolTimeout::Standard);
        if (!r.succeeded())
            return fail(failureText(tr("Error setting U-Boot environment"), r));
    }

    return runImageScript(imageInfo->wrapup_script, tr("Wrap-up script '%1' does not exist"),
                          tr("Error executing wrap-up script"));
}
