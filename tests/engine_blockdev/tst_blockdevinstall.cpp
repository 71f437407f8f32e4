// Whole installations onto an eMMC made of loop devices: partition tables
// as sfdisk reads them back, file systems as blkid and dumpe2fs see them,
// the files in the mounted result, raw areas byte for byte, partition clones
// and the boot partition selection.

#include "blockdevtest.h"

#include <thread>
#include <sys/sysmacros.h>
#include "httptestserver.h"
#include "partitionlayout.h"

#include <QCryptographicHash>


using namespace bdtest;

namespace {

// 0x50 is binary 01010000. By the eMMC standard bit 6 is the boot acknowledge, here 1, and bits 3
// to 5 name the boot partition, here 2. An installation to boot area 0 that starts from this state
// must therefore switch to partition 1 and pass the acknowledge on as 1. init() makes this the
// stub's default answer.
const QString kBootStatus = QStringLiteral("Boot configuration bytes [PARTITION_CONFIG: 0x50]\n Boot Partition 2 enabled\n");

// What "find" says about a tree, for every entry but the root and
// lost+found: path, type, mode, owner, size, link target and a content hash.
QStringList treeListing(const QString &root, const QStringList &only = QStringList())
{
    // -prune keeps find out of lost+found, and because it yields true the -printf after -o is
    // skipped for that entry. The fields are separated by single blanks, and section() below
    // relies on that, so paths in the tree must not contain blanks. sort makes two listings
    // comparable whatever order the directories are read in.
    QByteArray out = sh(QStringLiteral("cd '%1' && find . -mindepth 1 -path ./lost+found -prune -o "
                                       "-printf '%p %y %m %U:%G %s %l\\n' | sort")
                            .arg(root));
    QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList result;
    for (QString &l : lines) {
        const QString path = l.section(QLatin1Char(' '), 0, 0);
        if (path == QLatin1String("./lost+found"))
            continue;
        // An empty filter lets every entry through. A non-empty one cuts the listing down to the
        // given paths, so that files added by the file list don't disturb a comparison with the
        // source tree.
        if (!only.isEmpty() && !only.contains(path))
            continue;
        // Directory sizes depend on the file system.
        if (l.section(QLatin1Char(' '), 1, 1) == QLatin1String("d"))
            l = l.section(QLatin1Char(' '), 0, 3);
        else if (l.section(QLatin1Char(' '), 1, 1) == QLatin1String("f"))
            l += QLatin1Char(' ')
                + QString::fromLatin1(QCryptographicHash::hash(readAll(root + QLatin1Char('/') + path.mid(2)),
                                                               QCryptographicHash::Md5)
                                          .toHex());
        result << l;
    }
    return result;
}

} // namespace

// Drives complete installations and then inspects the devices with independent tools.
// initTestCase() builds the source tree and archives once. For each data row init() resets the
// sandbox, sets up the eMMC and stubs mmc, and cleanup() takes the eMMC down again. A test puts
// its files into the image folder or onto the server, calls m_emmc.install() with a description,
// and checks the events it returns before it reads the devices. The shared assets are only read
// after initTestCase(), so the tests don't depend on each other's order.
class TestBlockdevInstall : public QObject
{
    Q_OBJECT

    Emmc m_emmc;
    // Stands in for /usr/bin/mmc: it prints a preset answer and records the calls. It is created
    // anew in init(), so the recorded calls belong to one data row only.
    ToolStub m_mmc;
    QString m_assets;       // built once: trees, archives, data
    QString m_tree;         // what rootfs.tar.zst holds
    QByteArray m_partData;  // the raw partition's content
    QByteArray m_bootData;  // the boot area's raw file
    QStringList m_assetNames;

    // QVERIFY returns only from this helper when it fails: the test is marked as failed, but the
    // caller goes on. QFile::copy() doesn't overwrite, so the target folder must not already hold
    // files with these names.
    void copyAssets(const QString &to) const
    {
        for (const QString &name : m_assetNames)
            QVERIFY(QFile::copy(m_assets + QLatin1Char('/') + name, to + QLatin1Char('/') + name));
    }

    // Builds the description used by installsImage(): an active FAT partition of 40 MiB, a raw one
    // of 16 and a maximised ext4 one of 64, plus raw content for boot area 0. The sizes, the
    // numbers and the 3000 are repeated in the layout request and the expected tables of that
    // test, so they have to be changed together.
    QVariantMap wholeImage(const QString &table) const
    {
        const bool gpt = table == QLatin1String("gpt");
        QVariantMap fat{{QStringLiteral("active"), true}};
        QVariantMap root{{QStringLiteral("want_maximised"), true}};
        // Only GPT asks for fixed numbers, 1 and 4. The raw partition between them has no wish and
        // gets the free number 2, which leaves a gap at 3. With DOS nothing is asked for and the
        // numbers run 1, 2, 3.
        if (gpt) {
            fat.insert(QStringLiteral("requires_partition_number"), 1);
            root.insert(QStringLiteral("requires_partition_number"), 4);
        }
        // The file list covers each form of an entry: name with an absolute destination, name with
        // a relative destination and unpacking switched on by "1", a bare name that goes to the
        // root, and unpacking switched off by "false".
        const QVariantMap rootContent = content(
            QStringLiteral("ext4"),
            {{QStringLiteral("label"), QStringLiteral("zbdrootfs")},
             {QStringLiteral("filename"), QStringLiteral("rootfs.tar.zst")},
             {QStringLiteral("filelist"),
              QStringList{QStringLiteral("extra.txt:/opt/new/dir"), QStringLiteral("bundle.tar.gz:srv/data:1"),
                          QStringLiteral("plain.bin"), QStringLiteral("notes.gz:/docs:false")}},
             {QStringLiteral("uncompressed_size"), 3000}});
        const QVariantList partitions{
            partition(40, content(QStringLiteral("fat"), {{QStringLiteral("label"), QStringLiteral("ZBDBOOT")}}), fat),
            partition(16, rawContent(QStringLiteral("part.img.zst"))), partition(64, rootContent, root)};
        return description({blockdev(QStringLiteral("emmc"), partitions,
                                     {{QStringLiteral("erase"), true}, {QStringLiteral("table_type"), table}}),
                            blockdev(QStringLiteral("emmc-boot0"), {},
                                     {{QStringLiteral("content"), rawContent(QStringLiteral("boot.img"))}})});
    }

private slots:
    // The folders made here are used by every later test, although init() calls Sandbox::reset()
    // before each of them, so reset() has to leave them alone.
    void initTestCase()
    {
        Sandbox &sb = Sandbox::instance();
        m_assets = sb.makeTempDir(QStringLiteral("assets"));
        m_tree = sb.makeTempDir(QStringLiteral("tree"));
        int code = -1;
        // Ownership, modes, extended attributes, an ACL, links and an empty
        // directory: what a root file system carries.
        sh(QStringLiteral("set -e; cd '%1'\n"
                          "mkdir -p etc usr/lib usr/bin home/user data empty run\n"
                          "echo zarn-test > etc/hostname\n"
                          "printf '#!/bin/sh\\necho tool\\n' > usr/bin/tool; chmod 0755 usr/bin/tool\n"
                          "echo owned > home/user/owned.txt; chown -R 1234:5678 home/user\n"
                          "echo secret > etc/shadow; chmod 0640 etc/shadow\n"
                          "echo attr > data/xattr.txt; setfattr -n user.zarn.test -v blockdev data/xattr.txt\n"
                          "echo acl > data/acl.txt; setfacl -m u:4321:rw- data/acl.txt\n"
                          "ln -s usr/lib lib; ln -s /etc/hostname data/abs-link\n"
                          "head -c 300000 /dev/urandom > usr/lib/blob.bin\n")
               .arg(m_tree),
           &code);
        QCOMPARE(code, 0);
        // tar leaves out extended attributes and ACLs unless told otherwise, hence the options.
        // --numeric-owner stores 1234:5678 as numbers, so extraction doesn't depend on user names
        // known to the system.
        sh(QStringLiteral("set -e; tar --xattrs --xattrs-include='*' --acls --numeric-owner -C '%1' -cf - . | zstd -q "
                          "> '%2/rootfs.tar.zst'")
               .arg(m_tree, m_assets),
           &code);
        QCOMPARE(code, 0);
        // The archive has a top directory "bundle". The tests therefore expect the file at
        // bundle/readme.txt below whatever destination the archive is unpacked to.
        sh(QStringLiteral("set -e; d=$(mktemp -d); mkdir -p $d/bundle; echo bundled > $d/bundle/readme.txt; "
                          "tar -C $d -czf '%1/bundle.tar.gz' bundle; rm -rf $d")
               .arg(m_assets),
           &code);
        QCOMPARE(code, 0);
        QVERIFY(writeFile(m_assets + "/extra.txt", "extra file\n"));
        QVERIFY(writeFile(m_assets + "/plain.bin", randomBytes(5000, 7)));
        // The file is kept in compressed form as well as copied in that form: with unpacking
        // switched off, the installed notes.gz must equal these bytes and not "notes\n".
        QVERIFY(writeFile(m_assets + "/notes.gz", compress(QStringLiteral("gzip"), "notes\n")));
        m_partData = randomBytes(1 << 20, 11);
        QVERIFY(writeFile(m_assets + "/part.img.zst", compress(QStringLiteral("zstd"), m_partData)));
        // 300 * 1024 + 17 is 307217 bytes, 17 more than 600 sectors of 512. The raw file thus ends
        // inside a sector, and the test can see whether the bytes behind it are kept.
        m_bootData = randomBytes(300 * 1024 + 17, 13);
        QVERIFY(writeFile(m_assets + "/boot.img", m_bootData));
        // copyAssets() copies these seven names, and the remote row of installsImage() expects as
        // many GET requests. An asset added here without use in wholeImage() would make that count
        // fail.
        m_assetNames = QStringList{"rootfs.tar.zst", "bundle.tar.gz", "extra.txt", "plain.bin",
                                   "notes.gz",       "part.img.zst",  "boot.img"};
    }

    // Runs before every data row. The reset comes first so that the eMMC and the stub are set up
    // in a fresh sandbox. When setUp() fails, QVERIFY leaves init() and Qt Test doesn't run the
    // row.
    void init()
    {
        Sandbox::instance().reset();
        QVERIFY(m_emmc.setUp());
        m_mmc = Sandbox::instance().stubTool(QStringLiteral("/usr/bin/mmc"));
        m_mmc.setOutput(kBootStatus.toUtf8());
    }

    // Qt Test calls this after a failed row too, so a test that returns early at a QCOMPARE needs
    // no teardown of its own.
    void cleanup() { m_emmc.tearDown(); }

    // ------------------------------------------------------ whole images

    void installsImage_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QStringList>("expectedTable"); // "N: fields"
        QTest::addColumn<int>("extraSizeMb");

        const QString linuxGuid = QStringLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        // Sectors of 512 bytes: the first partition starts at 8192, which is 4 MiB, and 40 MiB are
        // 81920 sectors, so the second starts at 90112. Its 16 MiB are 32768 sectors, which puts
        // the third at 122880. Maximised, it takes 401408 sectors and ends at 524288, or 256 MiB.
        const QStringList dos{"1: start=8192,size=81920,type=c,bootable", "2: start=90112,size=32768,type=0",
                              "3: start=122880,size=401408,type=83"};
        // Numbers 1 and 4 are asked for, the raw area takes 2, 3 stays
        // free; 34 sectors less at the end for the backup table.
        const QStringList gpt{
            "1: start=8192,size=81920,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,attrs=\"LegacyBIOSBootable\"",
            "2: start=90112,size=32768,type=" + linuxGuid, "4: start=122880,size=401374,type=" + linuxGuid};
        QTest::newRow("dos, from the image folder") << "dos" << false << dos << 128;
        QTest::newRow("gpt, from the image folder") << "gpt" << false << gpt << 127;
        QTest::newRow("dos, from an image server") << "dos" << true << dos << 128;
    }
    void installsImage()
    {
        QFETCH(QString, table);
        QFETCH(bool, remote);
        QFETCH(QStringList, expectedTable);
        QFETCH(int, extraSizeMb);

        const QString served = Sandbox::instance().makeTempDir(QStringLiteral("served"));
        // Only one of the two places gets the files. In the remote row the image folder stays
        // without them, so a successful installation proves that they came from the server.
        copyAssets(remote ? served : m_emmc.folder);
        const QString requestLog = Sandbox::instance().makeTempDir(QStringLiteral("http")) + "/requests";
        // The server runs in the local rows too. That way the request count at the end can show
        // that a local installation asks it for nothing.
        HttpTestServer server(served, requestLog);
        QVERIFY(server.isRunning());

        // An empty URL selects installation from the image folder.
        const Events events = m_emmc.install(wholeImage(table), remote ? server.url() : QString());

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        const QString extracting = remote ? QStringLiteral("Downloading and extracting file(s)") : QStringLiteral("Extracting file(s)");
        // The whole list is compared, so order and number of the messages count. Both file systems
        // are created around the raw write because the partitions are handled in the order of the
        // description, and the file list's copies follow the main archive while the file system is
        // mounted.
        QCOMPARE(events.texts("status"),
                 QStringList({prefixed("Erasing partition"), "Writing partition table", "Zero'ing start of each partition",
                              "Creating filesystem (fat)", prefixed("Writing raw files"), "Creating filesystem (ext4)",
                              "Mounting file system", prefixed(extracting), prefixed("Writing raw files"),
                              "Finish writing (syncing)"}));
        // 3000 MB announced for the partitions' contents: beyond 32 bits.
        QCOMPARE(events.values("size"), QList<qint64>{3145728000LL});
        // What each maximised partition got beyond its size: the layout of
        // the same request on a device of this size.
        const QList<LayoutRequest> layoutRequests{{40, false, table == "gpt" ? 1 : 0, 0, true, 0},
                                            {16, false, 0, 0, true, 0},
                                            {64, true, table == "gpt" ? 4 : 0, 0, true, 3000}};
        QCOMPARE(computePartitionLayout(Emmc::kUserSize / 512, table, layoutRequests).extraSizeMb, qint64(extraSizeMb));
        const QList<qint64> progress = events.values("progress");
        QVERIFY(!progress.isEmpty());
        // Equal neighbours are allowed; only a step back fails.
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i] >= progress[i - 1]);

        // The table as sfdisk reads it back.
        QStringList tableLines;
        // QMap iterates by ascending key, so the lines come out in the order of the partition
        // numbers, as the expected lists have them.
        const QMap<int, QString> written = partitionTable("/dev/mmcblk0");
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            tableLines << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
        QCOMPARE(tableLines, expectedTable);
        const QString fatDev = "/dev/mmcblk0p1";
        const QString rawDev = "/dev/mmcblk0p2";
        // GPT has the root partition at its requested number 4, DOS at the next number in
        // sequence, 3.
        const QString rootDev = table == "gpt" ? "/dev/mmcblk0p4" : "/dev/mmcblk0p3";

        // FAT: made with 32-bit FATs and the label; nothing inside.
        const QMap<QString, QString> fat = probe(fatDev);
        QCOMPARE(fat.value("TYPE"), QString("vfat"));
        QCOMPARE(fat.value("VERSION"), QString("FAT32"));
        QCOMPARE(fat.value("LABEL"), QString("ZBDBOOT"));
        // MTOOLS_SKIP_CHECK makes mtools accept file systems whose geometry it would otherwise
        // reject, so that mdir can list the directory.
        const QByteArray dir = run("mdir", {"-i", fatDev, "::"}, nullptr, {}, {"MTOOLS_SKIP_CHECK=1"});
        QVERIFY2(dir.contains("Volume in drive : is ZBDBOOT") && dir.contains("No files"), dir.constData());

        // Raw partition: the decompressed file at its start.
        QCOMPARE(firstDifference(readDevice(rawDev, m_partData.size()), m_partData), qint64(-1));

        // ext4: label, no metadata checksums, and the tree.
        const QMap<QString, QString> root = probe(rootDev);
        QCOMPARE(root.value("TYPE"), QString("ext4"));
        QCOMPARE(root.value("LABEL"), QString("zbdrootfs"));
        QCOMPARE(dumpe2fsValue(rootDev, "Filesystem volume name"), QString("zbdrootfs"));
        QVERIFY(!dumpe2fsValue(rootDev, "Filesystem features").contains("metadata_csum"));
        QVERIFY(dumpe2fsValue(rootDev, "Filesystem features").contains("extent"));
        {
            Mounted fs(rootDev);
            QVERIFY2(fs.ok(), fs.output().constData());
            // The installed root also holds what the file list added, so its listing is restricted
            // to the paths of the source tree. An entry missing on the target still fails, because
            // its line is then absent from the result.
            const QStringList source = treeListing(m_tree);
            QStringList paths;
            for (const QString &l : source)
                paths << l.section(QLatin1Char(' '), 0, 0);
            QCOMPARE(treeListing(fs.path(), paths), source);
            // Guards the comparison above: two empty or truncated listings would be equal as well.
            // The line shows that owner, mode, size 6 and hash really are in the listing.
            QVERIFY(source.contains("./home/user/owned.txt f 644 1234:5678 6  " + QString::fromLatin1(
                QCryptographicHash::hash("owned\n", QCryptographicHash::Md5).toHex())));
            // --only-values prints the bare value without a line end, hence the comparison with
            // plain "blockdev".
            QCOMPARE(sh("getfattr --only-values -n user.zarn.test '" + fs.path("data/xattr.txt") + "' 2>/dev/null"),
                     QByteArray("blockdev"));
            QVERIFY(sh("getfacl -n '" + fs.path("data/acl.txt") + "'").contains("user:4321:rw-"));
            // The file list: a copy into directories that did not exist, an
            // archive unpacked below a relative destination, a copy into the
            // root, and a compressed file copied as it is.
            QCOMPARE(readAll(fs.path("opt/new/dir/extra.txt")), QByteArray("extra file\n"));
            QCOMPARE(readAll(fs.path("srv/data/bundle/readme.txt")), QByteArray("bundled\n"));
            QCOMPARE(readAll(fs.path("plain.bin")), readAll(m_assets + "/plain.bin"));
            QCOMPARE(readAll(fs.path("docs/notes.gz")), readAll(m_assets + "/notes.gz"));
        }
        QVERIFY(!isMounted("/run/media/tmp"));

        // The boot area: the raw file, the rest as it was; then boot
        // partition 1 selected with the acknowledge bit kept.
        QByteArray boot = m_emmc.boot0Before;
        // Replaces as many bytes as it inserts, so the expected content keeps the length of the
        // boot area and everything behind the raw file stays as it was before the installation.
        boot.replace(0, m_bootData.size(), m_bootData);
        QCOMPARE(firstDifference(readDevice(m_emmc.boot0->path(), Emmc::kBootSize), boot), qint64(-1));
        const QList<ToolCall> mmc = m_mmc.calls();
        QCOMPARE(mmc.size(), 2);
        // argv[0] is the tool itself, so mid(1) leaves the arguments. The status has to be read
        // before the selection, because the acknowledge value in the second call is taken from it.
        QCOMPARE(mmc[0].argv.mid(1), QStringList({"extcsd", "read", "/dev/mmcblk0"}));
        QCOMPARE(mmc[1].argv.mid(1), QStringList({"bootpart", "enable", "1", "1", "/dev/mmcblk0"}));

        QFile requests(requestLog);
        requests.open(QIODevice::ReadOnly);
        const QByteArray asked = requests.readAll();
        // Each asset must be fetched exactly once in the remote row: a second download of the same
        // file would raise the count above seven.
        QCOMPARE(asked.count("GET /"), remote ? m_assetNames.size() : 0);
    }

    // --------------------------------------------------- partition numbers

    void partitionNumbersKept_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("disk");      // the description's device name
        QTest::addColumn<QString>("partDevice"); // the nodes the partitions get
        // Linux puts a "p" between disk name and partition number only when the disk name ends in
        // a digit: mmcblk0p1, but sdz1. The last row checks the form without it.
        QTest::newRow("dos on the eMMC") << "dos" << "emmc" << "/dev/mmcblk0p";
        QTest::newRow("gpt on the eMMC") << "gpt" << "emmc" << "/dev/mmcblk0p";
        QTest::newRow("disk name without a digit") << "gpt" << "sdz" << "/dev/sdz";
    }
    void partitionNumbersKept()
    {
        QFETCH(QString, table);
        QFETCH(QString, disk);
        QFETCH(QString, partDevice);
        // The alias has to exist before install(), since the description names the disk by it.
        if (disk == "sdz")
            m_emmc.user->addAlias("sdz");
        // Old content over the first 24 MiB: an unformatted partition keeps
        // it but for the start that the installation clears.
        QVERIFY(writeDevice(m_emmc.user->path(), QByteArray(24 << 20, char(0x5A))));

        // Number 3 is listed before number 1 on purpose. On the disk they must lie by number: 1 at
        // sector 8192 with 16384 sectors (8 MiB), then 3 at 8192 + 16384 = 24576 with 32768
        // sectors (16 MiB).
        const QVariantList partitions{
            partition(16, content("ext4", {{"label", "zbdgap3"}}), {{"requires_partition_number", 3}}),
            partition(8, content("unformatted"), {{"requires_partition_number", 1}})};
        const Events events =
            m_emmc.install(description({blockdev(disk, partitions, {{QStringLiteral("table_type"), table}})}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);

        const QMap<int, QString> written = partitionTable(QStringLiteral("/dev/") + (disk == "sdz" ? "sdz" : "mmcblk0"));
        QCOMPARE(written.keys(), QList<int>({1, 3}));
        QVERIFY(written.value(1).startsWith("start=8192,size=16384,"));
        QVERIFY(written.value(3).startsWith("start=24576,size=32768,"));
        // Number 2 was not asked for, so the gap must not be filled with a node either.
        QVERIFY(!QFile::exists(partDevice + "2"));
        QCOMPARE(probe(partDevice + "3").value("LABEL"), QString("zbdgap3"));

        // The unformatted partition: its signature area cleared, nothing
        // else written.
        const QByteArray p1 = readDevice(partDevice + "1", 2 << 20);
        QCOMPARE(p1.left(1 << 20), QByteArray(1 << 20, '\0'));
        QCOMPARE(p1.mid(1 << 20, 1 << 19), QByteArray(1 << 19, char(0x5A)));
    }

    // ----------------------------------------------------------- labels

    void labels_data()
    {
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("expected"); // label per partition, "" for none
        QTest::newRow("taken label gets 0, then 1")
            << QStringList{"ext4", "ext4", "ext4"} << QStringList{"zbdsame", "zbdsame", "zbdsame"}
            << QStringList{"zbdsame", "zbdsame0", "zbdsame1"};
        // "ZBDFATLABEL" has exactly 11 characters, so an appended digit would make 12. The last
        // "L" gives way instead and the result is "ZBDFATLABE0".
        QTest::newRow("fat label at its 11-byte limit: digit replaces the last character")
            << QStringList{"fat", "fat"} << QStringList{"ZBDFATLABEL", "ZBDFATLABEL"}
            << QStringList{"ZBDFATLABEL", "ZBDFATLABE0"};
        QTest::newRow("fat label over its limit is dropped")
            << QStringList{"fat"} << QStringList{"ZBDFATLABEL1"} << QStringList{""};
        // The label has 15 bytes, the longest that is still used for ext4 here; with 16 it is
        // dropped. The digit therefore replaces the "b" instead of being appended.
        QTest::newRow("15 bytes: digit replaces the last character")
            << QStringList{"ext4", "ext4"} << QStringList{"zbd0123456789ab", "zbd0123456789ab"}
            << QStringList{"zbd0123456789ab", "zbd0123456789a0"};
        QTest::newRow("16 bytes are dropped") << QStringList{"ext4"} << QStringList{"zbd0123456789abc"} << QStringList{""};
        // A lookup that stopped at the blank would search for "zbd", find nothing and give both
        // partitions the same label.
        QTest::newRow("label with a blank is looked up whole")
            << QStringList{"ext4", "ext4"} << QStringList{"zbd blank", "zbd blank"} << QStringList{"zbd blank", "zbd blank0"};
        QTest::newRow("ext2, ext3 and ntfs")
            << QStringList{"ext2", "ext3", "ntfs"} << QStringList{"zbdext2", "zbdext3", "zbdntfs"}
            << QStringList{"zbdext2", "zbdext3", "zbdntfs"};
    }
    void labels()
    {
        QFETCH(QStringList, types);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, expected);
        QVariantList partitions;
        for (int i = 0; i < types.size(); ++i)
            partitions << partition(40, content(types[i], {{"label", labels[i]}}));
        const Events events = m_emmc.install(description({blockdev("emmc", partitions)}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // No files to put in: nothing is mounted.
        QVERIFY(!events.texts("status").contains("Mounting file system"));
        QStringList got;
        for (int i = 0; i < types.size(); ++i) {
            // The description asks for no numbers, so partition i of the list is node i + 1.
            const QMap<QString, QString> p = probe(QStringLiteral("/dev/mmcblk0p%1").arg(i + 1));
            // blkid reports FAT as "vfat"; the other types carry the same name in both places.
            QCOMPARE(p.value("TYPE"), types[i] == "fat" ? QString("vfat") : types[i]);
            // A partition without a label has no LABEL entry, and value() then returns an empty
            // string, which equals the "" of the expected list.
            got << p.value("LABEL");
        }
        QCOMPARE(got, expected);
    }

    // NTFS is filled through "/sbin/mount.ntfs-3g" (a FUSE file system):
    // files owned by the extracting user, no ACLs or extended attributes.
    void ntfsFilesExtracted()
    {
        // 10:229 is the fixed device number of FUSE on Linux. mount.ntfs-3g opens /dev/fuse, so
        // the node has to exist before the installation mounts the file system.
        Sandbox::instance().makeNode(QStringLiteral("/dev/fuse"), makedev(10, 229), false);
        copyAssets(m_emmc.folder);
        // The same archive is used twice, as the main file unpacked to the root and as a list
        // entry unpacked below "more". Both copies are checked, as is notes.gz, which must stay
        // compressed.
        const QVariantList partitions{partition(
            40, content("ntfs", {{"label", "zbdntfsfill"},
                                 {"filename", "bundle.tar.gz"},
                                 {"filelist", QStringList{"extra.txt:/docs", "notes.gz:/docs:false", "bundle.tar.gz:more:1"}}}))};
        const Events events = m_emmc.install(description({blockdev("emmc", partitions)}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QVERIFY(events.texts("status").contains("Mounting file system"));
        QVERIFY(!isMounted(QStringLiteral("/run/media/tmp")));
        QCOMPARE(probe("/dev/mmcblk0p1").value("TYPE"), QString("ntfs"));
        QCOMPARE(probe("/dev/mmcblk0p1").value("LABEL"), QString("zbdntfsfill"));

        Mounted fs("/dev/mmcblk0p1");
        QVERIFY2(fs.ok(), fs.output().constData());
        QCOMPARE(readAll(fs.path("bundle/readme.txt")), QByteArray("bundled\n"));
        QCOMPARE(readAll(fs.path("docs/extra.txt")), QByteArray("extra file\n"));
        QCOMPARE(readAll(fs.path("docs/notes.gz")), readAll(m_emmc.folder + "/notes.gz"));
        QCOMPARE(readAll(fs.path("more/bundle/readme.txt")), QByteArray("bundled\n"));
    }

    void mkfsOptionsWithDoubledBlanks()
    {
        // Splitting at each single blank would give an empty argument after -b, and mkfs would
        // take that as the block size. Reserved blocks are 5 percent by default, so a count of 0
        // shows that the options behind the double blank arrived too.
        const QVariantList partitions{partition(16, content("ext4", {{"label", "zbdopts"}, {"mkfs_options", "-b  1024 -m 0"}}))};
        const Events events = m_emmc.install(description({blockdev("emmc", partitions)}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(dumpe2fsValue("/dev/mmcblk0p1", "Block size"), QString("1024"));
        QCOMPARE(dumpe2fsValue("/dev/mmcblk0p1", "Reserved block count"), QString("0"));
    }

    void reinstallKeepsLabels_data()
    {
        QTest::addColumn<QVariantMap>("desc");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("partitions")
            << description({blockdev("emmc", {partition(40, content("fat", {{"label", "ZBDREFAT"}})),
                                              partition(32, content("ext4", {{"label", "zbdreroot"}}),
                                                        {{"want_maximised", true}})})})
            << QStringList{"/dev/mmcblk0p1", "/dev/mmcblk0p2"} << QStringList{"ZBDREFAT", "zbdreroot"};
        // Without partitions the content belongs to the device itself, so the file system is
        // looked for on /dev/mmcblk0.
        QTest::newRow("whole device")
            << description({blockdev("emmc", {}, {{"content", content("ext4", {{"label", "zbdwhole"}})}})})
            << QStringList{"/dev/mmcblk0"} << QStringList{"zbdwhole"};
    }
    void reinstallKeepsLabels()
    {
        QFETCH(QVariantMap, desc);
        QFETCH(QStringList, devices);
        QFETCH(QStringList, labels);
        // From the second round on, the device still carries the labels of the round before. They
        // must not count as taken, or "zbdreroot" would come back as "zbdreroot0".
        for (int round = 0; round < 3; ++round) {
            const Events events = m_emmc.install(desc);
            QCOMPARE(events.texts("error"), QStringList());
            for (int i = 0; i < devices.size(); ++i) {
                QCOMPARE(probe(devices[i]).value("LABEL"), labels[i]);
                // The label must be visible to findfs, or the next round
                // would prove nothing.
                int code = -1;
                const QByteArray found = run("/sbin/findfs", {"LABEL=" + labels[i]}, &code);
                QVERIFY2(code == 0, found.constData());
            }
        }
    }

    // ------------------------------------------------- partition clones

    void partitionCloneRestored()
    {
        Sandbox &sb = Sandbox::instance();
        // partclone keeps a log under /var/log.
        sb.removePath("/var/log");
        sb.makeDir("/var/log");
        const QString work = sb.makeTempDir("clone");
        int code = -1;
        // Makes a populated 32 MiB ext4 image in a plain file, clones it with partclone and stores
        // the compressed clone in the image folder. -d fills the file system from the source tree
        // at creation, so nothing has to be mounted.
        const QByteArray made = sh(QStringLiteral("set -e; cd '%1'\n"
                                                  "truncate -s 32M fs.img\n"
                                                  "mkfs.ext4 -q -L zbdclonesrc -d '%2' fs.img\n"
                                                  "partclone.ext4 -q -c -s fs.img -o clone.img -L clone.log\n"
                                                  "zstd -q clone.img -o '%3/rootfs.pcl.zst'\n")
                                       .arg(work, m_tree, m_emmc.folder),
                                   &code);
        QVERIFY2(code == 0, made.constData());

        // The partition is larger than the cloned file system, 48 MiB against 32. The label given
        // here must have no effect: the one stored in the clone, "zbdclonesrc", is expected below.
        const QVariantList partitions{
            partition(48, content("partclone.ext4", {{"filename", "rootfs.pcl.zst"}, {"label", "zbdignored"}}))};
        const Events events = m_emmc.install(description({blockdev("emmc", partitions)}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QVERIFY(events.texts("status").contains("Writing partition clone image"));
        QVERIFY(!events.texts("status").contains("Creating filesystem (partclone.ext4)"));

        // -f forces a full check even if the file system is marked as clean, and -n answers every
        // question with no, so nothing is changed. Exit code 0 means that no errors were found.
        const QByteArray fsck = run("/sbin/e2fsck", {"-fn", "/dev/mmcblk0p1"}, &code);
        QVERIFY2(code == 0, fsck.constData());
        QCOMPARE(probe("/dev/mmcblk0p1").value("LABEL"), QString("zbdclonesrc"));
        Mounted fs("/dev/mmcblk0p1");
        QVERIFY2(fs.ok(), fs.output().constData());
        // Without --no-dereference diff would follow data/abs-link to /etc/hostname outside both
        // trees. lost+found is left out because the source tree has none. diff exits with 0 only
        // when the trees are equal.
        const QByteArray diff = run("diff", {"-r", "--no-dereference", "-x", "lost+found", m_tree, fs.path()}, &code);
        QVERIFY2(code == 0, diff.constData());
    }

    // -------------------------------------------------- boot partition

    void bootPartitionSelection_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QByteArray>("extcsd");
        QTest::addColumn<QString>("script");          // bash run by the stub
        QTest::addColumn<QStringList>("secondCall");  // empty: no second call
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("error");
        // 0x48 is 01001000: acknowledge set and boot partition 1 active. Nothing has to change, so
        // the status is read and no second call follows.
        QTest::newRow("already boot partition 1")
            << "emmc-boot0" << QByteArray("Boot configuration bytes [PARTITION_CONFIG: 0x48]\n Boot Partition 1 enabled\n")
            << QString() << QStringList() << 1 << QString();
        QTest::newRow("boot partition 2 with acknowledge")
            << "emmc-boot0" << kBootStatus.toUtf8() << QString()
            << QStringList{"bootpart", "enable", "1", "1", "/dev/mmcblk0"} << 2 << QString();
        // 0x10 is 00010000: partition 2 without acknowledge. The last number in the call follows
        // that bit and is 0 here, where the row before has 1.
        QTest::newRow("boot partition 2 without acknowledge")
            << "emmc-boot0" << QByteArray("Boot configuration bytes [PARTITION_CONFIG: 0x10]\n Boot Partition 2 enabled\n")
            << QString() << QStringList{"bootpart", "enable", "1", "0", "/dev/mmcblk0"} << 2 << QString();
        QTest::newRow("no boot partition")
            << "emmc-boot0" << QByteArray("Boot configuration bytes [PARTITION_CONFIG: 0x00]\n Not boot enable\n")
            << QString() << QStringList{"bootpart", "enable", "1", "0", "/dev/mmcblk0"} << 2 << QString();
        QTest::newRow("no PARTITION_CONFIG") << "emmc-boot0" << QByteArray("nothing useful\n") << QString()
                                             << QStringList() << 1
                                             << "Could not get partition configuration (PARTITION_CONFIG)";
        // The value has 33 bits set, so it is found in the output but can't be held in 32 bits.
        // That gives the parse error and not the one for a missing entry.
        QTest::newRow("value beyond 32 bits")
            << "emmc-boot0" << QByteArray("[PARTITION_CONFIG: 0x1ffffffff]\n") << QString() << QStringList() << 1
            << "Could not parse partition configuration (PARTITION_CONFIG)";
        // The expected message has no line end after the tool's output, so the trailing newline
        // printed by the stub has to be trimmed.
        QTest::newRow("extcsd cannot be read")
            << "emmc-boot0" << QByteArray("no such device\n") << "exit 1" << QStringList() << 1 << "Error reading extcsd (exited with code 1)\nno such device";
        // The script fails only for "bootpart", so reading the status still succeeds and the
        // second call is reached. The message counts boot areas from 0, as in emmc-boot0, while
        // the mmc argument counts from 1. The stub prints its preset output before the script's
        // "refused", so both appear in the error.
        QTest::newRow("selection fails")
            << "emmc-boot0" << kBootStatus.toUtf8() << "[ \"$1\" = bootpart ] && { echo refused; exit 2; }; exit 0"
            << QStringList{"bootpart", "enable", "1", "1", "/dev/mmcblk0"} << 2
            << "Failed to change boot partition to 0 (exited with code 2)\n" + kBootStatus + "refused";
        QTest::newRow("boot area 1 is left alone")
            << "emmc-boot1" << kBootStatus.toUtf8() << QString() << QStringList() << 0 << QString();
    }
    void bootPartitionSelection()
    {
        QFETCH(QString, device);
        QFETCH(QByteArray, extcsd);
        QFETCH(QString, script);
        QFETCH(QStringList, secondCall);
        QFETCH(int, calls);
        QFETCH(QString, error);
        // Replaces the default answer from init() and must come before install(). A script is set
        // only where a row needs one.
        m_mmc.setOutput(extcsd);
        if (!script.isEmpty())
            m_mmc.setScript(script.toUtf8());
        QVERIFY(m_emmc.put("boot.img", m_bootData));
        const Events events =
            m_emmc.install(description({blockdev(device, {}, {{"content", rawContent("boot.img")}})}));
        const QList<ToolCall> mmc = m_mmc.calls();
        // When the count is wrong the test ends here, so the indexed accesses below don't reach
        // past the list.
        QCOMPARE(mmc.size(), calls);
        if (calls > 0)
            QCOMPARE(mmc[0].argv.mid(1), QStringList({"extcsd", "read", "/dev/mmcblk0"}));
        if (!secondCall.isEmpty())
            QCOMPARE(mmc[1].argv.mid(1), secondCall);
        if (error.isEmpty()) {
            QCOMPARE(events.texts("error"), QStringList());
            QCOMPARE(events.of("completed").size(), 1);
        } else {
            QString got;
            QVERIFY(endedWithOneError(events, &got));
            QCOMPARE(got, error);
        }
        // The content is written before the selection, whatever it gives.
        LoopDevice *written = device == "emmc-boot0" ? m_emmc.boot0.get() : m_emmc.boot1.get();
        QCOMPARE(readDevice(written->path(), m_bootData.size()), m_bootData);
    }

    // ------------------------------------------- partition node timing

    void partitionNodeAppearsLate()
    {
        // udev is slow: the nodes come half a second after "settle".
        ToolStub udevadm = Sandbox::instance().stubTool("/sbin/udevadm");
        // Waits until the stub records the first udevadm call, then half a second more, and only
        // then creates the nodes, while install() runs in the main thread. 600 waits of 50 ms
        // limit the first phase to about 30 seconds of sleeping, so join() returns even if udevadm
        // is not called.
        std::thread udev([udevadm] {
            for (int i = 0; i < 600 && udevadm.calls().isEmpty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Sandbox::instance().refreshPartitions();
        });
        const Events events =
            m_emmc.install(description({blockdev("emmc", {partition(16, content("ext4", {{"label", "zbdlate"}}))})}));
        // The join has to come before the first QCOMPARE. A failing check returns from the
        // function, and destroying a thread that is still joinable ends the whole program.
        udev.join();
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // One call only: the installation has to wait for the node itself and not by running
        // udevadm again.
        QCOMPARE(udevadm.calls().size(), 1);
        QCOMPARE(probe("/dev/mmcblk0p1").value("LABEL"), QString("zbdlate"));
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc output has to be included below for its
// meta-object code to be compiled.
ZARN_SANDBOX_TEST_MAIN(TestBlockdevInstall)
#include "tst_blockdevinstall.moc"
