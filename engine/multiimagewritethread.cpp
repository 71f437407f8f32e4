#include "multiimagewritethread.h"

#include "blockdevinfo.h"
#include "configblock.h"
#include "imageinfo.h"
#include "imagesource.h"
#include "moduleinformation.h"
#include "mtddevinfo.h"
#include "processrunner.h"
#include "rawfileinfo.h"
#include "util.h"
#include "writepipeline.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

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
    QDir().mkpath(QStringLiteral("/run/media/tmp"));
    for (const char *fifo : {ZARN_PROGRESS_FIFO, ZARN_CHECKSUM_FIFO}) {
        const QString path = QString::fromLatin1(fifo);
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
                                       const QByteArray &input, int timeout, const QString &workingDirectory)
{
    qDebug() << "Running Command: " << program << args;

    ProcessSpec spec;
    spec.program = program;
    spec.arguments = args;
    spec.input = input;
    spec.timeoutMs = timeout;
    spec.workingDirectory = workingDirectory;
    const ProcessResult r = runProcess(spec);

    if (r.timedOut())
        qDebug() << "Warning: Command took longer than" << timeout << "ms.";
    output = r.output;
    if (!r.succeeded()) {
        if (!r.errorString.isEmpty())
            qDebug() << "Command failed:" << r.errorString;
        if (r.loggedExitCode() != 0)
            qDebug().noquote() << "Output:" << QString::fromUtf8(output);
    }
    qDebug() << "Finished with exit code:" << r.loggedExitCode();
    return r.succeeded();
}

bool MultiImageWriteThread::runScript(const QString &script, QByteArray &output)
{
    const QString folder = imageInfo ? imageInfo->folder : QString();
    QStringList args{script};
    args << (configBlock ? configBlock->getProductNumber() : QString())
         << (configBlock ? configBlock->getProductVersion() : QString())
         << (configBlock ? configBlock->getSerialNumber() : QString()) << folder;

    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/bin:/usr/bin:/sbin:/usr/sbin"));

    qDebug() << "Executing:" << "/bin/sh" << args;
    qDebug() << "Env:" << env.toStringList();

    ProcessSpec spec;
    spec.program = QStringLiteral("/bin/sh");
    spec.arguments = args;
    spec.workingDirectory = folder;
    spec.replaceEnvironment = true;
    spec.environment = env;

    // A slow script is only mentioned, never stopped: it may be flashing a
    // companion chip that must not be interrupted.
    ProcessRun run(spec);
    if (run.start() && !run.waitForFinished(30000)) {
        qDebug() << "Warning: Script took longer than 30s.";
        run.waitForFinished(-1);
    }
    const ProcessResult r = run.finish();

    output = r.output;
    if (!r.errorString.isEmpty())
        qDebug() << "Script failed:" << r.errorString;
    qDebug().noquote() << "Output:" << QString::fromUtf8(output);
    qDebug() << "Finished with exit code:" << r.loggedExitCode();
    return r.succeeded();
}

bool MultiImageWriteThread::flashErase(const QByteArray &device, QByteArray &output)
{
    return runCommand(QStringLiteral("/usr/sbin/flash_erase"),
                      {QStringLiteral("--quiet"), QString::fromLatin1(device), QStringLiteral("0"), QStringLiteral("0")},
                      output, QByteArray(), -1, QStringLiteral("/"));
}

bool MultiImageWriteThread::blkDiscard(const QByteArray &device, quint64 offset, quint64 length, QByteArray &output)
{
    QStringList args;
    if (offset != 0)
        args << QStringLiteral("-o ") + QString::number(offset);
    if (length != 0)
        args << QStringLiteral("-l ") + QString::number(length);
    args << QString::fromLatin1(device);
    return runCommand(QStringLiteral("/usr/sbin/blkdiscard"), args, output, QByteArray(), -1, QStringLiteral("/"));
}

// ------------------------------------------------------ shared by writers

void MultiImageWriteThread::postImageStatus(const QString &msg)
{
    emit statusUpdate(QStringLiteral("%1: %2").arg(imageInfo ? imageInfo->name : QString(), msg));
}

QList<RawFileInfo *> MultiImageWriteThread::filterRawFiles(const QList<RawFileInfo *> &rawFiles) const
{
    const QString product = configBlock ? configBlock->getFullProductNumber() : QString();
    QList<RawFileInfo *> kept;
    for (RawFileInfo *rf : rawFiles) {
        if (rf->product_ids.isEmpty() || ConfigBlock::isProductSupported(product, rf->product_ids))
            kept << rf;
        else
            qDebug() << "Skipping raw file" << rf->filename << "not meant for product" << product;
    }
    return kept;
}

bool MultiImageWriteThread::fail(const InstallError &err)
{
    if (!m_failed) {
        m_failed = true;
        m_firstError = err;
    } else {
        // Only the first failure is reported; later ones (such as an
        // unmount after a failed extraction) are follow-ups of it.
        qWarning().noquote() << "Further error:" << err.text();
    }
    return false;
}

void MultiImageWriteThread::noteDeviceErase(const QString &kernelName)
{
    if (!configBlock || !moduleInfo || kernelName != moduleInfo->configBlockPartition())
        return;
    configBlock->setNeedsWrite(true);
    m_erasedConfigBlockDevice = true;
}

bool MultiImageWriteThread::restoreConfigBlockAfterFailure()
{
    if (!m_erasedConfigBlockDevice || m_configBlockStepDone || !configBlock || !configBlock->needsWrite())
        return true;
    // This run wiped the module's identity; without it the module would
    // not even know what it is at the next start.
    qDebug() << "Writing the config block back after a failed installation";
    return moduleInfo && moduleInfo->writeConfigBlock(configBlock);
}

// ---------------------------------------------------------------- sequence

void MultiImageWriteThread::run()
{
    m_failed = false;
    m_firstError = InstallError();
    m_erasedConfigBlockDevice = false;
    m_configBlockStepDone = false;

    if (runSteps() && !m_failed) {
        emit statusUpdate(tr("Finish writing (syncing)"));
        ::sync();
        emit completed();
        qDebug() << "Write Thread finished";
        return;
    }
    if (!m_failed)
        fail(tr("Error writing image"));
    QString message = m_firstError.text();
    if (!restoreConfigBlockAfterFailure())
        message += QLatin1Char('\n') + tr("Error writing config block");
    qDebug().noquote() << "Write Thread failed:" << message;
    emit error(message);
}

bool MultiImageWriteThread::runImageScript(const QString &name, const QString &missingText, const QString &failedText)
{
    if (name.isEmpty())
        return true;
    const QString path = imageInfo->folder + QLatin1Char('/') + name;
    if (!QFileInfo::exists(path))
        return fail(missingText.arg(path));
    QByteArray output;
    if (!runScript(path, output))
        return fail(InstallError::withToolOutput(failedText, output));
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

    // A description whose values were mangled on reading (a fractional
    // offset, a number beyond its range) does not say what it means; it
    // must not reach a device, and not even its prepare script.
    if (!imageInfo->problems.isEmpty())
        return fail(tr("The image description cannot be installed:") + QLatin1Char('\n')
                    + imageInfo->problems.join(QLatin1Char('\n')));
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
        if (!processBlockDev(blockdev))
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
            if (!processMtdDev(mtddev))
                return false;
        }
    }

    // The block in memory may be the only copy of the module's identity
    // (its device was erased above): not having written it is a failure.
    m_configBlockStepDone = true;
    if (!moduleInfo->writeConfigBlock(configBlock))
        return fail(tr("Error writing config block"));

    if (!imageInfo->u_boot_env.isEmpty()) {
        QByteArray output;
        const QStringList args{QStringLiteral("--config"),
                               moduleInfo->fwEnvConfig(),
                               QStringLiteral("--defenv"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("--script"),
                               imageInfo->folder + QLatin1Char('/') + imageInfo->u_boot_env};
        if (!runCommand(QStringLiteral("/usr/bin/fw_setenv"), args, output, QByteArray(), 30000, QStringLiteral("/")))
            return fail(InstallError::withToolOutput(tr("Error setting U-Boot environment"), output));
    }

    return runImageScript(imageInfo->wrapup_script, tr("Wrap-up script '%1' does not exist"),
                          tr("Error executing wrap-up script"));
}
