#include "installrules.h"

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "confinedpath.h"
#include "configblock.h"
#include "contentinfo.h"
#include "descriptionvalues.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "mtddevinfo.h"
#include "rawfileinfo.h"
#include "shellquote.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

#include <QCoreApplication>
#include <QVariant>

#include <cstring>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MultiImageWriteThread", text);
}

QString quotedWord(const QString &word)
{
    return QLatin1Char('\'') + descriptionvalues::printable(word) + QLatin1Char('\'');
}

// The command-line grammar of a tool as its getopt reads it: short options
// that stand alone (and may be bundled, "-qp"), short options that take a
// value (attached, "-s4096", or the next word), long options with and
// without a value ("--start=4096", "--start 4096"; an optional value only
// attached). Every word that is neither an option nor an option's value is
// an operand: the device or the input, which only the writer gives.
struct Grammar {
    const char *flags;
    const char *valued;
    QStringList longFlags;
    QStringList longValued;
    QStringList longOptional;
    // Options the tool has but that must not come from a description.
    const char *refusedShort;
    QStringList refusedLong;
};

// Empty when every word is an option of the grammar (or its value); the
// first word that is not, otherwise.
QString grammarProblem(const QString &key, const QString &options, const Grammar &g, const QString &operandMeaning)
{
    const QStringList words = splitOptionWords(options);
    auto refused = [&](const QString &word) {
        return tr("%1 word %2 is not allowed in an image description").arg(key, quotedWord(word));
    };
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        if (w == QLatin1String("-") || !w.startsWith(QLatin1Char('-')) || w == QLatin1String("--"))
            return tr("%1 word %2 would be taken for %3").arg(key, quotedWord(w), operandMeaning);
        if (w.startsWith(QLatin1String("--"))) {
            const int eq = w.indexOf(QLatin1Char('='));
            const QString name = w.mid(2, eq < 0 ? -1 : eq - 2);
            if (g.refusedLong.contains(name))
                return refused(w);
            if (g.longFlags.contains(name) && eq < 0)
                continue;
            if (g.longOptional.contains(name))
                continue;
            if (g.longValued.contains(name)) {
                if (eq < 0 && ++i >= words.size())
                    return tr("%1 option %2 lacks its value").arg(key, quotedWord(w));
                continue;
            }
            return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
        }
        for (int c = 1; c < w.size(); ++c) {
            const char letter = w.at(c).toLatin1();
            if (letter == 0)
                return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
            if (g.refusedShort && std::strchr(g.refusedShort, letter))
                return refused(w);
            if (std::strchr(g.flags, letter))
                continue;
            if (std::strchr(g.valued, letter)) {
                // The rest of the word is the value; without a rest, the
                // next word is, whatever it looks like.
                if (c + 1 == w.size() && ++i >= words.size())
                    return tr("%1 option %2 lacks its value").arg(key, quotedWord(w));
                break;
            }
            return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
        }
    }
    return QString();
}

const Grammar &nandwriteGrammar()
{
    static const Grammar g{"akmnNoOpq",
                           "sb",
                           {QStringLiteral("autoplace"), QStringLiteral("skip-all-ffs"), QStringLiteral("markbad"),
                            QStringLiteral("noecc"), QStringLiteral("noskipbad"), QStringLiteral("oob"),
                            QStringLiteral("onlyoob"), QStringLiteral("pad"), QStringLiteral("quiet"),
                            QStringLiteral("skip-bad-blocks-to-start")},
                           {QStringLiteral("start"), QStringLiteral("blockalign"), QStringLiteral("input-skip"),
                            QStringLiteral("input-size")},
                           {},
                           "hV",
                           {QStringLiteral("help"), QStringLiteral("version")}};
    return g;
}

// mke2fs (mkfs.ext2/3/4). -d copies a directory of the installer's system
// into the new file system, -l reads one of its files, -z writes one; -n and
// -V make no file system.
const Grammar &mke2fsGrammar()
{
    static const Grammar g{"cjnqvDFSV", "bCdeEgGiIJlLmMNoOrtTUz", {}, {}, {}, "dlznV", {}};
    return g;
}

// mkfs.fat. -l and -m read files of the installer's system (-m into the
// boot sector).
const Grammar &mkfsFatGrammar()
{
    static const Grammar g{"aAcCIv",
                           "bDfFghilmMnrRsS",
                           {QStringLiteral("invariant")},
                           {QStringLiteral("codepage"), QStringLiteral("variant"), QStringLiteral("offset")},
                           {QStringLiteral("mbr")},
                           "lm",
                           {QStringLiteral("help")}};
    return g;
}

// mkfs.ntfs: -n only pretends, -V, -l and -h print and end.
const Grammar &mkntfsGrammar()
{
    static const Grammar g{"fQCInTFqvVlh",
                           "LcspHSz",
                           {QStringLiteral("fast"), QStringLiteral("quick"), QStringLiteral("enable-compression"),
                            QStringLiteral("no-indexing"), QStringLiteral("zero-time"), QStringLiteral("force"),
                            QStringLiteral("quiet"), QStringLiteral("verbose"), QStringLiteral("debug")},
                           {QStringLiteral("label"), QStringLiteral("cluster-size"), QStringLiteral("sector-size"),
                            QStringLiteral("partition-start"), QStringLiteral("heads"),
                            QStringLiteral("sectors-per-track"), QStringLiteral("mft-zone-multiplier")},
                           {},
                           "nVlh",
                           {QStringLiteral("no-action"), QStringLiteral("version"), QStringLiteral("license"),
                            QStringLiteral("help")}};
    return g;
}

// ------------------------------------------------ walking a description

class DescriptionCheck
{
public:
    DescriptionCheck(const ImageInfo &image, const QString &product)
        : m_image(image)
        , m_product(product)
    {
    }

    QStringList run()
    {
        file(nullptr, ImageKey::PrepareScript, m_image.prepare_script);
        file(nullptr, ImageKey::WrapupScript, m_image.wrapup_script);
        file(nullptr, ImageKey::ErrorScript, m_image.error_script);
        file(nullptr, ImageKey::UBootEnv, m_image.u_boot_env);
        for (const BlockDevInfo *dev : m_image.blockdevs) {
            if (dev->content)
                blockContent(dev->content);
            for (const BlockDevPartitionInfo *part : dev->partitions)
                if (part->content)
                    blockContent(part->content);
        }
        for (const MtdDevInfo *dev : m_image.mtddevs) {
            if (dev->content && dev->content->filesystem_type == "raw")
                for (const RawFileInfo *rf : rawFilesForProduct(m_product, dev->content->rawfiles)) {
                    file(rf, QStringLiteral("filename"), rf->filename);
                    add(rf, nandwriteOptionsProblem(QString::fromUtf8(rf->nandwrite_options)));
                }
            for (const UbiVolumeInfo *vol : dev->ubivolumes) {
                if (!vol->content)
                    continue;
                if (vol->content->filesystem_type == "raw")
                    for (const RawFileInfo *rf : rawFilesForProduct(m_product, vol->content->rawfiles))
                        file(rf, QStringLiteral("filename"), rf->filename);
                else if (vol->content->filesystem_type == "ubifs")
                    files(vol->content);
            }
            if (dev->winceimage)
                file(dev->winceimage, QStringLiteral("image_filename"), dev->winceimage->image_filename);
        }
        return m_problems;
    }

private:
    void add(const QObject *where, const QString &problem)
    {
        if (problem.isEmpty())
            return;
        const QString line = descriptionvalues::describeLocation(where) + QStringLiteral(": ") + problem;
        if (!m_problems.contains(line))
            m_problems << line;
    }

    void file(const QObject *where, const QString &key, const QString &name, bool optional = true)
    {
        if (name.isEmpty()) {
            if (!optional)
                add(where, tr("\"%1\" names no file").arg(key));
            return;
        }
        switch (confinedpath::imageFileRefusal(m_image.folder, name)) {
        case confinedpath::ImageFileRefusal::None:
            break;
        case confinedpath::ImageFileRefusal::Outside:
            add(where, tr("\"%1\" %2 lies outside of the image folder").arg(key, quotedWord(name)));
            break;
        case confinedpath::ImageFileRefusal::NotRegularFile:
            add(where, tr("\"%1\" %2 is not a regular file").arg(key, quotedWord(name)));
            break;
        }
    }

    void files(const ContentInfo *content)
    {
        file(content, QStringLiteral("filename"), content->filename);
        for (const QString &text : content->filelist) {
            const FileListEntry e = parseFileListEntry(text);
            QStringList inside;
            const confinedpath::ImageFileRefusal refusal = confinedpath::imageFileRefusal(m_image.folder, e.source);
            if (refusal == confinedpath::ImageFileRefusal::Outside)
                add(content, tr("\"filelist\" entry %1 names a file outside of the image folder").arg(quotedWord(text)));
            else if (refusal == confinedpath::ImageFileRefusal::NotRegularFile)
                add(content,
                    tr("\"filelist\" entry %1 names something that is not a regular file").arg(quotedWord(text)));
            else if (!confinedpath::components(e.destination, &inside))
                add(content, tr("File list entry '%1' points outside of the file system").arg(text));
        }
    }

    void blockContent(const ContentInfo *content)
    {
        const QByteArray &type = content->filesystem_type;
        if (type == "raw") {
            for (const RawFileInfo *rf : rawFilesForProduct(m_product, content->rawfiles)) {
                file(rf, QStringLiteral("filename"), rf->filename, false);
                add(rf, ddOptionsProblem(rf->dd_options));
            }
        } else if (type.startsWith("partclone")) {
            file(content, QStringLiteral("filename"), content->filename, false);
        } else if (type != "unformatted") {
            add(content, mkfsOptionsProblem(type, QString::fromUtf8(content->mkfs_options)));
            files(content);
        }
    }

    const ImageInfo &m_image;
    const QString m_product;
    QStringList m_problems;
};

} // namespace

QList<RawFileInfo *> rawFilesForProduct(const QString &fullProductNumber, const QList<RawFileInfo *> &rawFiles)
{
    QList<RawFileInfo *> kept;
    for (RawFileInfo *rf : rawFiles) {
        if (rf->product_ids.isEmpty() || ConfigBlock::isProductSupported(fullProductNumber, rf->product_ids))
            kept << rf;
    }
    return kept;
}

QString ddOptionsProblem(const QString &options)
{
    static const QStringList shaping{QStringLiteral("bs"),    QStringLiteral("ibs"),  QStringLiteral("obs"),
                                     QStringLiteral("count"), QStringLiteral("skip"), QStringLiteral("seek"),
                                     QStringLiteral("conv"),  QStringLiteral("iflag"), QStringLiteral("oflag"),
                                     QStringLiteral("status")};
    for (const QString &w : splitOptionWords(options)) {
        const int eq = w.indexOf(QLatin1Char('='));
        if (eq <= 0 || !shaping.contains(w.left(eq)))
            return tr("\"dd_options\" word %1 is not one of the operands bs=, ibs=, obs=, count=, skip=, seek=, "
                      "conv=, iflag=, oflag=, status=")
                .arg(quotedWord(w));
    }
    return QString();
}

QString nandwriteOptionsProblem(const QString &options)
{
    return grammarProblem(QStringLiteral("\"nandwrite_options\""), options, nandwriteGrammar(),
                          tr("the device or the input file"));
}

QString mkfsOptionsProblem(const QByteArray &fsType, const QString &options)
{
    const Grammar *g = nullptr;
    if (fsType == "ext2" || fsType == "ext3" || fsType == "ext4")
        g = &mke2fsGrammar();
    else if (fsType == "fat" || fsType == "FAT")
        g = &mkfsFatGrammar();
    else if (fsType == "ntfs")
        g = &mkntfsGrammar();
    if (!g)
        return QString();
    return grammarProblem(QStringLiteral("\"mkfs_options\""), options, *g, tr("the device"));
}

FileListEntry parseFileListEntry(const QString &entry)
{
    const QStringList fields = entry.split(QLatin1Char(':'));
    FileListEntry e;
    e.source = fields.value(0);
    e.destination = fields.value(1);
    if (e.destination.isEmpty())
        e.destination = QStringLiteral("/");
    e.unpack = fields.size() > 2 && QVariant(fields.at(2)).toBool();
    return e;
}

QStringList descriptionProblems(const ImageInfo &image, const QString &fullProductNumber)
{
    return DescriptionCheck(image, fullProductNumber).run();
}
