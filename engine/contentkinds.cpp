#include "contentkinds.h"

#include "filesystemtypes.h"
#include "optiongrammar.h"

namespace {

// mke2fs (mkfs.ext2/3/4). -d copies a directory of the installer's system
// into the new file system, -l reads one of its files, -z writes one; -n and
// -V make no file system.
const OptionGrammar kMke2fsOptions{"cjnqvDFSV", "bCdeEgGiIJlLmMNoOrtTUz", {}, {}, {}, "dlznV", {}};

// mkfs.fat. -l and -m read files of the installer's system (-m into the
// boot sector).
const OptionGrammar kMkfsFatOptions{"aAcCIv",
                                    "bDfFghilmMnrRsS",
                                    {QStringLiteral("invariant")},
                                    {QStringLiteral("codepage"), QStringLiteral("variant"), QStringLiteral("offset")},
                                    {QStringLiteral("mbr")},
                                    "lm",
                                    {QStringLiteral("help")}};

// mkfs.ntfs: -n only pretends, -V, -l and -h print and end.
const OptionGrammar kMkntfsOptions{"fQCInTFqvVlh",
                                   "LcspHSz",
                                   {QStringLiteral("fast"), QStringLiteral("quick"),
                                    QStringLiteral("enable-compression"), QStringLiteral("no-indexing"),
                                    QStringLiteral("zero-time"), QStringLiteral("force"), QStringLiteral("quiet"),
                                    QStringLiteral("verbose"), QStringLiteral("debug")},
                                   {QStringLiteral("label"), QStringLiteral("cluster-size"),
                                    QStringLiteral("sector-size"), QStringLiteral("partition-start"),
                                    QStringLiteral("heads"), QStringLiteral("sectors-per-track"),
                                    QStringLiteral("mft-zone-multiplier")},
                                   {},
                                   "nVlh",
                                   {QStringLiteral("no-action"), QStringLiteral("version"), QStringLiteral("license"),
                                    QStringLiteral("help")}};

ContentKind row(const QList<QByteArray> &names, ContentKind::Data data)
{
    ContentKind k;
    k.names = names;
    k.data = data;
    return k;
}

// An ext file system: its files keep everything a Linux root file system
// needs.
ContentKind extRow(const QByteArray &name)
{
    ContentKind k = row({name}, ContentKind::Data::FileSystem);
    k.madeOn = ContentKind::BlockDevice;
    k.mkfsProgram = QStringLiteral("/sbin/mkfs.") + QString::fromLatin1(name);
    k.labelOption = QStringLiteral("-L");
    k.mountProgram = QStringLiteral("mount");
    k.xattrs = true;
    k.acl = true;
    k.mkfsOptions = &kMke2fsOptions;
    return k;
}

QList<ContentKind> makeTable()
{
    using Data = ContentKind::Data;
    QList<ContentKind> t;

    t << row({FileSystemType::Raw}, Data::RawFiles);

    ContentKind partclone = row({FileSystemType::Partclone}, Data::PartitionClone);
    partclone.family = true;
    t << partclone;

    t << row({FileSystemType::Unformatted}, Data::Unformatted);

    ContentKind fat = row({FileSystemType::Fat, FileSystemType::FatCapitals}, Data::FileSystem);
    fat.madeOn = ContentKind::BlockDevice;
    fat.mkfsProgram = QStringLiteral("/usr/sbin/mkfs.fat");
    fat.mkfsArgsBeforeLabel = QStringList{QStringLiteral("-F"), QStringLiteral("32")};
    fat.labelOption = QStringLiteral("-n");
    // mkfs.fat takes 11 bytes at most.
    fat.labelLimit = 11;
    fat.mountProgram = QStringLiteral("mount");
    fat.mkfsOptions = &kMkfsFatOptions;
    t << fat;

    t << extRow(FileSystemType::Ext2) << extRow(FileSystemType::Ext3);
    ContentKind ext4 = extRow(FileSystemType::Ext4);
    ext4.labelEvenWhenEmpty = true;
    // Separate words: "-T default" as one would name the usage type
    // " default", which mke2fs does not know.
    ext4.mkfsArgsAfterLabel = QStringList{QStringLiteral("-O"), QStringLiteral("^metadata_csum"), QStringLiteral("-T"),
                                          QStringLiteral("default")};
    t << ext4;

    ContentKind ntfs = row({FileSystemType::Ntfs}, Data::FileSystem);
    ntfs.madeOn = ContentKind::BlockDevice;
    ntfs.mkfsProgram = QStringLiteral("/sbin/mkfs.ntfs");
    ntfs.mkfsArgsBeforeLabel = QStringList{QStringLiteral("--fast")};
    ntfs.labelOption = QStringLiteral("-L");
    ntfs.mountProgram = QStringLiteral("/sbin/mount.ntfs-3g");
    ntfs.mkfsOptions = &kMkntfsOptions;
    t << ntfs;

    // Made from the volume alone, without a label or options; the tool's
    // failure shows in the mount that follows.
    ContentKind ubifs = row({FileSystemType::Ubifs}, Data::FileSystem);
    ubifs.madeOn = ContentKind::UbiVolume;
    ubifs.mkfsProgram = QStringLiteral("/usr/sbin/mkfs.ubifs");
    ubifs.mountProgram = QStringLiteral("mount");
    ubifs.mountType = QStringLiteral("ubifs");
    ubifs.xattrs = true;
    t << ubifs;

    // Any other type (FileSystemType::Swap among them).
    t << row({}, Data::FileSystem);
    return t;
}

} // namespace

QStringList ContentKind::mkfsArguments(const QString &label, const QStringList &options, const QString &device) const
{
    QStringList args = mkfsArgsBeforeLabel;
    if (!labelOption.isEmpty() && (labelEvenWhenEmpty || !label.isEmpty()))
        args << labelOption << label;
    return args + mkfsArgsAfterLabel + options + QStringList{device};
}

QStringList ContentKind::mountArguments(const QString &device, const QString &mountPoint) const
{
    QStringList args;
    if (!mountType.isEmpty())
        args << QStringLiteral("-t") << mountType;
    args << device << mountPoint;
    if (acl)
        args << QStringLiteral("-o") << QStringLiteral("acl");
    return args;
}

const QList<ContentKind> &contentKinds()
{
    static const QList<ContentKind> table = makeTable();
    return table;
}

const ContentKind &contentKind(const QByteArray &filesystemType)
{
    const QList<ContentKind> &table = contentKinds();
    for (const ContentKind &k : table) {
        for (const QByteArray &name : k.names) {
            if (k.family ? filesystemType.startsWith(name) : filesystemType == name)
                return k;
        }
    }
    return table.last();
}
