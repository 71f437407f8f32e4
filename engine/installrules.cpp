/*
 * Collects the reasons to refuse an image description before it is installed.
 * descriptionProblems() runs a DescriptionCheck, which walks the scripts, block devices and MTD
 * devices and passes file names to file() and option texts to the operand and grammar checks.
 * Those checks return an empty string when satisfied, and add() drops it, so the walk continues
 * past a problem and gathers the others too. Raw files are narrowed to the product first, so
 * entries meant for other modules cannot cause a refusal.
 */
#include "installrules.h"

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "confinedpath.h"
#include "configblock.h"
#include "contentinfo.h"
#include "contentkinds.h"
#include "descriptionvalues.h"
#include "imageinfo.h"
#include "imagemapkeys.h"
#include "mtddevinfo.h"
#include "optiongrammar.h"
#include "rawfileinfo.h"
#include "shellquote.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

#include <QCoreApplication>
#include <QVariant>

#include <cstring>

namespace {

// The context names the writer thread's class, not this file: under another context, translations
// filed there would not be found and the source text would appear.
QString tr(const char *text)
{
    return QCoreApplication::translate("MultiImageWriteThread", text);
}

QString quotedWord(const QString &word)
{
    return QLatin1Char('\'') + descriptionvalues::printable(word) + QLatin1Char('\'');
}

// Empty when every word is an option of the grammar (or its value); the
// first word that is not, otherwise.
QString grammarProblem(const QString &key, const QString &options, const OptionGrammar &g,
                       const QString &operandMeaning)
{
    const QStringList words = splitOptionWords(options);
    auto refused = [&](const QString &word) {
        return tr("%1 word %2 is not allowed in an image description").arg(key, quotedWord(word));
    };
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        // Values of options are skipped further down, so a word that arrives here stands on its
        // own. A bare word or "-" counts as an operand, and "--" would turn all words after it
        // into operands.
        if (w == QLatin1String("-") || !w.startsWith(QLatin1Char('-')) || w == QLatin1String("--"))
            return tr("%1 word %2 would be taken for %3").arg(key, quotedWord(w), operandMeaning);
        if (w.startsWith(QLatin1String("--"))) {
            const int eq = w.indexOf(QLatin1Char('='));
            // For "--start=5" the "=" is at 7, so five characters from index 2 give "start";
            // without "=", the length -1 takes the rest of the word.
            const QString name = w.mid(2, eq < 0 ? -1 : eq - 2);
            if (g.refusedLong.contains(name))
                return refused(w);
            // A flag with a value attached, such as nandwrite's "--pad=1", does not pass here and
            // ends as not an option of the tool.
            if (g.longFlags.contains(name) && eq < 0)
                continue;
            // An optional value can only be attached with "=", so the next word is not consumed
            // and gets checked by itself.
            if (g.longOptional.contains(name))
                continue;
            if (g.longValued.contains(name)) {
                // The index advances only when no "=" is present, which steps over the value word
                // so that it is not judged as an operand.
                if (eq < 0 && ++i >= words.size())
                    return tr("%1 option %2 lacks its value").arg(key, quotedWord(w));
                continue;
            }
            return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
        }
        // Short options may be bundled: in "-ps4096", p is a flag, s takes a value, and the
        // remaining "4096" is that value.
        for (int c = 1; c < w.size(); ++c) {
            const char letter = w.at(c).toLatin1();
            // toLatin1() gives 0 for a character outside Latin-1. This test must precede the
            // strchr() calls, because strchr() finds the terminating zero of any string and would
            // accept the character as a flag.
            if (letter == 0)
                return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
            // This list may be null, hence the test; the flags and valued lists are searched
            // without one and must be strings, if only empty ones.
            if (g.refusedShort && std::strchr(g.refusedShort, letter))
                return refused(w);
            if (std::strchr(g.flags, letter))
                continue;
            if (std::strchr(g.valued, letter)) {
                // The rest of the word is the value; without a rest, the
                // next word is, whatever it looks like.
                if (c + 1 == w.size() && ++i >= words.size())
                    return tr("%1 option %2 lacks its value").arg(key, quotedWord(w));
                // Leaves only the loop over letters; the outer loop goes on with the word after
                // the value.
                break;
            }
            return tr("%1 word %2 is not an option of the tool").arg(key, quotedWord(w));
        }
    }
    return QString();
}

const OptionGrammar &nandwriteGrammar()
{
    // Built once, on the first call. The initializers are positional, so their order must follow
    // the fields of OptionGrammar.
    static const OptionGrammar g{"akmnNoOpq",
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
        // The scripts and the U-Boot environment belong to no content, so there is no object to
        // locate them by. All four may be absent: an empty name passes because file() treats names
        // as optional by default.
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
            // Raw files written straight to an MTD device have their nandwrite options checked as
            // well; those in UBI volumes below have only their file names checked.
            if (dev->content && contentKind(dev->content->filesystem_type).data == ContentKind::Data::RawFiles)
                for (const RawFileInfo *rf : rawFilesForProduct(m_product, dev->content->rawfiles)) {
                    file(rf, QStringLiteral("filename"), rf->filename);
                    add(rf, nandwriteOptionsProblem(QString::fromUtf8(rf->nandwrite_options)));
                }
            for (const UbiVolumeInfo *vol : dev->ubivolumes) {
                if (!vol->content)
                    continue;
                const ContentKind &kind = contentKind(vol->content->filesystem_type);
                if (kind.data == ContentKind::Data::RawFiles)
                    for (const RawFileInfo *rf : rawFilesForProduct(m_product, vol->content->rawfiles))
                        file(rf, QStringLiteral("filename"), rf->filename);
                else if (kind.isFileSystemMadeOn(ContentKind::UbiVolume))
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
        // Entries with the same location and the same problem yield a single line.
        if (!m_problems.contains(line))
            m_problems << line;
    }

    void file(const QObject *where, const QString &key, const QString &name, bool optional = true)
    {
        // Empty names are settled here, before the folder check, and are a problem only where the
        // caller passes optional as false.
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
        // The file name may be empty here, as the content can consist of its file list alone.
        file(content, QStringLiteral("filename"), content->filename);
        for (const QString &text : content->filelist) {
            const FileListEntry e = parseFileListEntry(text);
            // Needed only as the output argument of components(); what counts is whether the
            // destination could be resolved inside the file system. It is examined only after the
            // source has passed, so an entry reports one problem at most.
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
        switch (contentKind(content->filesystem_type).data) {
        case ContentKind::Data::RawFiles:
            for (const RawFileInfo *rf : rawFilesForProduct(m_product, content->rawfiles)) {
                // Raw files and partition clones on block devices must name a file, so an empty
                // name is a problem here, unlike in files().
                file(rf, QStringLiteral("filename"), rf->filename, false);
                add(rf, ddOptionsProblem(rf->dd_options));
            }
            break;
        case ContentKind::Data::PartitionClone:
            file(content, QStringLiteral("filename"), content->filename, false);
            break;
        case ContentKind::Data::Unformatted:
            break;
        case ContentKind::Data::FileSystem:
            add(content, mkfsOptionsProblem(content->filesystem_type, QString::fromUtf8(content->mkfs_options)));
            files(content);
            break;
        }
    }

    // A reference, so the image must outlive this object; descriptionProblems() uses the object
    // within a single expression.
    const ImageInfo &m_image;
    const QString m_product;
    QStringList m_problems;
};

} // namespace

// MultiImageWriteThread::filterRawFiles() selects through this function too, which keeps the
// checked files and the written ones the same. The returned pointers are the caller's own objects,
// not copies.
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
        // The name before the first "=" decides: "bs=4k" gives "bs" and passes, "of=x" gives "of"
        // and is refused. A position of -1 (no "=") or 0 (no name) is refused as well.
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
    const OptionGrammar *g = contentKind(fsType).mkfsOptions;
    // Without a grammar for the type, the options are accepted unread.
    if (!g)
        return QString();
    return grammarProblem(QStringLiteral("\"mkfs_options\""), options, *g, tr("the device"));
}

FileListEntry parseFileListEntry(const QString &entry)
{
    const QStringList fields = entry.split(QLatin1Char(':'));
    FileListEntry e;
    // value() returns an empty string for a missing field, so short entries need no length check:
    // "a.txt" gives the source "a.txt" and the destination "/".
    e.source = fields.value(0);
    e.destination = fields.value(1);
    if (e.destination.isEmpty())
        e.destination = QStringLiteral("/");
    // QVariant reads an empty text, "0" and "false" as false and any other text as true. Fields
    // after the third are ignored.
    e.unpack = fields.size() > 2 && QVariant(fields.at(2)).toBool();
    return e;
}

QStringList descriptionProblems(const ImageInfo &image, const QString &fullProductNumber)
{
    return DescriptionCheck(image, fullProductNumber).run();
}
