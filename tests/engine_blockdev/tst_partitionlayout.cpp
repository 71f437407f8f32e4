// The partition layout, the partition table script, partition device names
// and the confinement of paths inside a file system being filled: the
// decisions, without devices.

#include "confinedpath.h"
#include "partitionlayout.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// QFETCH and addColumn carry values through QVariant, so the list type has to be declared as a
// metatype, at global scope and ahead of the first test that uses it as a column.
Q_DECLARE_METATYPE(QList<LayoutRequest>)

namespace {

// Number 0 lets the layout choose a free number and offset 0 asks for no fixed start. A contentMb
// of -1 means no content, which differs from content of size 0: that one still sets hasContent.
// The clamp keeps the -1 marker out of contentMb, where it would be a negative size.
LayoutRequest part(qint64 nominalMb, bool maximised = false, int number = 0, qint64 offset = 0, qint64 contentMb = -1)
{
    LayoutRequest r;
    r.nominalMb = nominalMb;
    r.maximised = maximised;
    r.requiredNumber = number;
    r.offsetSectors = offset;
    r.hasContent = contentMb >= 0;
    r.contentMb = qMax<qint64>(contentMb, 0);
    return r;
}

// The nominal size of a maximised partition is its minimum; its share of the free space comes on
// top.
LayoutRequest maxi(qint64 nominalMb, int number = 0)
{
    return part(nominalMb, true, number);
}

// 4 MB is exactly one grain of 8192 sectors, so these partitions pack without gaps or padding and
// only their count matters to a test.
QList<LayoutRequest> many(int count)
{
    QList<LayoutRequest> l;
    for (int i = 0; i < count; ++i)
        l << part(4);
    return l;
}

// "number@start+size" per request, in description order.
QStringList placements(const PartitionLayout &l)
{
    // The list is filled with empty strings first because numbers is walked by partition number
    // while results are stored by request index. A request that got no number stays visible as an
    // empty entry.
    QStringList byRequest;
    for (int i = 0; i < l.start.size(); ++i)
        byRequest << QString();
    // The key is the partition number, the value the index of its request; start and size are
    // indexed by request as well.
    for (auto it = l.numbers.cbegin(); it != l.numbers.cend(); ++it)
        byRequest[it.value()] = QStringLiteral("%1@%2+%3").arg(it.key()).arg(l.start.at(it.value())).arg(l.size.at(it.value()));
    return byRequest;
}

// In 512-byte sectors: 8192 kept free at the start plus 7452 * 2048, so a dos table leaves exactly
// 7452 MB to share out.
const qint64 kWorkedExample = 15269888;

} // namespace

// Table-driven tests: Qt Test runs each slot once per row of the slot with the same name and
// "_data". The functions under test take plain values; only the two resolve tests touch the disk,
// inside a temporary directory.
class TestPartitionLayout : public QObject
{
    Q_OBJECT
private slots:
    // In these rows a partition counts with its nominal size, plus 4 MB if it is maximised or not
    // a multiple of 4 MB. The worked example needs 48 + 512 + 4 = 564 MB, which leaves 7452 - 564
    // = 6888 MB extra. A maximised partition in last place takes everything up to the last usable
    // sector instead of its computed size: 15269888 - 106496 = 15163392.
    void layout_data()
    {
        QTest::addColumn<qint64>("sectors");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QList<LayoutRequest>>("requests");
        QTest::addColumn<QStringList>("expected"); // placements, when it fits
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("extraMb");        // -1: no maximised partition
        QTest::addColumn<qint64>("spaceSumMb");     // -1: not looked at

        const QList<LayoutRequest> worked{part(48), maxi(512)};
        QTest::newRow("worked dos example")
            << kWorkedExample << "dos" << worked << QStringList{"1@8192+98304", "2@106496+15163392"} << QString()
            << qint64(6888) << qint64(564);
        // 34 sectors fewer: 7451 MB free, 6887 extra, and the last
        // partition still ends at the last usable sector.
        QTest::newRow("gpt twin")
            << kWorkedExample << "gpt" << worked << QStringList{"1@8192+98304", "2@106496+15163358"} << QString()
            << qint64(6887) << qint64(564);

        QTest::newRow("dos holds 4") << kWorkedExample << "dos" << many(4)
                                     << QStringList{"1@8192+8192", "2@16384+8192", "3@24576+8192", "4@32768+8192"}
                                     << QString() << qint64(-1) << qint64(16);
        QTest::newRow("dos refuses 5")
            << kWorkedExample << "dos" << many(5) << QStringList()
            << "The Kelvane Flashcraft supports up to 4 partitions on a single device using DOS partition table. 5 "
               "partitions have been specified."
            << qint64(-1) << qint64(-1);
        // With neither placements nor an error expected, layout() skips the exact comparison and
        // checks only the general rules: on the device, no overlap, one number per request.
        QTest::newRow("gpt holds 16") << kWorkedExample << "gpt" << many(16) << QStringList() << QString() << qint64(-1)
                                      << qint64(64);
        QTest::newRow("gpt refuses 17")
            << kWorkedExample << "gpt" << many(17) << QStringList()
            << "The Kelvane Flashcraft supports up to 16 partitions on a single device using GPT partition table. 17 "
               "partitions have been specified."
            << qint64(-1) << qint64(-1);

        // The required number 1 takes the first place on the disk although it is described second.
        // The other two get 2 and 3 in description order, so positions follow the partition number
        // and not the description.
        QTest::newRow("required number goes first in the table")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8), part(8, false, 1), part(8)}
            << QStringList{"2@24576+16384", "1@8192+16384", "3@40960+16384"} << QString() << qint64(-1) << qint64(24);
        QTest::newRow("gap filled by the free partition")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 1), part(8, false, 3), part(8)}
            << QStringList{"1@8192+16384", "3@40960+16384", "2@24576+16384"} << QString() << qint64(-1) << qint64(24);
        // An unused number leaves no hole on the disk: partition 3 starts at 24576, right where
        // partition 1 ends (8192 + 16384).
        QTest::newRow("numbers 1 and 3 only")
            << kWorkedExample << "gpt" << QList<LayoutRequest>{part(8, false, 3), part(8, false, 1)}
            << QStringList{"3@24576+16384", "1@8192+16384"} << QString() << qint64(-1) << qint64(16);
        QTest::newRow("same number twice")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 2), part(8, false, 2)} << QStringList()
            << "More than one content requires partition number 2" << qint64(-1) << qint64(-1);
        QTest::newRow("number beyond a dos table")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 5)} << QStringList()
            << "Partition number 5 is not possible in a DOS partition table." << qint64(-1) << qint64(-1);
        QTest::newRow("negative number")
            << kWorkedExample << "gpt" << QList<LayoutRequest>{part(8, false, -1)} << QStringList()
            << "Partition number -1 is not possible in a GPT partition table." << qint64(-1) << qint64(-1);

        // 50 MB are 102400 sectors, so the first partition ends at 110592, which is no multiple of
        // 8192. The next one starts at 114688, and the 4 MB added to the sum pay for that gap.
        QTest::newRow("50 MB leaves a gap and counts 54")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(50), part(8)}
            << QStringList{"1@8192+102400", "2@114688+16384"} << QString() << qint64(-1) << qint64(62);
        // The space sum is already filled in when the offset is rejected, hence 8 and not -1. The
        // partition in the message is counted from 0.
        QTest::newRow("offset too low")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 0, 4096)} << QStringList()
            << "Fixed partition offset too low (partition 0, minimal offset 8192, requested offset 4096)." << qint64(-1)
            << qint64(8);
        // Number 1 is placed first and ends at 8192 + 16384 = 24576, so the request with the fixed
        // offset comes second, at position 1 counted from 0, although its partition number would
        // be 2.
        QTest::newRow("offset below the previous end counts the position, not the number")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 0, 20000), part(8, false, 1)}
            << QStringList()
            << "Fixed partition offset too low (partition 1, minimal offset 24576, requested offset 20000)."
            << qint64(-1) << qint64(16);
        // The fixed start is taken as given; only the following partition is aligned again. The
        // first ends at 10000 + 16384 = 26384, and the next grain boundary is 32768.
        QTest::newRow("fixed offset used unaligned")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8, false, 0, 10000), part(8)}
            << QStringList{"1@10000+16384", "2@32768+16384"} << QString() << qint64(-1) << qint64(16);
        // 18 MB asked + 1001 extra = 1019 MB free.
        QTest::newRow("maximised, not the last: rounded up to the grain")
            << qint64(1019 * 2048 + 8192) << "dos" << QList<LayoutRequest>{maxi(10), part(4)}
            << QStringList{"1@8192+2072576", "2@2080768+8192"} << QString() << qint64(1001) << qint64(18);
        QTest::newRow("last, not maximised: nominal size with space left")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8)} << QStringList{"1@8192+16384"} << QString()
            << qint64(-1) << qint64(8);
        // 1000 MB free less 208 MB leaves 792, so 396 for each. The first gets 100 + 396 = 496 MB,
        // or 1015808 sectors. The last runs to the end of the device and ends up larger, at 504
        // MB, because it also absorbs the padding.
        QTest::newRow("two maximised share the space")
            << qint64(1000 * 2048 + 8192) << "dos" << QList<LayoutRequest>{maxi(100), maxi(100)}
            << QStringList{"1@8192+1015808", "2@1024000+1032192"} << QString() << qint64(396) << qint64(208);
        // 68 + 32 + 4 = 104 MB against 100 MB free. The negative extra size is still reported
        // along with the error, so extraSizeSet must be true here.
        QTest::newRow("not enough disk space")
            << qint64(100 * 2048 + 8192) << "dos" << QList<LayoutRequest>{part(68), maxi(32)} << QStringList()
            << "Not enough disk space. Need 104 MB, got 100 MB" << qint64(-4) << qint64(104);
        // All three sizes are multiples of 4 MB and none is maximised, so no padding is added: 64
        // + 32 + 4 = 100 MB, one more than there is.
        QTest::newRow("not enough disk space by one")
            << qint64(99 * 2048 + 8192) << "dos" << QList<LayoutRequest>{part(64), part(32), part(4)}
            << QStringList() << "Not enough disk space. Need 100 MB, got 99 MB" << qint64(-1) << qint64(100);
        // 8 MB pass the comparison of sums, which knows nothing of the hole in front of a fixed
        // offset. The end sector catches it: 300000 + 16384 = 316384. The 1 in this message is the
        // partition number, counted from 1.
        QTest::newRow("fixed offset beyond the device's end")
            << qint64(100 * 2048 + 8192) << "dos" << QList<LayoutRequest>{part(8, false, 0, 300000)} << QStringList()
            << "Partition 1 does not fit on the device (it ends at sector 316384, the device has 212992 usable "
               "sectors)."
            << qint64(-1) << qint64(8);
        // Table names are matched with their case: "dos" is accepted, "DOS" is not.
        QTest::newRow("unknown table type")
            << kWorkedExample << "DOS" << QList<LayoutRequest>{part(8)} << QStringList()
            << "Unsupported partition table type DOS" << qint64(-1) << qint64(-1);
        // Here the 1 is a position counted from 0: the second request is the negative one.
        QTest::newRow("negative size")
            << kWorkedExample << "dos" << QList<LayoutRequest>{part(8), part(-8)} << QStringList()
            << "Partition 1 has a negative size or offset." << qint64(-1) << qint64(-1);
        // 8 TB: beyond 32-bit sector counts.
        QTest::newRow("large device in 64 bits")
            << qint64(16000000000LL) << "gpt" << QList<LayoutRequest>{part(64), maxi(1024)}
            << QStringList{"1@8192+131072", "2@139264+15999860702"} << QString() << qint64(7811403) << qint64(1092);
    }
    void layout()
    {
        QFETCH(qint64, sectors);
        QFETCH(QString, table);
        QFETCH(QList<LayoutRequest>, requests);
        QFETCH(QStringList, expected);
        QFETCH(QString, error);
        QFETCH(qint64, extraMb);
        QFETCH(qint64, spaceSumMb);

        // The layout is compared even when an error is expected, since some rows also fix the sums
        // that are left in it after a failure.
        const PartitionLayout l = computePartitionLayout(sectors, table, requests);
        QCOMPARE(l.error, error);
        if (error.isEmpty() && !expected.isEmpty())
            QCOMPARE(placements(l), expected);
        if (error.isEmpty()) {
            // Every partition lies on the device, none overlaps the next.
            QList<QPair<qint64, qint64>> spans;
            // This walk has to go by ascending partition number, which is also the order on the
            // disk; the overlap check below compares each span only with the one before it.
            for (auto it = l.numbers.cbegin(); it != l.numbers.cend(); ++it)
                spans << qMakePair(l.start.at(it.value()), l.size.at(it.value()));
            for (int i = 0; i < spans.size(); ++i) {
                QVERIFY(spans[i].first >= partitionlayout::kGrainSectors);
                QVERIFY(spans[i].first + spans[i].second <= l.usableSectors);
                if (i > 0)
                    QVERIFY(spans[i].first >= spans[i - 1].first + spans[i - 1].second);
            }
            // Numbers are the keys, so an equal count shows that no two requests ended up sharing
            // a number.
            QCOMPARE(l.numbers.size(), requests.size());
        }
        // -1 in the column stands for "not set", so a row cannot expect an actual extra size of -1
        // MB.
        QCOMPARE(l.extraSizeSet, extraMb != -1);
        if (extraMb != -1)
            QCOMPARE(l.extraSizeMb, extraMb);
        if (spaceSumMb != -1)
            QCOMPARE(l.spaceSumMb, spaceSumMb);
    }

    // The content size is the sum of contentMb in bytes. It is known once the numbers are
    // assigned, so errors up to that point leave it unknown and 0, while a later shortage of space
    // does not take it back.
    void contentSize_data()
    {
        QTest::addColumn<QList<LayoutRequest>>("requests");
        QTest::addColumn<qint64>("sectors");
        QTest::addColumn<bool>("known");
        QTest::addColumn<qint64>("bytes");
        // 3000 * 1048576 = 3145728000 is above 2147483647, the largest signed 32-bit value, so a
        // product formed in int would overflow.
        QTest::newRow("3000 MB in 64 bits") << QList<LayoutRequest>{part(8, false, 0, 0, 3000), part(8)}
                                             << kWorkedExample << true << qint64(3145728000LL);
        // The middle partition has content of size 0: it adds nothing and does not make the sum
        // unknown.
        QTest::newRow("sum over partitions with content")
            << QList<LayoutRequest>{part(8, false, 0, 0, 5), part(8, false, 0, 0, 0), part(8, false, 0, 0, 7)}
            << kWorkedExample << true << qint64(12 * 1048576);
        // Reported even though the device is too small: the size comes
        // before the space check.
        QTest::newRow("known when space is short") << QList<LayoutRequest>{part(4000, false, 0, 0, 9)}
                                                    << qint64(100 * 2048) << true << qint64(9 * 1048576);
        QTest::newRow("unknown after a duplicate number")
            << QList<LayoutRequest>{part(8, false, 1, 0, 9), part(8, false, 1, 0, 9)} << kWorkedExample << false
            << qint64(0);
        QTest::newRow("unknown beyond the partition limit") << many(5) << kWorkedExample << false << qint64(0);
    }
    void contentSize()
    {
        QFETCH(QList<LayoutRequest>, requests);
        QFETCH(qint64, sectors);
        QFETCH(bool, known);
        QFETCH(qint64, bytes);
        const PartitionLayout l = computePartitionLayout(sectors, QStringLiteral("dos"), requests);
        QCOMPARE(l.contentSizeKnown, known);
        QCOMPARE(l.contentBytes, bytes);
    }

    // A disk name that ends in a digit needs a "p" before the partition number; otherwise loop3
    // with partition 12 would read as loop312. Names that end in a letter take the number
    // directly.
    void partitionDevicePath_data()
    {
        QTest::addColumn<QByteArray>("disk");
        QTest::addColumn<int>("number");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("eMMC") << QByteArray("/dev/mmcblk0") << 1 << QByteArray("/dev/mmcblk0p1");
        QTest::newRow("loop") << QByteArray("/dev/loop3") << 12 << QByteArray("/dev/loop3p12");
        QTest::newRow("SCSI disk") << QByteArray("/dev/sda") << 1 << QByteArray("/dev/sda1");
        QTest::newRow("NVMe") << QByteArray("/dev/nvme0n1") << 2 << QByteArray("/dev/nvme0n1p2");
    }
    void partitionDevicePath()
    {
        QFETCH(QByteArray, disk);
        QFETCH(int, number);
        QFETCH(QByteArray, path);
        // The "::" is needed because the test slot of the same name hides the free function inside
        // this class.
        QCOMPARE(::partitionDevicePath(disk, number), path);
    }

    // The same two entries go through both table types; only the way the active flag is written
    // differs, "bootable" for dos and an attribute for gpt.
    void sfdiskScript_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("dos") << "dos"
                             << QByteArray("/dev/mmcblk0p1 : start=8192,size=16384,type=c,bootable\n"
                                           "/dev/mmcblk0p3 : start=24576,size=3000000000,type=83\n");
        QTest::newRow("gpt") << "gpt"
                             << QByteArray("/dev/mmcblk0p1 : start=8192,size=16384,type=c,attrs=LegacyBIOSBootable\n"
                                           "/dev/mmcblk0p3 : start=24576,size=3000000000,type=83\n");
    }
    void sfdiskScript()
    {
        QFETCH(QString, table);
        QFETCH(QByteArray, script);
        TableEntry a;
        a.device = "/dev/mmcblk0p1";
        a.start = 8192;
        a.size = 16384;
        a.type = "c";
        a.active = true;
        TableEntry b;
        b.device = "/dev/mmcblk0p3";
        b.start = 24576;
        // Larger than a signed 32-bit value, so the script shows whether the size is printed in 64
        // bits.
        b.size = 3000000000LL;
        b.type = "83";
        QCOMPARE(::sfdiskScript(table, {a, b}), script);
    }

    // This works on the text of the path alone: empty parts vanish, ".." removes the part before
    // it, and a path that would climb above the root at any point is refused. In "a/../../x" the
    // depth goes 1, 0, -1, so it fails even though it begins inside.
    void confinedComponents_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QString>("components");
        QTest::newRow("root") << "/" << true << "";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("relative") << "boot/dtb" << true << "boot/dtb";
        QTest::newRow("absolute") << "/boot//dtb/" << true << "boot/dtb";
        QTest::newRow("dot-dot inside") << "/a/b/../c" << true << "a/c";
        QTest::newRow("dot-dot above the root") << "../etc" << false << "";
        QTest::newRow("absolute dot-dot") << "/../etc" << false << "";
        QTest::newRow("climbs out later") << "a/../../x" << false << "";
    }
    void confinedComponents()
    {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QFETCH(QString, components);
        QStringList parts;
        QCOMPARE(confinedpath::components(path, &parts), inside);
        // The parts are compared only for accepted paths; nothing is expected of them after a
        // refusal.
        if (inside)
            QCOMPARE(parts.join(QLatin1Char('/')), components);
    }

    void resolveFollowsLinksInsideTheRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("resolved"); // relative to the root
        QTest::newRow("plain") << "etc/x" << "etc/x";
        QTest::newRow("relative link") << "lib/firmware" << "usr/lib/firmware";
        QTest::newRow("absolute link stays in the root") << "hostetc/passwd" << "etc/passwd";
        QTest::newRow("link climbing out is held at the root") << "up/x" << "x";
        QTest::newRow("link to a file") << "etc/resolv.conf" << "run/resolv.conf";
        QTest::newRow("missing parts kept") << "new/dir/f" << "new/dir/f";
    }
    // Links are resolved as if root were "/": an absolute target starts again at root, and ".."
    // stops there. The result is a host path with the links replaced.
    void resolveFollowsLinksInsideTheRoot()
    {
        QFETCH(QString, path);
        QFETCH(QString, resolved);
        QTemporaryDir dir;
        // The root is a subdirectory, so there are real directories above it that a link with ".."
        // would reach if it were followed the ordinary way.
        const QString root = dir.path() + QStringLiteral("/fs");
        QVERIFY(QDir().mkpath(root + "/usr/lib/firmware"));
        QVERIFY(QDir().mkpath(root + "/etc"));
        QVERIFY(QFile::link("usr/lib", root + "/lib"));
        QVERIFY(QFile::link("/etc", root + "/hostetc"));
        QVERIFY(QFile::link("../../../..", root + "/up"));
        // The target is never created: a dangling link still has to yield its target's path inside
        // the root, as a file may yet be written there.
        QVERIFY(QFile::link("/run/resolv.conf", root + "/etc/resolv.conf"));
        QStringList parts;
        QVERIFY(confinedpath::components(path, &parts));
        QString host;
        QVERIFY(confinedpath::resolve(root, parts, &host));
        QCOMPARE(host, root + QLatin1Char('/') + resolved);
    }

    // The links a and b point at each other, so following them never reaches a real entry.
    // resolve() has to give up and return false instead of looping for ever.
    void resolveRefusesLinkLoops()
    {
        QTemporaryDir dir;
        QVERIFY(QFile::link("b", dir.path() + "/a"));
        QVERIFY(QFile::link("a", dir.path() + "/b"));
        QString host;
        QVERIFY(!confinedpath::resolve(dir.path(), {QStringLiteral("a"), QStringLiteral("x")}, &host));
    }
};

// No widgets or windows are used, so the test needs only a core application and runs without a
// display.
QTEST_GUILESS_MAIN(TestPartitionLayout)
#include "tst_partitionlayout.moc"
