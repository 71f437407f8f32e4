// Module detection from the kernel's SoC description, the facts that follow
// from the flash kind, and the small module-level reads.
#include "moduleinformation.h"
#include "testmain.h"

#include <sys/sysmacros.h>

#include <memory>

using namespace zarn::test;

namespace {

// Builds small sets of system files in a sandbox, lets the module code read them, and compares
// what it concludes. Detection rows write up to four description files and check the resulting
// object; the other tests construct a module directly with a chosen storage class, so they do not
// depend on detection. The sandbox is shared by the whole process and emptied before each row, so
// a row has to create everything it relies on. Links and nodes are set up before the module is
// constructed, because the device names derived from them are kept.
const QString socId = QStringLiteral("/sys/bus/soc/devices/soc0/soc_id");
const QString machine = QStringLiteral("/sys/bus/soc/devices/soc0/machine");
const QString revision = QStringLiteral("/sys/bus/soc/devices/soc0/revision");
const QString compatible = QStringLiteral("/proc/device-tree/compatible");

// A null QByteArray leaves the file out.
void fixture(const QString &path, const QByteArray &content)
{
    if (content.isNull())
        Sandbox::instance().removePath(path);
    else
        Sandbox::instance().writeFile(path, content);
}

// Texts with embedded NUL bytes, as device-tree and sysfs strings carry them.
template<std::size_t N>
QByteArray nul(const char (&text)[N])
{
    return QByteArray(text, int(N) - 1);
}

} // namespace

class TestModuleInformation : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before each data row, not just once per test function, so files of one row
    // cannot leak into the next.
    void init() { Sandbox::instance().reset(); }

    // Four input texts come first, then the expected results. When "found" is false the columns
    // after it are fillers, since detect() returns before it fetches them.
    void detect_data()
    {
        QTest::addColumn<QByteArray>("socIdText");
        QTest::addColumn<QByteArray>("compatibleText");
        QTest::addColumn<QByteArray>("machineText");
        QTest::addColumn<QByteArray>("revisionText");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("socType");
        QTest::addColumn<QList<quint16>>("productIds");
        QTest::addColumn<int>("storageClass");
        QTest::addColumn<bool>("rebootWorks");
        QTest::addColumn<bool>("supported");

        // A null array, which fixture() turns into a missing file.
        const QByteArray none;
        const QByteArray tegra = nul("vendor,board\0nvidia,tegra30\0");
        // Both compatible texts are lists of NUL-terminated strings with the same SoC entry; they
        // differ in the board string alone. That difference moves a T30 from the product ids 23
        // and 30 to 25, 26 and 31.
        const QByteArray strovaBoard = nul("vendor,strova-v1.1\0nvidia,tegra30\0");

        QTest::newRow("T30 with strova in the board string")
            << QByteArray("48\n") << strovaBoard << none << none << true << "T30" << QList<quint16>{25, 26, 31}
            << int(STORAGE_EMMC) << true << true;
        QTest::newRow("T30 without strova")
            << QByteArray("48\n") << tegra << none << none << true << "T30" << QList<quint16>{23, 30}
            << int(STORAGE_EMMC) << true << true;
        // The compatible file is optional for this SoC: without it the result is the same as for a
        // board string that does not contain "strova".
        QTest::newRow("T30 without a compatible file")
            << QByteArray("48\n") << none << none << none << true << "T30" << QList<quint16>{23, 30}
            << int(STORAGE_EMMC) << true << true;
        QTest::newRow("TK1 by SoC id") << QByteArray("64\n") << none << none << none << true << "TK1"
                                       << QList<quint16>{34, 42} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("i.MX6Q") << QByteArray("i.MX6Q\n") << none << none << none << true << "i.MX6Q"
                                << QList<quint16>{27, 28, 29, 35, 82, 83, 84, 85} << int(STORAGE_EMMC) << false
                                << true;
        // This row and the next two cover how the SoC id text is cleaned up: trailing blanks, a
        // closing NUL and further lines do not take part in the comparison. The case of the
        // letters does, as the row after them shows.
        QTest::newRow("i.MX6Q with trailing blanks")
            << QByteArray("i.MX6Q   \n") << none << none << none << true << "i.MX6Q"
            << QList<quint16>{27, 28, 29, 35, 82, 83, 84, 85} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX6Q with a terminating NUL")
            << nul("i.MX6Q\0") << none << none << none << true << "i.MX6Q"
            << QList<quint16>{27, 28, 29, 35, 82, 83, 84, 85} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX6Q: only the first line counts")
            << QByteArray("i.MX6Q\nsomething else\n") << none << none << none << true << "i.MX6Q"
            << QList<quint16>{27, 28, 29, 35, 82, 83, 84, 85} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("lower case is another SoC") << QByteArray("i.mx6q\n") << none << none << none << false
                                                   << QString() << QList<quint16>{} << 0 << false << false;
        QTest::newRow("i.MX6DL") << QByteArray("i.MX6DL\n") << none << none << none << true << "i.MX6DL"
                                 << QList<quint16>{14, 15, 16, 17, 77, 78, 79, 80} << int(STORAGE_EMMC) << false
                                 << true;
        // For this SoC the id does not settle the flash kind. "emmc" in the board string selects
        // eMMC and product id 62; the same string without it, in the next row, selects raw NAND
        // and a different list of ids.
        QTest::newRow("i.MX6ULL eMMC variant")
            << QByteArray("i.MX6ULL\n") << nul("vendor,mirando-imx6ull-emmc\0fsl,imx6ull\0") << none << none
            << true << "i.MX6ULL" << QList<quint16>{62} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX6ULL raw NAND variant")
            << QByteArray("i.MX6ULL\n") << nul("vendor,mirando-imx6ull\0fsl,imx6ull\0") << none << none
            << true << "i.MX6ULL" << QList<quint16>{36, 40, 44, 45} << int(STORAGE_RAW_NAND) << false << true;
        // The board string is spelled with underscores here and with hyphens in the next row. Both
        // have to give the eMMC variant, so a match on one whole spelling would not do.
        QTest::newRow("i.MX7D eMMC variant, underscores")
            << QByteArray("i.MX7D\n") << nul("vendor,mirando_imx7d_emmc\0fsl,imx7d\0") << none << none
            << true << "i.MX7D" << QList<quint16>{39} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("i.MX7D eMMC variant, hyphens")
            << QByteArray("i.MX7D\n") << nul("vendor,mirando-imx7d-emmc\0fsl,imx7d\0") << none << none
            << true << "i.MX7D" << QList<quint16>{39} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("i.MX7D raw NAND variant")
            << QByteArray("i.MX7D\n") << nul("vendor,mirando-imx7d\0fsl,imx7d\0") << none << none << true
            << "i.MX7D" << QList<quint16>{32, 33, 41, 81} << int(STORAGE_RAW_NAND) << true << true;
        // The revision changes nothing but the "supported" flag: the module is still detected,
        // with the same product ids and flash kind as other eMMC boards of this SoC.
        QTest::newRow("i.MX7D sample revision 1.0 (eMMC)")
            << QByteArray("i.MX7D\n") << nul("vendor,mirando-imx7d-emmc\0") << none << QByteArray("1.0")
            << true << "i.MX7D" << QList<quint16>{39} << int(STORAGE_EMMC) << true << false;
        // With no compatible file the i.MX7D counts as raw NAND. The line end after the revision
        // must not hide the match.
        QTest::newRow("i.MX7D sample revision 1.0 with line end (raw NAND)")
            << QByteArray("i.MX7D\n") << none << none << QByteArray("1.0\n") << true << "i.MX7D"
            << QList<quint16>{32, 33, 41, 81} << int(STORAGE_RAW_NAND) << true << false;
        QTest::newRow("i.MX7D revision 1.1") << QByteArray("i.MX7D\n") << none << none << QByteArray("1.1\n")
                                             << true << "i.MX7D" << QList<quint16>{32, 33, 41, 81}
                                             << int(STORAGE_RAW_NAND) << true << true;
        // Unlike the SoC id, the revision is not cut to its first line: "1.0\nrc" is not taken as
        // 1.0, so the module stays supported.
        QTest::newRow("i.MX7D revision 1.0 followed by more text")
            << QByteArray("i.MX7D\n") << none << none << QByteArray("1.0\nrc\n") << true << "i.MX7D"
            << QList<quint16>{32, 33, 41, 81} << int(STORAGE_RAW_NAND) << true << true;
        QTest::newRow("revision 1.0 concerns only the i.MX7D")
            << QByteArray("i.MX6Q\n") << none << none << QByteArray("1.0\n") << true << "i.MX6Q"
            << QList<quint16>{27, 28, 29, 35, 82, 83, 84, 85} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX8QM") << QByteArray("i.MX8QM\n") << none << none << none << true << "i.MX8QM"
                                 << QList<quint16>{37, 47, 48, 49, 67} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX8QXP") << QByteArray("i.MX8QXP\n") << none << none << none << true << "i.MX8QXP"
                                  << QList<quint16>{38, 50, 51, 52} << int(STORAGE_EMMC) << false << true;
        QTest::newRow("i.MX8MM") << QByteArray("i.MX8MM\n") << none << none << none << true << "i.MX8MM"
                                 << QList<quint16>{55, 57, 59, 60, 68, 86, 87} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("i.MX8MN") << QByteArray("i.MX8MN\n") << none << none << none << true << "i.MX8MN"
                                 << QList<quint16>{56} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("i.MX8MP") << QByteArray("i.MX8MP\n") << none << none << none << true << "i.MX8MP"
                                 << QList<quint16>{58, 61, 63, 64, 65, 66, 70} << int(STORAGE_EMMC) << true << true;
        // The machine text is a fallback for an SoC id that was read but not recognised. It leads
        // to the same facts as the SoC id 64.
        QTest::newRow("unknown SoC, machine strova-tk1 is a TK1")
            << QByteArray("tegra124\n") << none << QByteArray("strova-tk1\n") << none << true << "TK1"
            << QList<quint16>{34, 42} << int(STORAGE_EMMC) << true << true;
        // 0x40 is 64 in decimal, the id of the TK1 row above, but this row is a TK1 by its machine
        // text, here with a closing NUL that has to be dropped.
        QTest::newRow("unknown SoC, machine strova-tk1 with NUL")
            << QByteArray("0x40\n") << none << nul("strova-tk1\0") << none << true << "TK1"
            << QList<quint16>{34, 42} << int(STORAGE_EMMC) << true << true;
        QTest::newRow("unknown SoC, other machine") << QByteArray("tegra124\n") << none
                                                    << QByteArray("strova-tk2\n") << none << false << QString()
                                                    << QList<quint16>{} << 0 << false << false;
        QTest::newRow("unknown SoC, no machine file") << QByteArray("i.MX9\n") << none << none << none << false
                                                      << QString() << QList<quint16>{} << 0 << false << false;
        QTest::newRow("a known SoC id wins over the machine text")
            << QByteArray("48\n") << none << QByteArray("strova-tk1\n") << none << true << "T30"
            << QList<quint16>{23, 30} << int(STORAGE_EMMC) << true << true;
        // The fallback needs an SoC id file to start from: without one nothing is detected, even
        // though the machine text would match.
        QTest::newRow("no soc_id file") << none << none << QByteArray("strova-tk1\n") << none << false << QString()
                                        << QList<quint16>{} << 0 << false << false;
    }
    void detect()
    {
        QFETCH(QByteArray, socIdText);
        QFETCH(QByteArray, compatibleText);
        QFETCH(QByteArray, machineText);
        QFETCH(QByteArray, revisionText);
        QFETCH(bool, found);

        // The files have to be in place before detectModule() is called, as it reads them during
        // the call.
        fixture(socId, socIdText);
        fixture(compatible, compatibleText);
        fixture(machine, machineText);
        fixture(revision, revisionText);

        QObject parent;
        ModuleInformation *module = ModuleInformation::detectModule(&parent);
        // Comparing the pointer against the expectation covers both directions, a module missed
        // and a module found where none should be. After the early return below, the pointer is
        // known to be set.
        QCOMPARE(module != nullptr, found);
        if (!found)
            return;
        QFETCH(QString, socType);
        QFETCH(QList<quint16>, productIds);
        QFETCH(int, storageClass);
        QFETCH(bool, rebootWorks);
        QFETCH(bool, supported);
        // The parent owns the module, which is deleted when the local parent leaves its scope.
        // That is why there is no delete in this test.
        QCOMPARE(module->parent(), &parent);
        QCOMPARE(module->socType(), socType);
        QCOMPARE(module->productIds(), productIds);
        QCOMPARE(int(module->storageClass()), storageClass);
        QCOMPARE(module->rebootWorksAfterRecovery(), rebootWorks);
        QCOMPARE(module->supported(), supported);
    }

    void facts_data()
    {
        QTest::addColumn<int>("storageClass");
        QTest::addColumn<bool>("links");
        QTest::addColumn<QString>("configBlockPartition");
        QTest::addColumn<qint64>("configBlockOffset");
        QTest::addColumn<QStringList>("internalDevices");
        QTest::addColumn<QString>("storageDevice");
        QTest::addColumn<QString>("fwEnvConfig");

        // With the links present the facts carry the kernel's device names, without the leading
        // /dev/. In the next row the links are missing and the link names themselves are used, so
        // "emmc" stands where "mmcblk2" stood.
        QTest::newRow("eMMC, links resolved") << int(STORAGE_EMMC) << true << "mmcblk2boot0" << qint64(-512)
                                              << QStringList{"mmcblk2", "mmcblk2boot0", "mmcblk2boot1"}
                                              << "mmcblk2" << "/etc/fw_env.config";
        QTest::newRow("eMMC, links missing") << int(STORAGE_EMMC) << false << "emmc-boot0" << qint64(-512)
                                             << QStringList{"emmc", "emmc-boot0", "emmc-boot1"} << "emmc"
                                             << "/etc/fw_env.config";
        // The eMMC links exist in this row as well, yet the MTD names are expected: the storage
        // class decides which names are used, not what happens to lie in /dev.
        QTest::newRow("raw NAND") << int(STORAGE_RAW_NAND) << true << "mtd1" << qint64(2048)
                                  << QStringList{"mtd2", "mtd3", "mtd4", "mtd5"} << "mtd0"
                                  << "/etc/fw_env_mtd4.config";
        // 7 is neither of the two classes. Every fact derived from the class is then empty or
        // zero, while the values handed to the constructor are still returned.
        QTest::newRow("unknown class") << 7 << true << QString() << qint64(0) << QStringList{} << QString()
                                       << QString();
    }
    void facts()
    {
        QFETCH(int, storageClass);
        QFETCH(bool, links);
        QFETCH(QString, configBlockPartition);
        QFETCH(qint64, configBlockOffset);
        QFETCH(QStringList, internalDevices);
        QFETCH(QString, storageDevice);
        QFETCH(QString, fwEnvConfig);

        Sandbox &sb = Sandbox::instance();
        if (links) {
            sb.makeSymlink(QStringLiteral("mmcblk2"), QStringLiteral("/dev/emmc"));
            // This target is absolute and the other two are relative. Both forms have to come out
            // as a bare name such as mmcblk2boot0.
            sb.makeSymlink(QStringLiteral("/dev/mmcblk2boot0"), QStringLiteral("/dev/emmc-boot0"));
            sb.makeSymlink(QStringLiteral("mmcblk2boot1"), QStringLiteral("/dev/emmc-boot1"));
        }
        // The expectation is registered before the constructor runs, so it also catches a message
        // printed there. Qt Test fails the row if the message does not appear, which makes this a
        // check and not just a way to silence output.
        if (storageClass != STORAGE_EMMC && storageClass != STORAGE_RAW_NAND)
            QTest::ignoreMessage(QtDebugMsg, "Unknown Storage class");
        const ModuleInformation module(QStringLiteral("SoC"), {1, 2}, storageClass, true, false);
        QCOMPARE(module.socType(), QStringLiteral("SoC"));
        QCOMPARE(module.productIds(), (QList<quint16>{1, 2}));
        QVERIFY(module.rebootWorksAfterRecovery());
        QVERIFY(!module.supported());
        QCOMPARE(module.configBlockPartition(), configBlockPartition);
        QCOMPARE(module.configBlockOffset(), configBlockOffset);
        QCOMPARE(module.internalDevices(), internalDevices);
        QCOMPARE(module.storageDevice(), storageDevice);
        QCOMPARE(module.fwEnvConfig(), fwEnvConfig);

        // Resolved once: a link that changes later does not change the facts.
        if (links)
            sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc"));
        // In the first row the link now leads to mmcblk0, but the answer must still be mmcblk2.
        QCOMPARE(module.storageDevice(), storageDevice);
    }

    // Which device an installation writes the configuration block's
    // location with: a description may reach it through a link or another
    // node of the same device.
    void holdsConfigBlock_data()
    {
        QTest::addColumn<int>("storageClass");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("holds");
        QTest::newRow("its own node") << int(STORAGE_EMMC) << "/dev/mmcblk2boot0" << true;
        QTest::newRow("the udev link") << int(STORAGE_EMMC) << "/dev/emmc-boot0" << true;
        QTest::newRow("a link to the link") << int(STORAGE_EMMC) << "/dev/bootloader" << true;
        QTest::newRow("another node of the same device") << int(STORAGE_EMMC) << "/dev/boot-copy" << true;
        QTest::newRow("boot area 1") << int(STORAGE_EMMC) << "/dev/mmcblk2boot1" << false;
        QTest::newRow("the user area") << int(STORAGE_EMMC) << "/dev/emmc" << false;
        QTest::newRow("a character device of the same numbers") << int(STORAGE_EMMC) << "/dev/char-twin" << false;
        QTest::newRow("a missing node") << int(STORAGE_EMMC) << "/dev/mmcblk3boot0" << false;
        QTest::newRow("raw NAND: its MTD device") << int(STORAGE_RAW_NAND) << "/dev/mtd1" << true;
        QTest::newRow("raw NAND: another MTD device") << int(STORAGE_RAW_NAND) << "/dev/mtd2" << false;
    }
    void holdsConfigBlock()
    {
        QFETCH(int, storageClass);
        QFETCH(QString, device);
        QFETCH(bool, holds);
        Sandbox &sb = Sandbox::instance();
        sb.makeNode(QStringLiteral("/dev/mmcblk2"), makedev(179, 0));
        // Numbers 179 and 8 identify boot area 0. The copy and the character twin below get the
        // same pair, the user area and boot area 1 a different minor number.
        sb.makeNode(QStringLiteral("/dev/mmcblk2boot0"), makedev(179, 8));
        sb.makeNode(QStringLiteral("/dev/mmcblk2boot1"), makedev(179, 16));
        sb.makeNode(QStringLiteral("/dev/boot-copy"), makedev(179, 8));
        sb.makeNode(QStringLiteral("/dev/char-twin"), makedev(179, 8), false);
        // The last argument makes this a character device, which is what MTD nodes are; without it
        // the helper makes a block device.
        sb.makeNode(QStringLiteral("/dev/mtd1"), makedev(90, 2), false);
        sb.makeNode(QStringLiteral("/dev/mtd2"), makedev(90, 4), false);
        sb.makeSymlink(QStringLiteral("mmcblk2"), QStringLiteral("/dev/emmc"));
        sb.makeSymlink(QStringLiteral("mmcblk2boot0"), QStringLiteral("/dev/emmc-boot0"));
        sb.makeSymlink(QStringLiteral("mmcblk2boot1"), QStringLiteral("/dev/emmc-boot1"));
        // Points at another link, so two steps are needed to arrive at mmcblk2boot0.
        sb.makeSymlink(QStringLiteral("emmc-boot0"), QStringLiteral("/dev/bootloader"));
        // The list of product ids is empty because the answer depends on the storage class and the
        // nodes, not on the product.
        const ModuleInformation module(QStringLiteral("SoC"), {}, storageClass, true, true);
        QCOMPARE(module.holdsConfigBlock(device), holds);
    }

    void storageSize_data()
    {
        QTest::addColumn<int>("storageClass");
        QTest::addColumn<QString>("sizeFile");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<quint64>("size");

        // The block layer gives sizes in sectors of 512 bytes whatever the device uses, so 2 means
        // 1024 bytes. The MTD size file is already in bytes, and there the same 2 stays 2.
        QTest::newRow("eMMC counts sectors") << int(STORAGE_EMMC) << "/sys/class/block/mmcblk0/size"
                                             << QByteArray("2\n") << quint64(1024);
        // The cast comes before the multiplication: 15269888 * 512 is 7818182656, which does not
        // fit into a 32-bit int.
        QTest::newRow("eMMC of 7.3 GiB") << int(STORAGE_EMMC) << "/sys/class/block/mmcblk0/size"
                                         << QByteArray("15269888\n") << quint64(15269888) * 512;
        QTest::newRow("raw NAND counts bytes") << int(STORAGE_RAW_NAND) << "/sys/class/mtd/mtd0/size"
                                               << QByteArray("2\n") << quint64(2);
        QTest::newRow("raw NAND of 512 MiB") << int(STORAGE_RAW_NAND) << "/sys/class/mtd/mtd0/size"
                                             << QByteArray("536870912") << quint64(536870912);
        QTest::newRow("no number") << int(STORAGE_EMMC) << "/sys/class/block/mmcblk0/size"
                                   << QByteArray("lots\n") << quint64(0);
        // The size is unsigned, so a negative text has to end as 0 and not wrap round to a huge
        // value.
        QTest::newRow("negative number") << int(STORAGE_EMMC) << "/sys/class/block/mmcblk0/size"
                                         << QByteArray("-2\n") << quint64(0);
        // An empty path tells the test to write no file at all; the size is then 0, the same
        // answer as for a text that is no number.
        QTest::newRow("no size file") << int(STORAGE_EMMC) << QString() << QByteArray() << quint64(0);
        // The file has the right device name but lies in the block class. A raw NAND module looks
        // under the mtd class, finds nothing there and reports 0.
        QTest::newRow("other device's size file is not read")
            << int(STORAGE_RAW_NAND) << "/sys/class/block/mtd0/size" << QByteArray("2\n") << quint64(0);
    }
    void storageSize()
    {
        QFETCH(int, storageClass);
        QFETCH(QString, sizeFile);
        QFETCH(QByteArray, content);
        QFETCH(quint64, size);

        Sandbox &sb = Sandbox::instance();
        // The eMMC size path contains the resolved name: with this link, /dev/emmc leads to
        // /sys/class/block/mmcblk0/size. The raw NAND rows do not use it.
        sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc"));
        if (!sizeFile.isEmpty())
            sb.writeFile(sizeFile, content);
        const ModuleInformation module(QStringLiteral("SoC"), {}, storageClass, true, true);
        QCOMPARE(module.getStorageSize(), size);
    }

    void unlockEmmcBootPartitions_data()
    {
        QTest::addColumn<int>("storageClass");
        QTest::addColumn<QByteArray>("forceRo");

        // A successful unlock leaves exactly "0", without a line end. The untouched files keep
        // "1\n", so the line end also shows whether a file was written.
        QTest::newRow("eMMC clears both boot areas") << int(STORAGE_EMMC) << QByteArray("0");
        QTest::newRow("raw NAND leaves them") << int(STORAGE_RAW_NAND) << QByteArray("1\n");
    }
    void unlockEmmcBootPartitions()
    {
        QFETCH(int, storageClass);
        QFETCH(QByteArray, forceRo);

        Sandbox &sb = Sandbox::instance();
        sb.makeSymlink(QStringLiteral("mmcblk1"), QStringLiteral("/dev/emmc"));
        sb.makeSymlink(QStringLiteral("mmcblk1boot0"), QStringLiteral("/dev/emmc-boot0"));
        sb.makeSymlink(QStringLiteral("mmcblk1boot1"), QStringLiteral("/dev/emmc-boot1"));
        sb.writeFile(QStringLiteral("/sys/block/mmcblk1boot0/force_ro"), "1\n");
        sb.writeFile(QStringLiteral("/sys/block/mmcblk1boot1/force_ro"), "1\n");
        // The user area serves as a control: it has the same kind of file, and neither storage
        // class may change it.
        sb.writeFile(QStringLiteral("/sys/block/mmcblk1/force_ro"), "1\n");

        const ModuleInformation module(QStringLiteral("SoC"), {}, storageClass, true, true);
        module.unlockEmmcBootPartitions();
        QCOMPARE(readFileContentsOf("/sys/block/mmcblk1boot0/force_ro"), forceRo);
        QCOMPARE(readFileContentsOf("/sys/block/mmcblk1boot1/force_ro"), forceRo);
        QCOMPARE(readFileContentsOf("/sys/block/mmcblk1/force_ro"), QByteArray("1\n"));
    }

    void hostname_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<QString>("hostname");

        QTest::newRow("plain") << QByteArray("zarn-module\n") << "zarn-module";
        QTest::newRow("trimmed, first line only") << QByteArray("  zarn-module \nsecond\n") << "zarn-module";
        // Built with nul(), because an ordinary conversion from the literal would already drop
        // everything after "zarn" and the row would prove nothing.
        QTest::newRow("cut at NUL") << nul("zarn\0junk\n") << "zarn";
        // The single byte 0xE9 is é in Latin-1 but incomplete as UTF-8, so this row fails if the
        // file is decoded as UTF-8.
        QTest::newRow("Latin-1") << QByteArray("caf\xe9\n") << QStringLiteral("caf\u00e9");
        // An empty file gives an empty name; the fallback "unknown" is for a file that is not
        // there.
        QTest::newRow("empty file") << QByteArray("") << "";
        QTest::newRow("no file") << QByteArray() << "unknown";
    }
    void hostname()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, hostname);
        fixture(QStringLiteral("/etc/hostname"), content);
        QCOMPARE(readHostname(), hostname);
    }

private:
    // Returns a marker text when the file cannot be opened, so a missing file does not pass for an
    // empty one and the failed comparison shows which case it was.
    static QByteArray readFileContentsOf(const char *path)
    {
        QFile f(QString::fromLatin1(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

ZARN_SANDBOX_TEST_MAIN(TestModuleInformation)
#include "tst_moduleinformation.moc"
