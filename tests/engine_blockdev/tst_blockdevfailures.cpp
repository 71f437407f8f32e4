// Block-device installations that fail: each ends in exactly one error and
// no completion, with the device left as the failure allows; and file-list
// paths that must not leave the file system being filled.

#include "blockdevtest.h"

#include <QElapsedTimer>

using namespace bdtest;

namespace {

// 1 MiB of a recognisable byte, written to the start of the user area before each test. A
// partition table or a discard there would change it, which is what the "untouched" check relies
// on.
const QByteArray kOldContent(1 << 20, char(0x5A));

// Entries of extra go into the content, next to the label, and replace it if they use the same
// key.
QVariantMap ext4(int sizeMb, const QString &label, const QVariantMap &extra = QVariantMap())
{
    QVariantMap c{{QStringLiteral("label"), label}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        c.insert(it.key(), it.value());
    return partition(sizeMb, content(QStringLiteral("ext4"), c));
}

// Here extra goes to the block device itself, where "erase" and "table_type" belong, not to a
// partition.
QVariantMap emmc(const QVariantList &partitions, const QVariantMap &extra = QVariantMap())
{
    return description({blockdev(QStringLiteral("emmc"), partitions, extra)});
}

} // namespace

// Each test function and data row gets a fresh eMMC from init(), so a half-finished installation
// cannot influence the next one. The archives are costlier to make and never change, so
// initTestCase() builds them once and init() copies them into the new image folder.
class TestBlockdevFailures : public QObject
{
    Q_OBJECT

    Emmc m_emmc;
    QString m_assets;

private slots:
    void initTestCase()
    {
        Sandbox &sb = Sandbox::instance();
        m_assets = sb.makeTempDir(QStringLiteral("assets"));
        int code = -1;
        // secret.txt lands one level above the assets, so init() does not copy it into the image
        // folder. broken.tar.zst is random bytes; zeros.tar.zst is tiny but unpacks to 32 MiB. In
        // links.tar.zst, "up" climbs four levels: from the mount point /run/media/tmp three
        // already reach the installer's own root, so following the link naively would leave the
        // new file system.
        const QByteArray out = sh(QStringLiteral("set -e; cd '%1'\n"
                                                 "echo extra > extra.txt\n"
                                                 "echo secret > ../secret.txt\n"
                                                 "head -c 4096 /dev/urandom > broken.tar.zst\n"
                                                 "d=$(mktemp -d); head -c 33554432 /dev/zero > $d/zeros.bin\n"
                                                 "tar -C $d -cf - zeros.bin | zstd -q > zeros.tar.zst\n"
                                                 "rm -f $d/zeros.bin; echo small > $d/small.txt\n"
                                                 "tar -C $d -cf - small.txt | zstd -q > small.tar.zst; rm -rf $d\n"
                                                 "d=$(mktemp -d); mkdir -p $d/run $d/etc\n"
                                                 "ln -s /run/media/zbd-link $d/hostrun\n"
                                                 "ln -s /run/zbd-resolv.conf $d/etc/resolv.conf\n"
                                                 "ln -s ../../../.. $d/up\n"
                                                 "tar -C $d -cf - . | zstd -q > links.tar.zst; rm -rf $d\n")
                                      .arg(m_assets),
                                  &code);
        QVERIFY2(code == 0, out.constData());
    }

    void init()
    {
        Sandbox::instance().reset();
        QVERIFY(m_emmc.setUp());
        // Has to come after setUp(), which creates the image folder.
        for (const QString &name : QDir(m_assets).entryList(QDir::Files))
            QVERIFY(QFile::copy(m_assets + "/" + name, m_emmc.folder + "/" + name));
        QVERIFY(writeDevice(m_emmc.user->path(), kOldContent));
    }

    // Runs after a failed check too, so a file system that a stubbed umount left mounted is
    // released before its loop device goes.
    void cleanup() { m_emmc.tearDown(); }

    void failures_data()
    {
        QTest::addColumn<QVariantMap>("desc");
        QTest::addColumn<QString>("stub");       // tool made to fail (or do nothing)
        QTest::addColumn<QString>("error");      // exact text
        QTest::addColumn<QString>("errorStart"); // or its start
        QTest::addColumn<QString>("errorHolds"); // and a part of it
        QTest::addColumn<QString>("check");      // what else must hold

        const QStringList list{"extra.txt"};
        // Only the common start; the exit code and the tools' output that follow are covered by
        // the errorHolds column.
        const QString pipe = QStringLiteral("Error downloading or writing image (exited with code ");
        const QString refused = QStringLiteral("The image description cannot be installed:\n");

        // mkfs succeeds and the mount fails, so the partition must already carry a vfat signature
        // while no extraction has been announced.
        QTest::newRow("fat partition with files: vfat cannot be mounted here")
            << emmc({partition(40, content("fat", {{"label", "ZBDFILES"}, {"filelist", list}}))}) << QString()
            << QString() << "Error mounting file system (exited with code " << QString() << "fat made";
        // The archive comes before the file list, so its failure must keep extra.txt from being
        // copied.
        QTest::newRow("corrupt archive stops the content")
            << emmc({ext4(16, "zbdcorrupt", {{"filename", "broken.tar.zst"}, {"filelist", list}})}) << QString()
            << QString() << pipe << "zstd" << "nothing of the list";
        // The unmount is still attempted after the broken archive, but its own failure must
        // neither add a second error nor replace the first one's text.
        QTest::newRow("corrupt archive, then the unmount fails too: still one error")
            << emmc({ext4(16, "zbdcorrupt2", {{"filename", "broken.tar.zst"}, {"filelist", list}})}) << "umount"
            << QString() << pipe << "zstd" << "unmount tried";
        QTest::newRow("unmount fails")
            << emmc({ext4(16, "zbdbusy", {{"filelist", list}})}) << "umount" << "Error unmounting file system (exited with code 1)\ntarget is busy"
            << QString() << QString() << "unmount tried";
        // 32 MiB of zeros cannot fit into an 8 MB partition, so tar runs out of space while
        // writing. The file system must be unmounted all the same.
        QTest::newRow("file system too small for its archive")
            << emmc({ext4(8, "zbdsmall", {{"filename", "zeros.tar.zst"}})}) << QString() << QString() << pipe
            << "zeros.bin: Wrote only" << "unmounted";
        QTest::newRow("swap") << emmc({partition(16, content("swap"))}) << QString() << "Unkown file system type"
                              << QString() << QString() << "swap status";
        // The udevadm stub does nothing, so no node turns up for the new partition and the writer
        // has to give up by itself.
        QTest::newRow("partition node never appears")
            << emmc({ext4(16, "zbdnonode")}) << "udevadm" << "Timeout waiting for partition device /dev/mmcblk0p1."
            << QString() << QString() << "waited";
        // The user area has 256 MiB, of which the first 8192 sectors (4 MiB) stay free, hence 252
        // MB. "erase" is set in this and the following layout rows so that a check made too late
        // would show as an erased device.
        QTest::newRow("image for a larger eMMC: nothing erased")
            << emmc({ext4(1000, "zbdlarge")}, {{"erase", true}}) << QString()
            << "Not enough disk space. Need 1000 MB, got 252 MB" << QString() << QString() << "untouched";
        // 2048 sectors are 1 MiB, below the 4 MiB (8192 sectors) where the first partition may
        // start. This message counts partitions from 0, the one in the next row from 1.
        QTest::newRow("offset too low: nothing erased")
            << emmc({partition(16, content("ext4"), {{"offset_in_sectors", 2048}})}, {{"erase", true}}) << QString()
            << "Fixed partition offset too low (partition 0, minimal offset 8192, requested offset 2048)."
            << QString() << QString() << "untouched";
        // 16 MiB are 32768 sectors, and 520192 + 32768 = 552960, past the 524288 sectors of a 256
        // MiB device.
        QTest::newRow("partition beyond the end: nothing erased")
            << emmc({partition(16, content("ext4"), {{"offset_in_sectors", 520192}})}, {{"erase", true}}) << QString()
            << "Partition 1 does not fit on the device (it ends at sector 552960, the device has 524288 usable "
               "sectors)."
            << QString() << QString() << "untouched";
        QTest::newRow("same partition number twice: nothing erased")
            << emmc({partition(16, content("ext4"), {{"requires_partition_number", 1}}),
                     partition(16, content("ext4"), {{"requires_partition_number", 1}})},
                    {{"erase", true}})
            << QString() << "More than one content requires partition number 1" << QString() << QString()
            << "untouched";
        QTest::newRow("unknown table type: nothing erased")
            << emmc({ext4(16, "zbdtable")}, {{"erase", true}, {"table_type", "DOS"}}) << QString()
            << "Unsupported partition table type DOS" << QString() << QString() << "untouched";
        // 1.4 TiB: sector numbers beyond what the description's members
        // hold; found before anything is erased.
        QTest::newRow("device beyond 32-bit sector numbers: nothing erased")
            << emmc({ext4(16, "zbdhuge"), partition(16, content("ext4"), {{"want_maximised", true}})}, {{"erase", true}})
            << "size" << "Partition 1 lies beyond the supported device size." << QString() << QString() << "untouched";
        QTest::newRow("sfdisk refuses the table")
            << emmc({ext4(16, "zbdsfdisk")}) << "sfdisk" << "Error creating partition table (exited with code 1)\nbad table" << QString()
            << QString() << QString();
        QTest::newRow("discard fails")
            << emmc({ext4(16, "zbddiscard")}, {{"erase", true}}) << "blkdiscard"
            << "Discarding content on device mmcblk0 failed (exited with code 1)\nnope" << QString() << QString() << QString();
        // Why a tool failed reaches the user, not only the log.
        QTest::newRow("mkfs crashes") << emmc({ext4(16, "zbdcrash")}) << "mkfs crash"
                                      << "Error creating file system (crashed)" << QString() << QString() << QString();
        // The stub sleeps for 300 s, so an end soon after 30 s can only come from the writer's own
        // limit.
        QTest::newRow("mount hangs: stopped after its 30 s")
            << emmc({ext4(16, "zbdhang", {{"filelist", list}})}) << "mount hang"
            << "Error mounting file system (timed out after 30 s)" << QString() << QString() << "timed out";
        // The options from the description reach the real mkfs.ext4, which rejects a block size of
        // 3; its complaint has to follow the first line of the error.
        QTest::newRow("mkfs refuses its options")
            << emmc({ext4(16, "zbdmkfs", {{"mkfs_options", "-b 3"}})}) << QString() << QString()
            << "Error creating file system (exited with code 1)\n" << "block size" << QString();

        // In these rows the bad entry follows a good one, and the archive is sound: the whole list
        // must be checked before the first file is written. Relative to the mount point
        // /run/media/tmp, "../zbd-escape" would be /run/media/zbd-escape, the path failures()
        // looks for after each run.
        const QString small = QStringLiteral("small.tar.zst");
        // Found before anything is touched.
        QTest::newRow("destination above the root")
            << emmc({ext4(16, "zbdesc1", {{"filename", small}, {"filelist", QStringList{"extra.txt", "extra.txt:../zbd-escape"}}})})
            << QString() << QString() << refused
            << "Block device 'mmcblk0', partition entry 1, content: File list entry 'extra.txt:../zbd-escape' points "
               "outside of the file system"
            << "untouched";
        // One level down and two up ends above the root, although the path starts with a slash.
        // The third field, ":1", must not hide that.
        QTest::newRow("absolute destination climbing out")
            << emmc({ext4(16, "zbdesc2", {{"filename", small}, {"filelist", QStringList{"extra.txt", "extra.txt:/a/../../zbd-escape:1"}}})})
            << QString() << QString() << refused
            << "File list entry 'extra.txt:/a/../../zbd-escape:1' points outside of the file system" << "untouched";
        QTest::newRow("source above the image folder")
            << emmc({ext4(16, "zbdesc3", {{"filename", small}, {"filelist", QStringList{"extra.txt", "../secret.txt:/"}}})})
            << QString() << QString() << refused
            << "\"filelist\" entry '../secret.txt:/' names a file outside of the image folder" << "untouched";
        QTest::newRow("absolute source")
            << emmc({ext4(16, "zbdesc4", {{"filename", small}, {"filelist", QStringList{"extra.txt", "/etc/hostname"}}})})
            << QString() << QString() << refused
            << "\"filelist\" entry '/etc/hostname' names a file outside of the image folder" << "untouched";
    }
    void failures()
    {
        QFETCH(QVariantMap, desc);
        QFETCH(QString, stub);
        QFETCH(QString, error);
        QFETCH(QString, errorStart);
        QFETCH(QString, errorHolds);
        QFETCH(QString, check);

        Sandbox &sb = Sandbox::instance();
        // Declared outside the branches so that the stub is in place during the installation and
        // its calls can be read afterwards. It stays empty for rows that need no stub.
        ToolStub tool;
        if (stub == "umount") {
            tool = sb.stubPathTool("umount");
            tool.setOutput("target is busy\n");
            tool.setExitCode(1);
        } else if (stub == "udevadm") {
            tool = sb.stubTool("/sbin/udevadm");
        } else if (stub == "sfdisk") {
            tool = sb.stubTool("/usr/sbin/sfdisk");
            tool.setOutput("bad table\n");
            tool.setExitCode(1);
        } else if (stub == "size") {
            // No tool is replaced here; only the size the installer reads changes. 3000000000
            // sectors of 512 bytes are about 1.4 TiB, and the number exceeds 2147483647, the
            // largest signed 32-bit value. The loop device behind it keeps its 256 MiB.
            sb.writeFile("/sys/class/block/mmcblk0/size", "3000000000\n");
        } else if (stub == "mkfs crash") {
            tool = sb.stubTool("/sbin/mkfs.ext4");
            // The shell kills itself with a signal, so the tool ends as crashed and not with an
            // exit code.
            tool.setScript("kill -SEGV $$\n");
        } else if (stub == "mount hang") {
            tool = sb.stubPathTool("mount");
            tool.setScript("exec sleep 300\n");
        } else if (stub == "blkdiscard") {
            tool = sb.stubTool("/usr/sbin/blkdiscard");
            tool.setOutput("nope\n");
            tool.setExitCode(1);
        }

        QElapsedTimer timer;
        timer.start();
        const Events events = m_emmc.install(desc);
        const qint64 elapsed = timer.elapsed();

        QString got;
        // Also fails if completed was emitted or if anything followed the error; the message then
        // lists the errors that did arrive.
        QVERIFY2(endedWithOneError(events, &got), qPrintable(events.texts("error").join(" | ")));
        if (!error.isEmpty())
            QCOMPARE(got, error);
        if (!errorStart.isEmpty())
            QVERIFY2(got.startsWith(errorStart), qPrintable(got));
        if (!errorHolds.isEmpty())
            QVERIFY2(got.contains(errorHolds), qPrintable(got));
        // Nothing of it may have reached the installer's own tree.
        QVERIFY(!QFileInfo::exists("/run/media/zbd-escape"));

        const QStringList statuses = events.texts("status");
        if (check == "fat made") {
            QCOMPARE(probe("/dev/mmcblk0p1").value("TYPE"), QString("vfat"));
            QVERIFY(statuses.contains("Mounting file system"));
            // contains() compares whole strings, so the image name prefix matters: without it this
            // check would pass whatever had been announced.
            QVERIFY(!statuses.contains(prefixed("Extracting file(s)")));
        } else if (check == "nothing of the list") {
            QVERIFY(!isMounted("/run/media/tmp"));
            Mounted fs("/dev/mmcblk0p1");
            QVERIFY2(fs.ok(), fs.output().constData());
            QVERIFY(!QFileInfo::exists(fs.path("extra.txt")));
            QVERIFY(!QFileInfo::exists(fs.path("small.txt")));
        } else if (check == "unmount tried") {
            // Exactly one attempt, with no retry after the failure. The count is checked first
            // because the next line reads the first call.
            QCOMPARE(tool.calls().size(), 1);
            QCOMPARE(tool.calls()[0].argv.mid(1), QStringList{"/run/media/tmp"});
        } else if (check == "unmounted") {
            QVERIFY(!isMounted("/run/media/tmp"));
        } else if (check == "swap status") {
            // Nothing may be announced after the step that failed.
            QCOMPARE(statuses.last(), QString("Creating filesystem (swap)"));
        } else if (check == "waited") {
            // 100 looks, 10 ms apart.
            QVERIFY2(elapsed >= 990, qPrintable(QString::number(elapsed)));
            // udevadm runs once for the wait, not once per look.
            QCOMPARE(tool.calls().size(), 1);
        } else if (check == "timed out") {
            // The upper bound stays far below the stub's 300 s, so waiting for mount to end by
            // itself would be noticed.
            QVERIFY2(elapsed >= 30000 && elapsed < 60000, qPrintable(QString::number(elapsed)));
            QCOMPARE(tool.calls().size(), 1);
            QVERIFY(!isMounted("/run/media/tmp"));
        } else if (check == "untouched") {
            QVERIFY(!statuses.contains(prefixed("Erasing partition")));
            QVERIFY(!statuses.contains("Writing partition table"));
            // The partition table would start at the first sector, inside the compared 1 MiB.
            // Together with the two missing statuses this shows that the refusal came before the
            // erasing and the partitioning.
            QCOMPARE(readDevice(m_emmc.user->path(), kOldContent.size()), kOldContent);
        }
    }

    // Links in the new file system are followed as the module will see them
    // once it runs: an absolute link points into the file system, never
    // into the installer's own tree.
    void linksInsideTheFileSystemStayInside()
    {
        // "hostrun" is an absolute link to /run/media/zbd-link, so the first entry must end up in
        // run/media/zbd-link/sub of the new file system, including the directories that do not
        // exist yet. "up" climbs above the root and must stop there, which makes /up/top the same
        // as /top.
        const QStringList list{"extra.txt:/hostrun/sub", "extra.txt:/etc", "extra.txt:/up/top:false"};
        // extra.txt copied onto etc/resolv.conf, a link to /run/zbd-resolv.conf
        QVERIFY(writeFile(m_emmc.folder + "/resolv.conf", "nameserver 192.0.2.1\n"));
        const QStringList all = list + QStringList{"resolv.conf:/etc"};
        const Events events =
            m_emmc.install(emmc({ext4(16, "zbdlinks", {{"filename", "links.tar.zst"}, {"filelist", all}})}));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // These three are where the files would appear if the links were resolved against the
        // installer's root instead of the mounted file system.
        QVERIFY(!QFileInfo::exists("/run/media/zbd-link"));
        QVERIFY(!QFileInfo::exists("/run/zbd-resolv.conf"));
        QVERIFY(!QFileInfo::exists("/top"));
        Mounted fs("/dev/mmcblk0p1");
        QVERIFY2(fs.ok(), fs.output().constData());
        QCOMPARE(readAll(fs.path("run/media/zbd-link/sub/extra.txt")), QByteArray("extra\n"));
        QCOMPARE(readAll(fs.path("etc/extra.txt")), QByteArray("extra\n"));
        QCOMPARE(readAll(fs.path("top/extra.txt")), QByteArray("extra\n"));
        // Read at the link's target inside the mount: opening etc/resolv.conf here would follow
        // the absolute link into the running system's /run.
        QCOMPARE(readAll(fs.path("run/zbd-resolv.conf")), QByteArray("nameserver 192.0.2.1\n"));
        // The copy must write through the link and leave it in place, not put a regular file
        // there.
        QVERIFY(QFileInfo(fs.path("etc/resolv.conf")).isSymLink());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestBlockdevFailures)
#include "tst_blockdevfailures.moc"
