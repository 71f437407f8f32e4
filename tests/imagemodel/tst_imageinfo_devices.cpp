// Block device names in a description are udev links such as "emmc"; the
// tree holds the kernel name behind them. Runs in the sandbox, whose /dev is
// the test's own.

#include "blockdevinfo.h"
#include "imageinfo.h"
#include "mtddevinfo.h"
#include "testmain.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/sysmacros.h>

using namespace zarn::test;

class TestImageInfoDevices : public QObject
{
    Q_OBJECT

private slots:
    void init() { Sandbox::instance().reset(); }

    void blockDeviceLinksAreResolved()
    {
        Sandbox &sb = Sandbox::instance();
        sb.makeNode(QStringLiteral("/dev/mmcblk0"), makedev(179, 0));
        sb.makeNode(QStringLiteral("/dev/mmcblk0boot0"), makedev(179, 8));
        sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc"));
        sb.makeSymlink(QStringLiteral("/dev/mmcblk0boot0"), QStringLiteral("/dev/emmc-boot0"));

        const QString dir = sb.makeTempDir();
        QFile file(dir + QStringLiteral("/image.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"blockdevs": [{"name": "emmc", "content": {}}, {"name": "emmc-boot0", "content": {}},
                                     {"name": "mmcblk0", "content": {}}, {"name": "emmc-boot1", "content": {}}],
                       "mtddevs": [{"name": "emmc", "content": {}}]})");
        file.close();

        const ImageInfo image(dir, QStringLiteral("image.json"), QString(), SOURCE_USB);
        QCOMPARE(image.blockdevs.size(), 4);
        QCOMPARE(image.blockdevs.at(0)->name, QStringLiteral("mmcblk0"));     // relative link
        QCOMPARE(image.blockdevs.at(1)->name, QStringLiteral("mmcblk0boot0")); // absolute link
        QCOMPARE(image.blockdevs.at(2)->name, QStringLiteral("mmcblk0"));     // a node, no link
        QCOMPARE(image.blockdevs.at(3)->name, QStringLiteral("emmc-boot1"));  // nothing there
        // MTD partitions are named as /proc/mtd shows them, never resolved.
        QCOMPARE(image.mtddevs.at(0)->name, QStringLiteral("emmc"));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestImageInfoDevices)
#include "tst_imageinfo_devices.moc"
