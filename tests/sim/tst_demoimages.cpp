// The simulator's demo images, made by sim/make-demo-images as the
// simulator makes them: every description passes the carried schema, fits
// the simulated module and names files that are there, the feeds name the
// descriptions, and each image installs with the real writer onto an eMMC
// like the simulated one, with the result on the flash checked.

#include "blockdevtest.h"
#include "httptestserver.h"
#include "imageinfo.h"
#include "json.h"
#include "resources.h"
#include "schemavalidator.h"
#include "simidentity.h"

#include <QCryptographicHash>

using namespace bdtest;
namespace sim = zarn::sim;

namespace {

// Collects the files an image description refers to, as written there and so relative to the
// image's folder: first the top-level keys, then the contents of each block device and its
// partitions. Duplicates are kept. A key this function doesn't know goes unnoticed, so a new way
// to name a file in a description has to be added here too.
QStringList namedFiles(const QVariantMap &d)
{
    QStringList files;
    for (const char *key : {"icon", "license", "releasenotes", "marketing", "u_boot_env", "prepare_script",
                            "wrapup_script", "error_script"})
        if (d.contains(QLatin1String(key)))
            files << d.value(QLatin1String(key)).toString();
    // Shared by a device's own content and a partition's content, which have the same form. Absent
    // lists turn into empty ones and add nothing; only a plain filename needs the test, or an
    // empty string would be listed as a file.
    auto content = [&files](const QVariantMap &c) {
        if (c.contains(QStringLiteral("filename")))
            files << c.value(QStringLiteral("filename")).toString();
        // An entry may carry a target after a colon: "Image:/boot" gives "Image", and an entry
        // without a colon is taken whole.
        for (const QString &entry : c.value(QStringLiteral("filelist")).toStringList())
            files << entry.section(QLatin1Char(':'), 0, 0);
        for (const QVariant &raw : c.value(QStringLiteral("rawfiles")).toList())
            files << raw.toMap().value(QStringLiteral("filename")).toString();
    };
    for (const QVariant &dev : d.value(QStringLiteral("blockdevs")).toList()) {
        const QVariantMap m = dev.toMap();
        // A device can have content written straight to it, without partitions; if it has none,
        // the empty map adds nothing.
        content(m.value(QStringLiteral("content")).toMap());
        for (const QVariant &p : m.value(QStringLiteral("partitions")).toList())
            content(p.toMap().value(QStringLiteral("content")).toMap());
    }
    return files;
}

// Unpacks to standard output, so the .gz file in the image folder stays as it is for other tests.
// The whole result is held in memory.
QByteArray gunzip(const QString &path)
{
    return run(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
}

} // namespace

// The images are made once, in initTestCase(), and the folders and product list it fills in are
// only read afterwards. The flash is different: Qt Test calls init() and cleanup() around every
// data row, so no installation sees what an earlier one wrote.
class TestDemoImages : public QObject
{
    Q_OBJECT

    QString m_server;      // the image server's folder
    // Copied because the loop device and the mount are local to initTestCase() and gone by the
    // time the tests run.
    QString m_usbFolder;   // the USB stick's file system, copied out
    // Four digits with leading zeros, so id 55 becomes "0055", the form compared with
    // supported_product_ids.
    QStringList m_products;

    // The simulated module's eMMC, rebuilt for each installation.
    std::unique_ptr<LoopDevice> m_user, m_boot0, m_boot1;
    // Owned here and lent to the writer as plain pointers, so both objects have to outlive it.
    std::unique_ptr<ConfigBlock> m_block;
    std::unique_ptr<ModuleInformation> m_module;
    // The last 512 bytes of boot area 0, taken before the installation and compared after it.
    QByteArray m_blockBytes;

    // Only the USB image lives outside the server's folder. The name may itself be a path, as
    // "lab/demo-linux-lab" is.
    QString folderOf(const QString &which) const
    {
        return which == QLatin1String("demo-lite") ? m_usbFolder + QStringLiteral("/demo-lite")
                                                   : m_server + QLatin1Char('/') + which;
    }

private slots:
    // If a check fails here, Qt Test runs none of the test functions, so they can rely on the
    // folders being filled.
    void initTestCase()
    {
        zarn::initResources();
        Sandbox &sb = Sandbox::instance();
        // The products of the SoC, as the simulator asks the installer's
        // detection for them.
        sb.writeFile(QStringLiteral("/sys/bus/soc/devices/soc0/soc_id"), QByteArray(sim::kSocId) + '\n');
        const std::unique_ptr<ModuleInformation> detected(ModuleInformation::detectModule());
        QVERIFY(detected);
        for (quint16 id : detected->productIds())
            m_products << QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'));

        const QString dir = sb.makeTempDir(QStringLiteral("demo"));
        m_server = dir + QStringLiteral("/server");
        const QString disk = dir + QStringLiteral("/usb.img");
        // Starts as a failure, so that a script which never ran isn't taken for a success.
        int code = -1;
        const QByteArray out = run(QStringLiteral("/bin/bash"),
                                   {QStringLiteral(ZARN_SIM_DIR "/make-demo-images"), QStringLiteral("--server"), m_server,
                                    QStringLiteral("--usb-disk"), disk, QStringLiteral("--products"),
                                    m_products.join(QLatin1Char(',')), QStringLiteral("--failing-image")},
                                   &code);
        QVERIFY2(code == 0, out.constData());

        // The stick as the media poller sees it: a dos table with one ext4
        // partition, whose files are copied out for the checks.
        LoopDevice stick(disk, true);
        // The alias comes first and the refresh second, because the checks below use the names
        // /dev/sdz and /dev/sdz1.
        stick.addAlias(QStringLiteral("sdz"));
        sb.refreshPartitions();
        QCOMPARE(partitionTable(QStringLiteral("/dev/sdz")).keys(), QList<int>{1});
        const QMap<QString, QString> fs = probe(QStringLiteral("/dev/sdz1"));
        QCOMPARE(fs.value(QStringLiteral("TYPE")), QStringLiteral("ext4"));
        QCOMPARE(fs.value(QStringLiteral("LABEL")), QStringLiteral("ZARNSIMUSB"));
        // Declared after the loop device, and so destroyed before it: the file system is let go
        // before the disk beneath it.
        Mounted mounted(QStringLiteral("/dev/sdz1"));
        QVERIFY2(mounted.ok(), mounted.output().constData());
        m_usbFolder = dir + QStringLiteral("/usb");
        // The target must not exist yet, or cp would put the copy in a subfolder of it. The "ok"
        // is printed only if cp succeeded, which makes the output stand for the exit status.
        QCOMPARE(sh(QStringLiteral("cp -a '%1' '%2' && echo ok").arg(mounted.path(), m_usbFolder)), QByteArray("ok\n"));
    }

    void descriptionIsValid_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("filesComplete");
        QTest::newRow("Demo Linux") << "demo-linux" << true;
        QTest::newRow("Demo Raw Disk") << "demo-raw" << true;
        QTest::newRow("lab build") << "lab/demo-linux-lab" << true;
        QTest::newRow("USB stick") << "demo-lite" << true;
        // Its root file system is missing on purpose.
        QTest::newRow("broken download") << "demo-broken" << false;
    }

    void descriptionIsValid()
    {
        QFETCH(QString, which);
        QFETCH(bool, filesComplete);
        const QString folder = folderOf(which);
        QFile schema(QStringLiteral(":/zarn.schema"));
        QVERIFY(schema.open(QIODevice::ReadOnly));
        const QByteArray description = readAll(folder + QStringLiteral("/image.json"));
        QString errors;
        QVERIFY2(validateJsonAgainstSchema(schema.readAll(), description, errors), qPrintable(errors));

        const QVariantMap d = parseJson(description).toMap();
        QVERIFY(ConfigBlock::isProductSupported(QLatin1String(sim::kFullProductNumber),
                                                d.value(QStringLiteral("supported_product_ids")).toStringList()));
        // Stricter than the check before it: the description has to list exactly the detected
        // products, in the same order.
        QCOMPARE(d.value(QStringLiteral("supported_product_ids")).toStringList(), m_products);
        // Read as a USB image with no base URL even if it belongs to the server, since the test
        // opens its folder directly.
        const ImageInfo info(folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        QCOMPARE(info.problems, QStringList());

        QStringList missing;
        for (const QString &file : namedFiles(d))
            if (!QFileInfo(folder + QLatin1Char('/') + file).isFile())
                missing << file;
        // The broken image may lack its root file system and nothing else; a second missing file
        // fails the test, and so would a root file system that is there after all.
        QCOMPARE(missing, filesComplete ? QStringList() : QStringList{QStringLiteral("rootfs.tar.gz")});

        if (d.contains(QStringLiteral("marketing"))) {
            const QStringList slides = QString::fromUtf8(run(QStringLiteral("tar"), {QStringLiteral("-tf"),
                                                                                     folder + QStringLiteral("/marketing.tar")}))
                                           .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // The pattern is anchored, so "slides_vga/1.png" counts, but the folder entry
            // "slides_vga/" and "./slides_vga/1.png" don't.
            QVERIFY2(slides.filter(QRegularExpression(QStringLiteral("^slides_vga/.+\\.png$"))).size() >= 3,
                     qPrintable(slides.join(QLatin1Char(' '))));
        }
    }

    void feedsNameTheImages_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("maker") << "image_list.json" << QStringList{"Demo Linux"};
        QTest::newRow("3rd party") << "image_list_3rdparty.json" << QStringList{"Demo Raw Disk", "Demo Broken Download"};
        QTest::newRow("CI") << "image_list_ci.json" << QStringList{"Demo Linux", "Demo Raw Disk"};
        QTest::newRow("lab") << "lab/image_list.json" << QStringList{"Demo Linux (lab build)"};
    }

    void feedsNameTheImages()
    {
        QFETCH(QString, list);
        QFETCH(QStringList, names);
        const QString path = m_server + QLatin1Char('/') + list;
        const QVariantMap feed = loadJsonFile(path).toMap();
        QCOMPARE(feed.value(QStringLiteral("config_format")).toInt(), 1);
        QStringList found;
        // Entries are relative to the feed's own folder, so those of lab/image_list.json are
        // looked up below lab. A description without a name adds an empty string and fails the
        // comparison instead of being passed over.
        for (const QString &entry : feed.value(QStringLiteral("images")).toStringList())
            found << loadJsonFile(QFileInfo(path).path() + QLatin1Char('/') + entry).toMap().value(QStringLiteral("name")).toString();
        QCOMPARE(found, names);
    }

    // The order matters: devices, then the eMMC made of them, then the configuration block, and
    // last the copy of it that installs() compares with.
    void init()
    {
        // The simulated module's flash: boot areas of its size with the
        // configuration block at the end of the first, a smaller user area.
        Sandbox &sb = Sandbox::instance();
        const QString dir = sb.makeTempDir(QStringLiteral("emmc"));
        m_user = std::make_unique<LoopDevice>(makeImageFile(dir + QStringLiteral("/user.img"), 1LL << 30));
        m_boot0 = std::make_unique<LoopDevice>(makeImageFile(dir + QStringLiteral("/boot0.img"), sim::kEmmcBootBytes));
        m_boot1 = std::make_unique<LoopDevice>(makeImageFile(dir + QStringLiteral("/boot1.img"), sim::kEmmcBootBytes));
        makeEmmc(*m_user, *m_boot0, *m_boot1);
        sb.refreshPartitions();
        m_module = std::make_unique<ModuleInformation>(QLatin1String(sim::kSocId), QList<quint16>{quint16(sim::kProductId)},
                                                       STORAGE_EMMC, true, true);
        m_block.reset(ConfigBlock::createUserConfigBlock(sim::kProductId, QLatin1String(sim::kVersion),
                                                         QLatin1String(sim::kSerial)));
        QVERIFY(m_module->writeConfigBlock(m_block.get()));
        m_blockBytes = readDevice(m_boot0->path(), sim::kEmmcBootBytes).right(512);
        // Shows that the copy holds a written block. Without this, two blank areas would compare
        // as equal after the installation and prove nothing.
        QVERIFY(m_blockBytes.startsWith(QByteArray::fromHex("004001cf")));
        // Has to be in place before the installation; installs() later reads the environment back
        // through the same file.
        sb.writeFile(QStringLiteral("/etc/fw_env.config"), sim::kFwEnvConfig);
        // The real tool talks to eMMC hardware, which a loop device is not, so a fixed answer
        // takes its place.
        ToolStub mmc = sb.stubTool(QStringLiteral("/usr/bin/mmc"));
        mmc.setOutput("Boot configuration bytes [PARTITION_CONFIG: 0x48]\n Boot Partition 1 enabled\n");
    }

    // Runs after a failed test too, when a file system can still be mounted. That goes first, as
    // it would keep its device busy; then the objects that use the flash, the loop devices, and
    // the sandbox at the end.
    void cleanup()
    {
        if (isMounted(QStringLiteral("/run/media/tmp")))
            run(QStringLiteral("/usr/bin/umount"), {QStringLiteral("/run/media/tmp")});
        m_module.reset();
        m_block.reset();
        m_user.reset();
        m_boot0.reset();
        m_boot1.reset();
        Sandbox::instance().reset();
    }

    void installs_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("fromServer");
        QTest::newRow("Demo Linux") << "demo-linux" << true;
        QTest::newRow("Demo Raw Disk") << "demo-raw" << true;
        QTest::newRow("USB stick") << "demo-lite" << false;
    }

    void installs()
    {
        QFETCH(QString, which);
        QFETCH(bool, fromServer);
        const QString folder = folderOf(which);
        // Declared outside the condition so that the server keeps answering until the test is
        // over. For the USB image it stays null and the base URL empty.
        std::unique_ptr<HttpTestServer> server;
        QString baseUrl;
        if (fromServer) {
            server = std::make_unique<HttpTestServer>(m_server);
            QVERIFY(server->isRunning());
            baseUrl = server->url(which + QLatin1Char('/'));
        }
        // Outlives the writer, which is destroyed at the end of the block below, before the flash
        // is read back.
        SignalLog events;
        {
            MultiImageWriteThread writer(m_block.get(), m_module.get());
            writer.setImage(folder, QStringLiteral("image.json"), baseUrl, fromServer ? SOURCE_INTERNET : SOURCE_USB);
            QVERIFY(runWriter(&writer, &events, 180000));
        }
        // Compared as texts and ahead of the completion count, so that a failed installation shows
        // its messages.
        QCOMPARE(events.texts(QStringLiteral("error")), QStringList());
        QCOMPARE(events.of(QStringLiteral("completed")).size(), 1);

        // The configuration block stays where it was, whatever the image.
        QCOMPARE(readDevice(m_boot0->path(), sim::kEmmcBootBytes).right(512), m_blockBytes);

        if (which == QLatin1String("demo-raw")) {
            const QByteArray disk = gunzip(folder + QStringLiteral("/disk.img.gz"));
            // 24 MiB, or 25165824 bytes. Checking the size first matters: if unpacking gave
            // nothing, the next line would compare zero bytes with zero bytes and pass.
            QCOMPARE(disk.size(), 24 << 20);
            // Only as much of the 1 GiB device is read as the image covers; what lies behind it is
            // not looked at.
            QCOMPARE(firstDifference(readDevice(QStringLiteral("/dev/mmcblk0"), disk.size()), disk), qint64(-1));
            return;
        }
        const QMap<int, QString> table = partitionTable(QStringLiteral("/dev/mmcblk0"));
        if (which == QLatin1String("demo-lite")) {
            QCOMPARE(table.keys(), QList<int>{1});
            QCOMPARE(probe(QStringLiteral("/dev/mmcblk0p1")).value(QStringLiteral("LABEL")), QStringLiteral("LITEROOT"));
            Mounted root(QStringLiteral("/dev/mmcblk0p1"));
            QVERIFY2(root.ok(), root.output().constData());
            QCOMPARE(readAll(root.path(QStringLiteral("home/demo/welcome.txt"))), QByteArray("Installed from the USB stick.\n"));
            return;
        }

        // Demo Linux: a bootable FAT partition written raw, an ext4 root.
        QCOMPARE(table.keys(), QList<int>({1, 2}));
        QVERIFY2(table.value(1).contains(QLatin1String("type=c")) && table.value(1).contains(QLatin1String("bootable")),
                 qPrintable(table.value(1)));
        const QMap<QString, QString> boot = probe(QStringLiteral("/dev/mmcblk0p1"));
        QCOMPARE(boot.value(QStringLiteral("TYPE")), QStringLiteral("vfat"));
        QCOMPARE(boot.value(QStringLiteral("LABEL")), QStringLiteral("DEMOBOOT"));
        // mtools lists the partition without mounting it. The variable turns off its strict checks
        // of the FAT geometry, and -b prints bare paths, which are then searched for each name.
        const QByteArray dir = sh(QStringLiteral("MTOOLS_SKIP_CHECK=1 mdir -b -i /dev/mmcblk0p1 ::"));
        for (const char *file : {"Image", "demo-module.dtb", "boot.cmd", "README.txt"})
            QVERIFY2(dir.contains(file), dir.constData());
        const QMap<QString, QString> root = probe(QStringLiteral("/dev/mmcblk0p2"));
        QCOMPARE(root.value(QStringLiteral("TYPE")), QStringLiteral("ext4"));
        QCOMPARE(root.value(QStringLiteral("LABEL")), QStringLiteral("DEMOROOT"));
        {
            Mounted fs(QStringLiteral("/dev/mmcblk0p2"));
            QVERIFY2(fs.ok(), fs.output().constData());
            QVERIFY(readAll(fs.path(QStringLiteral("etc/os-release"))).contains("NAME=\"Demo Linux\""));
            // This file lies loose in the image folder, so the comparison shows that its content
            // arrived unchanged.
            QCOMPARE(readAll(fs.path(QStringLiteral("etc/issue"))), readAll(folder + QStringLiteral("/issue")));
            QVERIFY(QFileInfo(fs.path(QStringLiteral("bin/hello"))).isExecutable());
        }
        // The boot loader at 33 KiB of boot area 0, its environment further on.
        const QByteArray loader = readAll(folder + QStringLiteral("/imx-boot-demo.bin"));
        // 33 * 1024 = 33792. The read starts at 0 and the first 33792 bytes are dropped: a loader
        // of 1000 bytes means reading 34792 and comparing the last 1000.
        QCOMPARE(firstDifference(readDevice(m_boot0->path(), 33792 + loader.size()).mid(33792), loader), qint64(-1));
        const QByteArray env = run(QStringLiteral("fw_printenv"), {QStringLiteral("--config"), QStringLiteral("/etc/fw_env.config")});
        // The line ends are part of the search, so that a longer value such as "1.2.01" doesn't
        // match.
        QVERIFY2(env.contains("demo_version=1.2.0\n") && env.contains("bootcmd=run demo_boot\n"), env.constData());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestDemoImages)
#include "tst_demoimages.moc"
