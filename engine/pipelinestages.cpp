#include "pipelinestages.h"

#include "imagemapkeys.h"
#include "shellquote.h"

#include <QStringList>

QString sourceCommand(const QString &baseUrl, const QString &file)
{
    if (!baseUrl.isEmpty()) {
        // --fail: an error page must never be written as image data.
        // No --retry/--continue-at: curl cannot resume into a pipe and would
        // send the file again from its start behind what it already
        // delivered; an interrupted transfer fails the installation instead.
        // --globoff: braces and brackets in a file name are part of the
        // name; as a pattern they joined several files into one image.
        return QStringLiteral("curl --silent --show-error --fail --globoff --location --connect-timeout 10 "
                              "--speed-limit 1024 --speed-time 10 ")
            + shellQuote(baseUrl + file);
    }
    // Relative to the image folder, the pipeline's working directory; a
    // name beginning with "-" must not be read as an option of cat.
    const QString path = file.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + file : file;
    return QStringLiteral("cat ") + shellQuote(path);
}

namespace {

// The decompressor for a file name's ending (case matters), or null.
// xz decodes the blocks of a multi-block file on every core (xz-utils 5.4
// and later; a single-block file, or an older xz, decodes on one as
// before): on one core it is slower than the eMMC it feeds. The blocks
// still come out in order, the bytes are the same.
const char *decompressorFor(const QString &file)
{
    static const struct {
        const char *suffix;
        const char *command;
    } decompressors[] = {
        {".gz", "gzip -dc"}, {".xz", "xz -T0 -dc"}, {".bz2", "bzcat"}, {".lzo", "lzop -dc"},
        {".lz4", "lz4 -dc"}, {".zst", "zstd -dc"},  {".zip", "funzip"},
    };
    for (const auto &d : decompressors)
        if (file.endsWith(QLatin1String(d.suffix)))
            return d.command;
    return nullptr;
}

QString checksumStage() { return QStringLiteral("tee ") + WorkPath::ChecksumFifo; }
const char kCountCommand[] = "pv -b -n";
QString countRedirect() { return QStringLiteral(" 2>") + WorkPath::ProgressFifo; }

} // namespace

QString getUncompressCommand(const QString &file, bool checksum)
{
    QString cmd = checksum ? checksumStage() + QStringLiteral(" | ") : QString();
    if (const char *decompressor = decompressorFor(file))
        cmd += QLatin1String(decompressor) + QStringLiteral(" | ");
    return cmd + countCommand();
}

bool isCompressedName(const QString &file)
{
    return decompressorFor(file) != nullptr;
}

QString countCommand()
{
    return QLatin1String(kCountCommand) + countRedirect();
}

QString tarExtractOptions(bool xattrs, bool acl)
{
    QString options = xattrs ? QStringLiteral("--xattrs --xattrs-include='*' --numeric-owner")
                             : QStringLiteral("--no-same-owner");
    if (acl)
        options += QStringLiteral(" --acl");
    return options + QStringLiteral(" --warning=no-timestamp --warning=no-unknown-keyword");
}

QString inputStages(const QString &baseUrl, const QString &file)
{
    if (!baseUrl.isEmpty())
        return sourceCommand(baseUrl, file) + QStringLiteral(" | ") + getUncompressCommand(file, false);
    // A local file is read by the first stage itself instead of through
    // "cat": one pipe less for every byte of the image, which on a
    // many-gigabyte image is a measurable share of the whole write.
    // The input is redirected before pv's standard error goes to the FIFO,
    // so that the shell's complaint about a missing file reaches the user.
    QStringList stages;
    if (const char *decompressor = decompressorFor(file))
        stages << QLatin1String(decompressor);
    stages << QLatin1String(kCountCommand);
    stages.first() += QStringLiteral(" < ") + shellQuote(file);
    stages.last() += countRedirect();
    return stages.join(QStringLiteral(" | "));
}

bool ddOptionsConflictWithOffset(const QString &ddOptions)
{
    return ddOptions.contains(QLatin1String("bs")) || ddOptions.contains(QLatin1String("seek"));
}

namespace {

// dd operands whose meaning depends on the block size. With any of them the
// description counts in dd's default 512-byte blocks (or, at an offset, in
// the single bytes of "bs=1"), so the writer keeps that block size for it,
// and the bytes on the device stay what the description means.
bool dependsOnBlockSize(const QStringList &words)
{
    static const char *const sized[] = {"bs=",   "ibs=",  "obs=",  "cbs=", "count=",
                                        "skip=", "iskip=", "seek=", "oseek="};
    for (const QString &w : words) {
        for (const char *s : sized)
            if (w.startsWith(QLatin1String(s)))
                return true;
        if (w.startsWith(QLatin1String("conv="))) {
            // sync pads every short read up to the input block size.
            const QStringList flags = w.mid(5).split(QLatin1Char(','));
            if (flags.contains(QLatin1String("sync")) || flags.contains(QLatin1String("block"))
                || flags.contains(QLatin1String("unblock")))
                return true;
        }
    }
    return false;
}

} // namespace

QString rawDdWriterStage(const QString &device, qint64 absoluteOffset, const QString &ddOptions)
{
    const QStringList words = splitOptionWords(ddOptions);
    const QString userOptions = shellQuoteOptions(ddOptions);
    QString stage = QStringLiteral("dd of=") + shellQuote(device);
    if (dependsOnBlockSize(words)) {
        if (absoluteOffset != 0)
            stage += QStringLiteral(" bs=1 seek=") + QString::number(absoluteOffset);
    } else if (absoluteOffset % 4096 == 0) {
        // Whole 4 MiB blocks straight to the device, past the page cache:
        // dd's 512-byte default (or single bytes at an offset) turns minutes
        // into seconds. Buffered 4 MiB writes with the same final flush
        // take about twice the CPU time and the wall time of direct ones
        // (bench/run-raw.sh, the writer row: the copy into the page cache
        // and its writeback), and fill the memory of a module that runs
        // from RAM with pages of the image. dd writes a short last block
        // without O_DIRECT.
        stage += QStringLiteral(" bs=4M iflag=fullblock oflag=direct");
        if (absoluteOffset != 0)
            stage += QStringLiteral(",seek_bytes seek=") + QString::number(absoluteOffset);
    } else {
        // Direct I/O needs aligned positions; large buffered writes then.
        stage += QStringLiteral(" bs=4M oflag=seek_bytes seek=") + QString::number(absoluteOffset);
    }
    // A write error of the device must fail the pipeline, not vanish in the
    // final sync.
    stage += QStringLiteral(" conv=fsync");
    if (!userOptions.isEmpty())
        stage += QLatin1Char(' ') + userOptions;
    return stage;
}
