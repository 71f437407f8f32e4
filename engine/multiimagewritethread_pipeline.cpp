// Write pipelines: the writer's runner with its progress reader, and the raw
// "dd" writer.

#include "multiimagewritethread.h"

#include "configblock.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "imagesource.h"
#include "pipelinestages.h"
#include "processrunner.h"
#include "rawfileinfo.h"
#include "writepipeline.h"

#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

// Streams a raw image, downloaded or local, through a shell pipeline onto a device and keeps a
// running byte total for progress. The input stages and the dd stage are joined into one command
// text, which the runner executes while a callback reads pv's counts from the progress FIFO. An
// offset is checked and resolved before the pipeline starts, so a bad one fails with nothing
// written. The total in bytesWritten carries over from one pipeline to the next.
bool MultiImageWriteThread::writeRawDdFile(const QString &baseUrl, const QString &device, RawFileInfo *rawFile)
{
    const QString input = inputStages(baseUrl, rawFile->filename);

    qint64 absoluteOffset = 0;
    if (rawFile->offset != 0) {
        qDebug() << "write raw to offset " << rawFile->offset;
        // The writer stage puts the description's options after its own, and dd lets a later
        // operand win, so a second seek would replace the offset. The test is a plain substring
        // match: "obs=512" is refused too.
        if (ddOptionsConflictWithOffset(rawFile->dd_options)) {
            qDebug() << "error writing " << rawFile->filename;
            qDebug() << "dd_options containing \"bs\" or \"seek\" cannot be combined with \"offset\"";
            return fail(tr("Error writing image") + QStringLiteral(" Invalid option combination (offset + dd_options)\n"));
        }
        const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(tr("Error writing image") + QStringLiteral(" Cannot open %1").arg(device));
        absoluteOffset = ConfigBlock::calcAbsoluteOffset(fd, rawFile->offset);
        ::close(fd);
        // Never fall back to the device's start: that is where the boot
        // loader lives.
        if (absoluteOffset < 0)
            return fail(tr("Error writing image")
                        + QStringLiteral(" Offset %1 lies outside of %2").arg(rawFile->offset).arg(device));
    }

    // The offset is in bytes here: 4194304 is a multiple of 4096 and gives
    // "oflag=direct,seek_bytes seek=4194304".
    const QString pipeline = input + QStringLiteral(" | ") + rawDdWriterStage(device, absoluteOffset, rawFile->dd_options);
    qDebug() << "Raw dd file" << rawFile->filename;
    return runWriteCommand(pipeline, false);
}

bool MultiImageWriteThread::pollPipeViewer(int fd)
{
    // pv reports totals for its own pipeline, so each count is added to the total at entry: from
    // 1000, counts 400 and 900 emit 1400 and 1900.
    const qint64 base = bytesWritten;
    const qint64 last = readProgressLines(fd, [this, base](qint64 count) { emit imageProgress(base + count); });
    if (last > 0)
        bytesWritten = base + last;
    return true;
}

bool MultiImageWriteThread::runWriteCommand(const QString &pipeline, bool checksum)
{
    // Images on servers run in the installer's own directory: their
    // pipelines name no local file.
    const QString workingDirectory = imageInfo && !isRemoteSource(imageInfo->source) ? imageInfo->folder : QString();

    qDebug() << "Running Write Command:" << pipelineShell() << "-o" << "pipefail" << "-c" << pipeline;
    const PipelineResult r = runWritePipeline(pipeline, workingDirectory, WorkPath::ProgressFifo,
                                              [this](int fd) { pollPipeViewer(fd); },
                                              checksum ? WorkPath::ChecksumFifo : QString());
    // Checked before the checksum, which means nothing for a stream that broke off.
    if (!r.succeeded())
        return fail(r.failureText(tr("Error downloading or writing image")));

    qDebug().noquote() << "Write pipe stderr output:" << QString::fromUtf8(r.shell.errorOutput);
    qDebug() << "Finished writing after" << double(r.elapsedMs) / 1000 << "seconds," << bytesWritten
             << "bytes total so far.";

    if (checksum) {
        if (!r.checksum.succeeded())
            return fail(failureText(tr("Error calculating checksum"), r.checksum));
        qDebug() << "Checksum:" << r.checksum.output.left(32);
    }
    return true;
}
