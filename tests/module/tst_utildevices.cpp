// The utilities that read the platform: device links, /proc/mtd, sysfs
// switches and GPIOs, each against fixtures in the sandbox.
#include "testmain.h"
#include "util.h"

#include <QFile>

#include <sys/sysmacros.h>

using namespace zarn::test;

namespace {

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestUtilDevices : public QObject
{
    Q_OBJECT
private slots:
    void init() { Sandbox::instance().reset(); }

    void resolveDeviceLink_data()
    {
        QTest::addColumn<QString>("linkTarget"); // empty: no link
        QTest::addColumn<bool>("node");
        QTest::addColumn<QString>("resolved");

        QTest::newRow("relative link") << "mmcblk0" << false << "mmcblk0";
        QTest::newRow("absolute link") << "/dev/mmcblk1" << false << "mmcblk1";
        QTest::newRow("link leaving and re-entering /dev") << "../dev/mmcblk2" << false << "mmcblk2";
        QTest::newRow("one level only") << "emmc-real" << false << "emmc-real";
        QTest::newRow("device node, not a link") << "" << true << "emmc";
        QTest::newRow("nothing there") << "" << false << "emmc";
    }
    void resolveDeviceLink()
    {
        QFETCH(QString, linkTarget);
        QFETCH(bool, node);
        QFETCH(QString, resolved);

        Sandbox &sb = Sandbox::instance();
        sb.makeNode(QStringLiteral("/dev/mmcblk0"), makedev(179, 0));
        sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc-real"));
        if (!linkTarget.isEmpty())
            sb.makeSymlink(linkTarget, QStringLiteral("/dev/emmc"));
        if (node)
            sb.makeNode(QStringLiteral("/dev/emmc"), makedev(179, 0));
        QCOMPARE(::resolveDeviceLink(QStringLiteral("emmc")), resolved);
    }

    void mtdTranslator_data()
    {
        QTest::addColumn<QString>("partition");
        QTest::addColumn<QString>("device");

        QTest::newRow("plain name") << "u-boot env" << "mtd1";
        QTest::newRow("name with blanks") << "rootfs data" << "mtd2";
        QTest::newRow("later line with the same name wins") << "u-boot" << "mtd3";
        QTest::newRow("part of a name") << "rootfs" << "";
        QTest::newRow("header word") << "name" << "";
        QTest::newRow("header word size") << "size" << "";
        QTest::newRow("unlisted") << "kernel" << "";
    }
    void mtdTranslator()
    {
        QFETCH(QString, partition);
        QFETCH(QString, device);

        Sandbox::instance().writeFile(QStringLiteral("/proc/mtd"), "dev:    size   erasesize  name\n"
                                                                   "mtd0: 00100000 00020000 \"u-boot\"\n"
                                                                   "mtd1: 00080000 00020000 \"u-boot env\"\n"
                                                                   "mtd2: 08000000 00020000 \"rootfs data\"\n"
                                                                   "mtd3: 00020000 00020000 \"u-boot\"\n");
        const MtdNameDeviceTranslator translator;
        QCOMPARE(translator.translate(partition), device);
    }

    void mtdTranslatorWithoutProcMtd()
    {
        Sandbox::instance().removePath(QStringLiteral("/proc/mtd"));
        QTest::ignoreMessage(QtDebugMsg, "Failed to read MTD device list!");
        const MtdNameDeviceTranslator translator;
        QCOMPARE(translator.translate(QStringLiteral("u-boot")), QString());
    }

    void clearForceReadOnly()
    {
        Sandbox &sb = Sandbox::instance();
        sb.writeFile(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), "1\n");
        ::clearForceReadOnly(QStringLiteral("mmcblk0boot0"));
        QCOMPARE(contentOf(QStringLiteral("/sys/block/mmcblk0boot0/force_ro")), QByteArray("0"));
        // A device without the switch is no error, and nothing is created.
        ::clearForceReadOnly(QStringLiteral("loop0"));
        QVERIFY(!QFile::exists(QStringLiteral("/sys/block/loop0/force_ro")));
    }

    void gpioInput_data()
    {
        QTest::addColumn<QByteArray>("value"); // null: no value file
        QTest::addColumn<int>("expected");

        QTest::newRow("high") << QByteArray("1\n") << 1;
        QTest::newRow("low") << QByteArray("0\n") << 0;
        QTest::newRow("no value file") << QByteArray() << -1;
        QTest::newRow("not a number") << QByteArray("high\n") << -1;
        QTest::newRow("empty") << QByteArray("") << -1;
    }
    void gpioInput()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);

        Sandbox &sb = Sandbox::instance();
        sb.writeFile(QStringLiteral("/sys/class/gpio/export"), "");
        sb.writeFile(QStringLiteral("/sys/class/gpio/unexport"), "");
        sb.makeDir(QStringLiteral("/sys/class/gpio/gpio7"));
        if (!value.isNull())
            sb.writeFile(QStringLiteral("/sys/class/gpio/gpio7/value"), value);
        {
            const GpioInput gpio(7);
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/export")), QByteArray("7\n"));
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/gpio7/direction")), QByteArray("in\n"));
            QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("gpio 7 value %1").arg(expected)));
            QCOMPARE(gpio.value(), expected);
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/unexport")), QByteArray(""));
        }
        QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/unexport")), QByteArray("7\n"));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestUtilDevices)
#include "tst_utildevices.moc"
