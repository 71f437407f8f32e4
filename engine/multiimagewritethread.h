#pragma once

#include "processrunner.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class BlockDevInfo;
class BlockDevPartitionInfo;
class ConfigBlock;
class ContentInfo;
struct ContentKind;
class ImageInfo;
class ModuleInformation;
class MtdDevInfo;
class RawFileInfo;
class UbiVolumeInfo;
class WinCEImage;

// Writes one image description to the module's flash, in a thread of its
// own, and ends with exactly one completed() or one error().
//
// The class is split over several files by subject:
//   multiimagewritethread.cpp          sequence, script runner, error routing
//   multiimagewritethread_pipeline.cpp write pipelines and the raw dd writer
//   multiimagewritethread_blockdev.cpp block devices: layout, file systems,
//                                      file extraction
//   multiimagewritethread_mtd.cpp      raw NAND devices and UBI volumes
// Decisions that need no device are plain functions: installrules.h (what
// is refused before anything is touched), contentkinds.h (what each
// "filesystem_type" means), pipelinestages.h (pipeline texts),
// partitionlayout.h, rawnandrules.h. The tools it runs are the machine's
// (systemtools.h).
//
// A step that fails calls fail() with its message and returns false; the
// message of the first failure is emitted once, when run() ends.
//
// The configuration block is the only copy of the module's identity. The
// device that holds it may be erased or written over by the image (a raw
// file, a partition table, a partition reaching its bytes): right after that
// device has been written, and before the next one, the block is read back
// and, when the flash no longer holds it, written back. A failure in the
// middle of that device puts it back too, before the error is reported.
class MultiImageWriteThread : public QThread
{
    Q_OBJECT
public:
    MultiImageWriteThread(ConfigBlock *configBlock, ModuleInformation *moduleInfo, QObject *parent = nullptr);
    ~MultiImageWriteThread() override;

    // Reads the description; the base URL counts only for images on
    // servers (source 3 to 5), local images read their files from folder.
    void setImage(const QString &folder, const QString &infofile, const QString &baseurl, int source);

    ImageInfo *getImageInfo() const { return imageInfo; }

    // The machine's tools (systemtools.h), under the names the writer has
    // always lent them out by.
    static bool runCommand(const QString &program, const QStringList &args, QByteArray &output,
                           const QByteArray &input = QByteArray(), int timeout = ToolTimeout::None,
                           const QString &workingDirectory = QStringLiteral("/"), ProcessResult *result = nullptr);
    static bool flashErase(const QByteArray &device, QByteArray &output, ProcessResult *result = nullptr);
    static bool blkDiscard(const QByteArray &device, quint64 offset, quint64 length, QByteArray &output,
                           ProcessResult *result = nullptr);
    static QByteArray blkidValue(const QString &device, const QString &tag);
    static QByteArray getFsType(const QString &device);
    static QByteArray getLabel(const QString &device);
    static QByteArray getUuid(const QString &device);

    // An image script under /bin/sh with product number, version, serial
    // number and image folder as arguments, PATH as its whole environment,
    // the image folder as working directory and an empty standard input.
    // Never stopped; after ScriptWarningMs a warning is logged. Succeeds
    // only for a script that ended by itself with 0; output gets its merged
    // output, result (when given) the whole outcome.
    bool runScript(const QString &script, QByteArray &output, ProcessResult *result = nullptr);
    static constexpr int ScriptWarningMs = 30000;

signals:
    void error(QString msg);
    void statusUpdate(QString msg);
    void parsedImagesize(qlonglong size);
    void imageProgress(qlonglong size);
    void completed();

protected:
    void run() override;

private:
    // ---- sequence and what every writer shares ----
    bool runSteps();
    bool runImageScript(const QString &name, const QString &missingText, const QString &failedText);
    // Writes one device of the description with write(); when the device
    // holds the configuration block, the block is back on it afterwards, or
    // the step fails.
    bool writeDevice(const QByteArray &device, const std::function<bool()> &write);
    // Writes the block back when its location no longer holds it; true when
    // the flash holds it afterwards.
    bool putConfigBlockBack();

    void postImageStatus(const QString &msg);
    QList<RawFileInfo *> filterRawFiles(const QList<RawFileInfo *> &rawFiles) const;

    // Records a failure; only the first one reaches the user. Always false,
    // so that a step can `return fail(...)`.
    bool fail(const QString &message);

    // A tool of the writer, run in "/" with the tools' log lines; the
    // result for failureText().
    static ProcessResult runTool(const QString &program, const QStringList &args, int timeoutMs,
                                 const QByteArray &input = QByteArray());

    // ---- write pipelines (multiimagewritethread_pipeline.cpp) ----
    // Runs one pipeline; on failure it has called fail() with "Error
    // downloading or writing image", why and the stages' error output.
    bool runWriteCommand(const QString &pipeline, bool checksum);
    // The progress reader of runWriteCommand: reads the FIFO open at fd to
    // its end, emitting imageProgress as bytesWritten + the count, and adds
    // the last count to bytesWritten.
    bool pollPipeViewer(int fd);
    bool writeRawDdFile(const QString &baseUrl, const QString &device, RawFileInfo *rawFile);

    // ---- block devices (multiimagewritethread_blockdev.cpp) ----
    bool processBlockDev(BlockDevInfo *blockdev);
    bool eraseBlockDevice(BlockDevInfo *blockdev);
    bool processPartitions(BlockDevInfo *blockdev, const QList<BlockDevPartitionInfo *> &partitions);
    bool writePartitionTable(const QByteArray &device, const QString &tableType,
                             const QMap<int, BlockDevPartitionInfo *> &partitionMap);
    bool resetEmmcBootPartition(BlockDevInfo *blockdev);
    bool writeContent(ContentInfo *content, const QByteArray &device);
    bool makeFileSystem(const QByteArray &device, const QByteArray &fsType, const QByteArray &label,
                        const QByteArray &mkfsOptions);
    static bool isLabelUnused(const QByteArray &label);
    bool extractFiles(const QString &baseUrl, const QString &tarball, const QStringList &filelist, bool xattrs,
                      bool acl);
    bool extractTarball(const QString &baseUrl, const QString &file, const QString &destination, bool xattrs,
                        bool acl);
    bool copyFile(const QString &baseUrl, const QString &file, const QString &destination);
    bool writePartclone(const QString &baseUrl, const QString &file, const QString &device);
    // Mounts the new file system of the kind on device at the writer's
    // mount point, fills it from the content's archive and file list and
    // unmounts it again.
    bool mountAndExtract(const ContentKind &kind, const QString &device, ContentInfo *content);

    // ---- raw NAND devices (multiimagewritethread_mtd.cpp) ----
    // Refuses, before any MTD device is touched, an image whose MTD contents
    // would destroy each other or could not be written whole; true when the
    // image's MTD devices can be written as described.
    bool checkMtdDevices();
    bool processMtdDev(MtdDevInfo *mtddev);
    bool writeMtdRawFiles(ContentInfo *content, const QByteArray &device);
    bool writeRawFlashFile(const QString &baseUrl, const QString &device, RawFileInfo *rawFile);
    bool writeWinCEImage(const QString &baseUrl, const QString &device, WinCEImage *image);
    bool createUbiVolumes(const QList<UbiVolumeInfo *> &volumes, const QByteArray &device);
    bool writeUbiVolumeContent(ContentInfo *content, const QString &volumeDevice);
    bool writeUbiVolumeRawFile(const QString &baseUrl, const QString &volumeDevice, RawFileInfo *rawFile);

    ImageInfo *imageInfo = nullptr;
    ConfigBlock *configBlock = nullptr;
    ModuleInformation *moduleInfo = nullptr;
    int extraSizeMb = 0;
    qint64 bytesWritten = 0;

    bool failed = false;
    QString firstError;
    // The device being written holds the configuration block.
    bool inConfigBlockDevice = false;
};
