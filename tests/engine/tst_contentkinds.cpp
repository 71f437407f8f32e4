// The table of content kinds: what each "filesystem_type" carries and where
// its file system is made, the command lines that make and mount it, what
// its files keep, and that every name finds its own row.

#include "contentkinds.h"

#include <QTest>

// Looks up rows of the content kind table by type name and compares their fields, and the argument
// lists they build, with literal expectations. Three pairs of slots do this from data rows; the
// last slot walks the table itself and compares addresses. No program is run and no device is
// opened, so paths such as "/dev/d" need not exist. The slots share no state and can run in any
// order. Declaring the enum as a metatype is what lets a test column hold it and QFETCH take it
// out again.
Q_DECLARE_METATYPE(ContentKind::Data)

class TestContentKinds : public QObject
{
    Q_OBJECT

private slots:
    // The two place columns are independent of each other and of the data kind: ext4 has true and
    // false, ubifs false and true, and swap false twice although its data is still FileSystem.
    void whatEachKindCarries_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<ContentKind::Data>("data");
        QTest::addColumn<bool>("onBlockDevice"); // its file system is made on a block device
        QTest::addColumn<bool>("inUbiVolume");   // ... in a UBI volume
        QTest::addColumn<bool>("optionsChecked"); // "mkfs_options" has an allow-list
        using D = ContentKind::Data;
        QTest::newRow("raw") << QByteArray("raw") << D::RawFiles << false << false << false;
        QTest::newRow("partclone of ext4") << QByteArray("partclone.ext4") << D::PartitionClone << false << false << false;
        // Only the beginning of the name counts for this kind: "partclonefoo" is a PartitionClone,
        // while "xpartclone" further down is not and ends as FileSystem.
        QTest::newRow("partclone, whatever follows") << QByteArray("partclonefoo") << D::PartitionClone << false << false
                                                     << false;
        QTest::newRow("unformatted") << QByteArray("unformatted") << D::Unformatted << false << false << false;
        QTest::newRow("fat") << QByteArray("fat") << D::FileSystem << true << false << true;
        QTest::newRow("FAT") << QByteArray("FAT") << D::FileSystem << true << false << true;
        QTest::newRow("ext2") << QByteArray("ext2") << D::FileSystem << true << false << true;
        QTest::newRow("ext3") << QByteArray("ext3") << D::FileSystem << true << false << true;
        QTest::newRow("ext4") << QByteArray("ext4") << D::FileSystem << true << false << true;
        QTest::newRow("ntfs") << QByteArray("ntfs") << D::FileSystem << true << false << true;
        QTest::newRow("ubifs: only in a UBI volume") << QByteArray("ubifs") << D::FileSystem << false << true << false;
        // A name without a row of its own still gets an answer. Its data is FileSystem, but both
        // places are false and no program is set, so a caller has to ask isFileSystemMadeOn()
        // before it makes anything. "btrfs" and the empty name take the same way.
        QTest::newRow("swap: made nowhere") << QByteArray("swap") << D::FileSystem << false << false << false;
        QTest::newRow("unknown") << QByteArray("btrfs") << D::FileSystem << false << false << false;
        QTest::newRow("empty") << QByteArray() << D::FileSystem << false << false << false;
        // Compared exactly: the model lower-cases, and only the writer's
        // own "FAT" is known in capitals.
        QTest::newRow("raw in capitals") << QByteArray("RAW") << D::FileSystem << false << false << false;
        QTest::newRow("a kind with more after it") << QByteArray("ext4x") << D::FileSystem << false << false << false;
        QTest::newRow("partclone not at the start") << QByteArray("xpartclone") << D::FileSystem << false << false
                                                    << false;
    }
    void whatEachKindCarries()
    {
        QFETCH(QByteArray, type);
        QFETCH(ContentKind::Data, data);
        QFETCH(bool, onBlockDevice);
        QFETCH(bool, inUbiVolume);
        QFETCH(bool, optionsChecked);
        // The lookup hands back a reference for unknown and empty names too, so there is no null
        // case to handle here.
        const ContentKind &kind = contentKind(type);
        QCOMPARE(kind.data, data);
        QCOMPARE(kind.isFileSystemMadeOn(ContentKind::BlockDevice), onBlockDevice);
        QCOMPARE(kind.isFileSystemMadeOn(ContentKind::UbiVolume), inUbiVolume);
        // Only the presence of the list is compared, not what it allows. ubifs has a program but a
        // null list, so having a program does not imply having a list.
        QCOMPARE(kind.mkfsOptions != nullptr, optionsChecked);
        // A file system is made only with a program that makes it.
        QCOMPARE(kind.mkfsProgram.isEmpty(), !onBlockDevice && !inUbiVolume);
    }

    // The program and its arguments for a label, the description's options
    // and the device; the longest label the program takes.
    void makingTheFileSystem_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("labelLimit");
        // The order is the kind's fixed words, the label option, the description's options and the
        // device last: "-F 32", "-n BOOT", "-q", "/dev/d". With an empty label "-n" disappears
        // together with its value.
        QTest::newRow("fat") << QByteArray("fat") << "BOOT" << "/usr/sbin/mkfs.fat"
                             << QStringList({"-F", "32", "-n", "BOOT", "-q", "/dev/d"}) << 11;
        QTest::newRow("fat without label") << QByteArray("FAT") << "" << "/usr/sbin/mkfs.fat"
                                           << QStringList({"-F", "32", "-q", "/dev/d"}) << 11;
        QTest::newRow("ext2") << QByteArray("ext2") << "root" << "/sbin/mkfs.ext2"
                              << QStringList({"-L", "root", "-q", "/dev/d"}) << 15;
        QTest::newRow("ext3 without label") << QByteArray("ext3") << "" << "/sbin/mkfs.ext3"
                                            << QStringList({"-q", "/dev/d"}) << 15;
        // Here the fixed words stand between the label and the description's options, so "-q"
        // follows "-T default" and not the label.
        QTest::newRow("ext4") << QByteArray("ext4") << "root" << "/sbin/mkfs.ext4"
                              << QStringList({"-L", "root", "-O", "^metadata_csum", "-T", "default", "-q", "/dev/d"})
                              << 15;
        // The empty label must stay in the list as an argument of its own. If it were dropped,
        // "-L" would take the next word, "-O", as the label.
        QTest::newRow("ext4: label option even without label")
            << QByteArray("ext4") << "" << "/sbin/mkfs.ext4"
            << QStringList({"-L", "", "-O", "^metadata_csum", "-T", "default", "-q", "/dev/d"}) << 15;
        QTest::newRow("ntfs") << QByteArray("ntfs") << "data" << "/sbin/mkfs.ntfs"
                              << QStringList({"--fast", "-L", "data", "-q", "/dev/d"}) << 15;
        QTest::newRow("ntfs without label") << QByteArray("ntfs") << "" << "/sbin/mkfs.ntfs"
                                            << QStringList({"--fast", "-q", "/dev/d"}) << 15;
        // The label "data" is given and must leave no trace in the arguments, yet the row still
        // reports a limit of 15.
        QTest::newRow("ubifs takes no label") << QByteArray("ubifs") << "data" << "/usr/sbin/mkfs.ubifs"
                                              << QStringList({"-q", "/dev/d"}) << 15;
    }
    void makingTheFileSystem()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, label);
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(int, labelLimit);
        const ContentKind &kind = contentKind(type);
        QCOMPARE(kind.mkfsProgram, program);
        // "-q" stands for the description's options in each row and "/dev/d" for the device, which
        // is why both recur in all the expected lists.
        QCOMPARE(kind.mkfsArguments(label, {"-q"}, "/dev/d"), args);
        QCOMPARE(kind.labelLimit, labelLimit);
    }

    // How the new file system is mounted to be filled, and what its files
    // keep: extended attributes and numeric owners, access-control lists.
    void mountingAndFilling_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("xattrs");
        QTest::addColumn<bool>("acl");
        // Device and mount point come first and options follow them. The ubifs row is the
        // exception: its "-t ubifs" stands in front of the device.
        const QStringList plain{"/dev/d", "/mnt"};
        const QStringList withAcl{"/dev/d", "/mnt", "-o", "acl"};
        QTest::newRow("fat") << QByteArray("fat") << "mount" << plain << false << false;
        QTest::newRow("FAT") << QByteArray("FAT") << "mount" << plain << false << false;
        QTest::newRow("ext2") << QByteArray("ext2") << "mount" << withAcl << true << true;
        QTest::newRow("ext3") << QByteArray("ext3") << "mount" << withAcl << true << true;
        QTest::newRow("ext4") << QByteArray("ext4") << "mount" << withAcl << true << true;
        // This kind names its mount program by full path, while the others use the bare name
        // "mount".
        QTest::newRow("ntfs") << QByteArray("ntfs") << "/sbin/mount.ntfs-3g" << plain << false << false;
        // Extended attributes are kept here without access-control lists, so the two flags have to
        // be read separately; one cannot be derived from the other.
        QTest::newRow("ubifs") << QByteArray("ubifs") << "mount" << QStringList({"-t", "ubifs", "/dev/d", "/mnt"})
                               << true << false;
    }
    void mountingAndFilling()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(bool, xattrs);
        QFETCH(bool, acl);
        const ContentKind &kind = contentKind(type);
        QCOMPARE(kind.mountProgram, program);
        QCOMPARE(kind.mountArguments("/dev/d", "/mnt"), args);
        QCOMPARE(kind.xattrs, xattrs);
        QCOMPARE(kind.acl, acl);
    }

    // Each name belongs to one row and finds it; only the last row, for
    // the types no row names, has no name.
    void everyNameFindsItsRow()
    {
        // The address comparisons below hold only if contentKinds() and contentKind() hand out the
        // rows of one and the same list.
        const QList<ContentKind> &kinds = contentKinds();
        QVERIFY(!kinds.isEmpty());
        QVERIFY(kinds.last().names.isEmpty());
        QList<QByteArray> seen;
        for (int i = 0; i < kinds.size(); ++i) {
            const ContentKind &kind = kinds.at(i);
            // Both directions are checked: a nameless row before the end fails, and so does a last
            // row that has a name.
            QCOMPARE(kind.names.isEmpty(), i == kinds.size() - 1);
            for (const QByteArray &name : kind.names) {
                // The list of seen names runs on across the rows, so a name given twice in one row
                // is caught as well as a name shared by two rows. The message shows which name it
                // was.
                QVERIFY2(!seen.contains(name), name.constData());
                seen << name;
                // Addresses are compared, not contents, so two rows with equal fields are still
                // told apart.
                QCOMPARE(&contentKind(name), &kind);
            }
        }
        // "swap" belongs to no row and so has to end at the nameless last one.
        QCOMPARE(&contentKind("swap"), &kinds.last());
    }
};

QTEST_GUILESS_MAIN(TestContentKinds)
#include "tst_contentkinds.moc"
