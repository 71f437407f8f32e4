// The description tree: which member each key becomes, with its conversion,
// default and the values it refuses (ImageInfo::problems).

#include "treedump.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char header[] = R"("config_format": 1, "name": "n", "description": "d", "supported_product_ids": ["0027"])";

QByteArray withBlockdevs(const char *blockdevs)
{
    return QByteArray("{") + header + R"(, "blockdevs": )" + blockdevs + "}";
}

QByteArray withMtddevs(const char *mtddevs)
{
    return QByteArray("{") + header + R"(, "mtddevs": )" + mtddevs + "}";
}

QByteArray withPartition(const char *tableType, const char *partition)
{
    QByteArray blockdevs = R"([{"name": "testdisk", )";
    if (tableType)
        blockdevs += QByteArray(R"("table_type": ")") + tableType + "\", ";
    blockdevs += QByteArray(R"("partitions": [)") + partition + "]}]";
    return withBlockdevs(blockdevs.constData());
}

QByteArray withRawfile(const char *rawfile)
{
    return withBlockdevs(
        (QByteArray(R"([{"name": "testdisk", "content": {"rawfiles": [)") + rawfile + "]}}]").constData());
}

const char partitionProblem[] =
    "problems[0]=Block device 'testdisk', partition entry 1: partition type '%1' would change the partition "
    "script (only letters, digits and \"-\" are taken)";

} // namespace

class TestImageInfo : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QStringList dumpOf(const QByteArray &json)
    {
        QFile file(m_dir.filePath(QStringLiteral("image.json")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(json) != json.size())
            return {QStringLiteral("could not write the description")};
        file.close();
        const ImageInfo image(m_dir.path(), QStringLiteral("image.json"), QStringLiteral("http://srv/img/"),
                              SOURCE_NETWORK);
        return treedump::Dump(image).lines;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void members_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("expected");

        // Image.
        QTest::newRow("root members")
            << QByteArray(R"({"config_format": 1, "name": "Image A", "description": "Desc", "version": "1.2",
                "release_date": "2024-01-31", "isinstaller": true, "prepare_script": "p.sh",
                "wrapup_script": "w.sh", "error_script": "e.sh", "u_boot_env": "env.txt",
                "supported_product_ids": ["0027", "0028"], "blockdevs": []})")
            << QStringList{"folder=" + m_dir.path(), "infofile=image.json", "baseurl=http://srv/img/", "source=3",
                           "name=Image A", "description=Desc", "version=1.2", "release_date=2024-01-31",
                           "isinstaller=true", "prepare_script=p.sh", "wrapup_script=w.sh", "error_script=e.sh",
                           "u_boot_env=env.txt", "supported_product_ids=[0027,0028]", "blockdevs.count=0",
                           "mtddevs.count=0", "problems.count=0"};
        QTest::newRow("root defaults") << QByteArray("{}")
                                       << QStringList{"name=", "version=", "isinstaller=false",
                                                      "supported_product_ids=[]", "blockdevs.count=0",
                                                      "mtddevs.count=0", "problems.count=0"};
        QTest::newRow("single product id text is no list")
            << QByteArray(R"({"supported_product_ids": "0027"})") << QStringList{"supported_product_ids=[]"};
        QTest::newRow("number as text, text as flag")
            << QByteArray(R"({"name": 1.0, "version": 2.5, "isinstaller": "yes"})")
            << QStringList{"name=1", "version=2.5", "isinstaller=true"};
        QTest::newRow("false text is false") << QByteArray(R"({"isinstaller": "FALSE"})")
                                             << QStringList{"isinstaller=false"};
        QTest::newRow("both device lists are read")
            << QByteArray(R"({"blockdevs": [{"name": "testdisk"}], "mtddevs": [{"name": "rootfs"}, {"name": "x"}]})")
            << QStringList{"blockdevs.count=1", "mtddevs.count=2", "mtddevs[1].name=x"};

        // Block devices.
        QTest::newRow("block device defaults")
            << withBlockdevs(R"([{"name": "testdisk"}])")
            << QStringList{"blockdevs[0].name=testdisk", "blockdevs[0].erase=false", "blockdevs[0].table_type=dos",
                           "blockdevs[0].device=", "blockdevs[0].content=null", "blockdevs[0].partitions.count=0"};
        QTest::newRow("block device that is a text")
            << withBlockdevs(R"(["emmc"])")
            << QStringList{"blockdevs.count=1", "blockdevs[0].name=", "blockdevs[0].table_type=dos",
                           "blockdevs[0].content=null", "blockdevs[0].partitions.count=0", "problems.count=0"};
        QTest::newRow("erase text false") << withBlockdevs(R"([{"name": "testdisk", "erase": "false"}])")
                                          << QStringList{"blockdevs[0].erase=false"};
        QTest::newRow("erase text true") << withBlockdevs(R"([{"name": "testdisk", "erase": "true"}])")
                                         << QStringList{"blockdevs[0].erase=true"};
        QTest::newRow("table type kept as written")
            << withBlockdevs(R"([{"name": "testdisk", "table_type": "GPT"}])")
            << QStringList{"blockdevs[0].table_type=GPT"};
        QTest::newRow("null table type is empty")
            << withBlockdevs(R"([{"name": "testdisk", "table_type": null}])")
            << QStringList{"blockdevs[0].table_type="};
        QTest::newRow("null content still is content")
            << withBlockdevs(R"([{"name": "testdisk", "content": null}])")
            << QStringList{"blockdevs[0].content.filesystem_type=raw", "blockdevs[0].content.rawfiles.count=0"};
        QTest::newRow("content members")
            << withBlockdevs(R"([{"name": "testdisk", "content": {"filesystem_type": "FAT", "label": "BOOT",
                "mkfs_options": "-F 16", "filename": "boot.tar.xz", "filelist": ["a.bin", "u.tar::true"],
                "uncompressed_size": 12.6}}])")
            << QStringList{"blockdevs[0].content.filesystem_type=fat", "blockdevs[0].content.label=BOOT",
                           "blockdevs[0].content.mkfs_options=-F 16", "blockdevs[0].content.filename=boot.tar.xz",
                           "blockdevs[0].content.filelist=[a.bin,u.tar::true]",
                           "blockdevs[0].content.uncompressed_size=13"};
        QTest::newRow("null file system type is empty")
            << withPartition(nullptr, R"({"content": {"filesystem_type": null}})")
            << QStringList{"blockdevs[0].partitions[0].content.filesystem_type=",
                           "blockdevs[0].partitions[0].partition_type=83"};

        // Partitions and their default types.
        QTest::newRow("partition members")
            << withPartition(nullptr, R"({"want_maximised": true, "offset_in_sectors": 8192,
                "partition_size_nominal": 48, "requires_partition_number": "2", "active": 1})")
            << QStringList{"blockdevs[0].partitions.count=1", "blockdevs[0].partitions[0].want_maximised=true",
                           "blockdevs[0].partitions[0].offset_in_sectors=8192",
                           "blockdevs[0].partitions[0].partition_size_nominal=48",
                           "blockdevs[0].partitions[0].requires_partition_number=2",
                           "blockdevs[0].partitions[0].active=true", "blockdevs[0].partitions[0].size=0",
                           "blockdevs[0].partitions[0].content=null"};
        const struct {
            const char *row;
            const char *table;
            const char *fs; // nullptr: no content
            const char *type;
        } defaults[] = {
            {"fat dos", "dos", "fat", "0c"},
            {"FAT gpt", "gpt", "FAT", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
            {"FAT in capitalised GPT is dos", "GPT", "FAT", "0c"},
            {"fat absent table type", nullptr, "fat", "0c"},
            {"swap dos", "dos", "swap", "82"},
            {"swap gpt", "gpt", "swap", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
            {"more than swap dos", "dos", "myswapfs", "83"},
            {"ntfs dos", "dos", "ntfs", "07"},
            {"ntfs gpt", "gpt", "ntfs", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
            {"raw dos", "dos", "raw", "00"},
            {"raw gpt is linux data", "gpt", "raw", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
            {"ext4 dos", "dos", "ext4", "83"},
            {"ext4 gpt", "gpt", "ext4", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
            {"partclone dos", "dos", "partclone.ext4", "83"},
            {"no content dos", "dos", nullptr, "00"},
            {"no content gpt is linux data", "gpt", nullptr, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        };
        for (const auto &d : defaults) {
            const QByteArray partition =
                d.fs ? QByteArray(R"({"content": {"filesystem_type": ")") + d.fs + "\"}}" : QByteArray("{}");
            QTest::newRow(d.row) << withPartition(d.table, partition.constData())
                                 << QStringList{QStringLiteral("blockdevs[0].partitions[0].partition_type=")
                                                    + QLatin1String(d.type),
                                                "problems.count=0"};
        }
        QTest::newRow("explicit type wins over content")
            << withPartition("dos", R"({"partition_type": "ef", "content": {"filesystem_type": "fat"}})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=ef", "problems.count=0"};
        QTest::newRow("explicit GUID kept as written")
            << withPartition("gpt", R"({"partition_type": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
                           "problems.count=0"};
        QTest::newRow("explicit alias") << withPartition("gpt", R"({"partition_type": "L"})")
                                        << QStringList{"blockdevs[0].partitions[0].partition_type=L"};
        QTest::newRow("type given as number") << withPartition("dos", R"({"partition_type": 83})")
                                              << QStringList{"blockdevs[0].partitions[0].partition_type=83",
                                                             "problems.count=0"};
        QTest::newRow("type with extra sfdisk field refused")
            << withPartition("dos", R"({"partition_type": "83,bootable", "content": {"filesystem_type": "fat"}})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=0c", "problems.count=1",
                           QString::fromLatin1(partitionProblem).arg("83,bootable")};
        QTest::newRow("type with line break refused")
            << withPartition("gpt", R"({"partition_type": "L\nstart=0"})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                           QString::fromLatin1(partitionProblem).arg("L\\x0astart=0")};
        // Present with null: the conversion of null, empty; sfdisk takes an
        // empty type as its default.
        QTest::newRow("null type is empty")
            << withPartition("dos", R"({"partition_type": null})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=", "problems.count=0"};
        QTest::newRow("sfdisk alias passes unchanged")
            << withPartition("gpt", R"({"partition_type": "uefi"})")
            << QStringList{"blockdevs[0].partitions[0].partition_type=uefi", "problems.count=0"};
        QTest::newRow("problem names the partition entry")
            << withPartition("dos", R"({}, {"partition_type": "0x83 "})")
            << QStringList{"problems.count=1",
                           "problems[0]=Block device 'testdisk', partition entry 2: partition type '0x83 ' would "
                           "change the partition script (only letters, digits and \"-\" are taken)"};
        QTest::newRow("sector offset beyond int refused")
            << withPartition("dos", R"({"offset_in_sectors": 4294975488})")
            << QStringList{"blockdevs[0].partitions[0].offset_in_sectors=0",
                           "problems[0]=Block device 'testdisk', partition entry 1: offset_in_sectors 4294975488 "
                           "does not fit a 32-bit integer"};
        QTest::newRow("nominal size text beyond int refused")
            << withPartition("dos", R"({"partition_size_nominal": "3000000000"})")
            << QStringList{"blockdevs[0].partitions[0].partition_size_nominal=0",
                           "problems[0]=Block device 'testdisk', partition entry 1: partition_size_nominal "
                           "3000000000 does not fit a 32-bit integer"};
        QTest::newRow("largest int kept") << withPartition("dos", R"({"partition_size_nominal": 2147483647})")
                                          << QStringList{"blockdevs[0].partitions[0].partition_size_nominal=2147483647",
                                                         "problems.count=0"};

        // Raw files.
        QTest::newRow("rawfile after rawfiles")
            << withBlockdevs(R"([{"name": "testdisk", "content": {"rawfile": {"filename": "single.img"},
                "rawfiles": [{"filename": "one.img"}, {"filename": "two.img"}]}}])")
            << QStringList{"blockdevs[0].content.rawfiles.count=3",
                           "blockdevs[0].content.rawfiles[0].filename=one.img",
                           "blockdevs[0].content.rawfiles[1].filename=two.img",
                           "blockdevs[0].content.rawfiles[2].filename=single.img"};
        QTest::newRow("raw file members")
            << withRawfile(R"({"filename": "u-boot.imx", "dd_options": "bs=512 seek=2", "nandwrite_options": "-p",
                "size": "12", "offset": -1048576, "product_ids": "0027"})")
            << QStringList{"blockdevs[0].content.rawfiles[0].filename=u-boot.imx",
                           "blockdevs[0].content.rawfiles[0].dd_options=bs=512 seek=2",
                           "blockdevs[0].content.rawfiles[0].nandwrite_options=-p",
                           "blockdevs[0].content.rawfiles[0].size=12",
                           "blockdevs[0].content.rawfiles[0].offset=-1048576",
                           "blockdevs[0].content.rawfiles[0].product_ids=[0027]", "problems.count=0"};
        QTest::newRow("raw file defaults")
            << withRawfile(R"({"filename": "a.img"})")
            << QStringList{"blockdevs[0].content.rawfiles[0].offset=0", "blockdevs[0].content.rawfiles[0].size=0",
                           "blockdevs[0].content.rawfiles[0].product_ids=[]",
                           "blockdevs[0].content.rawfiles[0].dd_options="};
        QTest::newRow("product id list") << withRawfile(R"({"filename": "a.img", "product_ids": ["0027", "0028"]})")
                                         << QStringList{"blockdevs[0].content.rawfiles[0].product_ids=[0027,0028]"};
        const struct {
            const char *row;
            const char *offset;
            const char *value;
        } offsets[] = {
            {"offset 3 GiB not wrapped", "3221225472", "3221225472"},
            {"offset -3 GiB not wrapped", "-3221225472", "-3221225472"},
            {"offset largest signed 64-bit", "9223372036854775807", "9223372036854775807"},
            {"offset smallest signed 64-bit", "-9223372036854775808", "-9223372036854775808"},
            {"offset integral fraction notation", "4096.0", "4096"},
            {"offset exponent notation", "5e9", "5000000000"},
            {"offset text", "\"4294967296\"", "4294967296"},
            {"offset not a number text", "\"abc\"", "0"},
        };
        for (const auto &o : offsets) {
            QTest::newRow(o.row) << withRawfile((QByteArray(R"({"filename": "a.img", "offset": )") + o.offset + "}").constData())
                                 << QStringList{QStringLiteral("blockdevs[0].content.rawfiles[0].offset=")
                                                    + QLatin1String(o.value),
                                                "problems.count=0"};
        }
        const struct {
            const char *row;
            const char *offset;
            const char *problem;
        } badOffsets[] = {
            {"offset fraction", "1.5", "problems[0]=Raw file 'a.img': offset is not a whole number of bytes"},
            {"offset fraction text", "\"512.5\"", "problems[0]=Raw file 'a.img': offset is not a whole number of bytes"},
            {"offset 2^63", "9223372036854775808",
             "problems[0]=Raw file 'a.img': offset is outside the signed 64-bit range"},
            {"offset 2^64-1", "18446744073709551615",
             "problems[0]=Raw file 'a.img': offset is outside the signed 64-bit range"},
            {"offset 1e19", "1e19", "problems[0]=Raw file 'a.img': offset is outside the signed 64-bit range"},
            {"offset -1e19", "-1e19", "problems[0]=Raw file 'a.img': offset is outside the signed 64-bit range"},
        };
        for (const auto &o : badOffsets) {
            QTest::newRow(o.row) << withRawfile((QByteArray(R"({"filename": "a.img", "offset": )") + o.offset + "}").constData())
                                 << QStringList{"blockdevs[0].content.rawfiles[0].offset=0", "problems.count=1",
                                                QLatin1String(o.problem)};
        }
        QTest::newRow("problem in the single rawfile")
            << withBlockdevs(R"([{"name": "testdisk", "content": {"rawfile": {"filename": "b.img", "offset": 0.5}}}])")
            << QStringList{"problems[0]=Raw file 'b.img': offset is not a whole number of bytes"};
        QTest::newRow("problem in content size")
            << withBlockdevs(R"([{"name": "testdisk", "content": {"uncompressed_size": 1e10}}])")
            << QStringList{"blockdevs[0].content.uncompressed_size=0",
                           "problems[0]=Block device 'testdisk', content: uncompressed_size 10000000000 does not fit "
                           "a 32-bit integer"};

        // MTD devices.
        QTest::newRow("mtd device with UBI volumes")
            << withMtddevs(R"([{"name": "rootfs", "erase": true, "ubivolumes": [
                {"name": "root", "type": "static", "content": {"filesystem_type": "ubifs"}},
                {"name": "data", "size_kib": 1024}]}])")
            << QStringList{"mtddevs[0].name=rootfs", "mtddevs[0].erase=true", "mtddevs[0].content=null",
                           "mtddevs[0].winceimage=null", "mtddevs[0].ubivolumes.count=2",
                           "mtddevs[0].ubivolumes[0].name=root", "mtddevs[0].ubivolumes[0].type=static",
                           "mtddevs[0].ubivolumes[0].size_kib=0",
                           "mtddevs[0].ubivolumes[0].content.filesystem_type=ubifs",
                           "mtddevs[0].ubivolumes[1].size_kib=1024", "mtddevs[0].ubivolumes[1].type=",
                           "mtddevs[0].ubivolumes[1].content=null"};
        QTest::newRow("mtd name is not resolved") << withMtddevs(R"([{"name": "emmc", "content": {}}])")
                                                  << QStringList{"mtddevs[0].name=emmc", "mtddevs[0].erase=false"};
        QTest::newRow("mtd raw content")
            << withMtddevs(R"([{"name": "u-boot", "content": {"rawfiles": [{"filename": "u.imx", "offset": 1024}]}}])")
            << QStringList{"mtddevs[0].content.filesystem_type=raw", "mtddevs[0].content.rawfiles[0].filename=u.imx",
                           "mtddevs[0].content.rawfiles[0].offset=1024"};
        QTest::newRow("wince defaults") << withMtddevs(R"([{"name": "os", "winceimage": {"image_filename": "nk.nb0"}}])")
                                        << QStringList{"mtddevs[0].winceimage.image_filename=nk.nb0",
                                                       "mtddevs[0].winceimage.nonfs_size=64",
                                                       "mtddevs[0].winceimage.size=0"};
        QTest::newRow("wince values")
            << withMtddevs(R"([{"name": "os", "winceimage": {"image_filename": "nk.nb0", "nonfs_size": 32, "size": "20"}}])")
            << QStringList{"mtddevs[0].winceimage.nonfs_size=32", "mtddevs[0].winceimage.size=20"};
        QTest::newRow("null nonfs size is 0") << withMtddevs(R"([{"name": "os", "winceimage": {"nonfs_size": null}}])")
                                              << QStringList{"mtddevs[0].winceimage.nonfs_size=0"};
        QTest::newRow("null winceimage still is one")
            << withMtddevs(R"([{"name": "os", "winceimage": null}])")
            << QStringList{"mtddevs[0].winceimage.image_filename=", "mtddevs[0].winceimage.nonfs_size=64"};
        QTest::newRow("null size_kib is 0")
            << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v", "size_kib": null}]}])")
            << QStringList{"mtddevs[0].ubivolumes[0].size_kib=0"};
        QTest::newRow("problem in a UBI volume")
            << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v", "size_kib": 4294967296}]}])")
            << QStringList{"mtddevs[0].ubivolumes[0].size_kib=0",
                           "problems[0]=MTD device 'r', UBI volume 'v': size_kib 4294967296 does not fit a 32-bit integer"};
    }

    void members()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, expected);
        const QStringList dump = dumpOf(json);
        for (const QString &line : expected)
            QVERIFY2(dump.contains(line), qPrintable(QStringLiteral("missing: %1\nin:\n%2").arg(line, dump.join('\n'))));
    }

    void missingFileGivesEmptyTree()
    {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error opening file: \".*/absent.json\"$")));
        const ImageInfo image(m_dir.path(), QStringLiteral("absent.json"), QString(), SOURCE_USB);
        QVERIFY(image.name.isEmpty());
        QVERIFY(image.blockdevs.isEmpty());
        QVERIFY(image.mtddevs.isEmpty());
        QVERIFY(image.problems.isEmpty());
        QCOMPARE(image.folder, m_dir.path());
        QCOMPARE(image.source, SOURCE_USB);
    }

    void brokenFileGivesEmptyTree()
    {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error parsing json file: ")));
        const QStringList dump = dumpOf(R"({"name": "x", "blockdevs": [{"name": "testdisk"})");
        QVERIFY(dump.contains(QStringLiteral("name=")));
        QVERIFY(dump.contains(QStringLiteral("blockdevs.count=0")));
    }

    void childrenAreOwnedByTheirHolders()
    {
        QFile file(m_dir.filePath(QStringLiteral("image.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(R"({"blockdevs": [{"name": "testdisk", "partitions": [{"content": {"rawfiles": [{"filename": "a"}]}}]}],
                       "mtddevs": [{"name": "m", "content": {}, "winceimage": {}, "ubivolumes": [{"name": "v", "content": {}}]}]})");
        file.close();

        QObject owner;
        auto *image = new ImageInfo(m_dir.path(), QStringLiteral("image.json"), QString(), SOURCE_USB, &owner);
        QCOMPARE(image->parent(), &owner);
        BlockDevInfo *blockdev = image->blockdevs.value(0);
        QVERIFY(blockdev);
        QCOMPARE(blockdev->parent(), image);
        BlockDevPartitionInfo *partition = blockdev->partitions.value(0);
        QVERIFY(partition && partition->content);
        QCOMPARE(partition->parent(), blockdev);
        QCOMPARE(partition->content->parent(), partition);
        QCOMPARE(partition->content->rawfiles.value(0)->parent(), partition->content);
        MtdDevInfo *mtddev = image->mtddevs.value(0);
        QVERIFY(mtddev && mtddev->content && mtddev->winceimage);
        QCOMPARE(mtddev->parent(), image);
        QCOMPARE(mtddev->content->parent(), mtddev);
        QCOMPARE(mtddev->winceimage->parent(), mtddev);
        QCOMPARE(mtddev->ubivolumes.value(0)->parent(), mtddev);
        QCOMPARE(mtddev->ubivolumes.value(0)->content->parent(), mtddev->ubivolumes.value(0));

        QPointer<QObject> rawfile = partition->content->rawfiles.value(0);
        QPointer<QObject> volumeContent = mtddev->ubivolumes.value(0)->content;
        delete image;
        QVERIFY(rawfile.isNull());
        QVERIFY(volumeContent.isNull());
    }
};

QTEST_GUILESS_MAIN(TestImageInfo)
#include "tst_imageinfo.moc"
