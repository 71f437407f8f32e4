/*
 * Builds a fake i.MX module from files, a symlink and loop devices in the sandbox, so that code
 * reading sysfs, /proc, /etc and /dev finds what the ModuleSpec describes. The constructor does it
 * in one pass: SoC description, host name, eMMC or raw NAND storage, then the tool stubs.
 * factoryBlock() makes the 512 bytes for the flash, and configBlockOnFlash() reads the same place
 * back once the code under test has run.
 */
#include "simulatedmodule.h"

#include "configblock.h"
#include "moduletest.h"
#include "testhelpers.h"

namespace zarn::test {

namespace {

const QString socDir = QStringLiteral("/sys/bus/soc/devices/soc0/");

QString imageFile(const QString &dir, const QString &name, qint64 size)
{
    // The names are fixed, so two modules given the same workDir use the same image paths.
    return makeImageFile((dir.isEmpty() ? Sandbox::instance().makeTempDir(QStringLiteral("module")) : dir)
                             + QLatin1Char('/') + name,
                         size);
}

} // namespace

SimulatedModule::SimulatedModule(const ModuleSpec &spec)
    : m_spec(spec)
{
    Sandbox &sb = Sandbox::instance();
    const bool emmc = spec.storage == ModuleSpec::Emmc;
    m_productId = spec.productId ? spec.productId : (emmc ? 27 : 32);

    QByteArray socId = spec.socId;
    QByteArray compatible = spec.compatible;
    if (socId.isEmpty())
        socId = emmc ? QByteArrayLiteral("i.MX6Q") : QByteArrayLiteral("i.MX7D");
    // The property is a list of NUL-terminated strings; QByteArrayLiteral takes its length from
    // the literal, so the embedded NULs are kept.
    if (compatible.isEmpty() && !emmc)
        compatible = QByteArrayLiteral("vendor,mirando-imx7d\0fsl,imx7d\0");
    sb.writeFile(socDir + QStringLiteral("soc_id"), socId + '\n');
    if (!compatible.isEmpty())
        sb.writeFile(QStringLiteral("/proc/device-tree/compatible"), compatible);
    if (!spec.revision.isEmpty())
        sb.writeFile(socDir + QStringLiteral("revision"), spec.revision + '\n');
    // Tests isNull(), not isEmpty(): an empty array that is not null writes an empty file.
    if (spec.hostname.isNull())
        sb.removePath(QStringLiteral("/etc/hostname"));
    else
        sb.writeFile(QStringLiteral("/etc/hostname"), spec.hostname);

    const QByteArray block = spec.configBlock ? factoryBlock(m_productId, spec.versionMajor, spec.versionMinor,
                                                             spec.assembly, spec.serialNumber)
                                              : QByteArray();
    if (emmc) {
        const qint64 bootSize = spec.bootAreaBytes;
        const QString bootFile0 = imageFile(spec.workDir, QStringLiteral("emmc-boot0.img"), bootSize);
        // Written to the backing file before the loop device exists, since a read-only boot area 0
        // would refuse it. With the default 256 KiB the block starts at 262144 - 512 = 261632.
        if (!block.isEmpty() && !writeAt(bootFile0, bootSize - 512, block))
            qFatal("simulated module: cannot write %s", qPrintable(bootFile0));
        userArea = std::make_unique<LoopDevice>(
            imageFile(spec.workDir, QStringLiteral("emmc-user.img"), spec.userAreaBytes));
        bootArea0 = std::make_unique<LoopDevice>(bootFile0, spec.configBlockReadOnly);
        bootArea1 = std::make_unique<LoopDevice>(imageFile(spec.workDir, QStringLiteral("emmc-boot1.img"), bootSize));
        makeEmmc(*userArea, *bootArea0, *bootArea1);
        // The kernel counts this size in 512-byte sectors: 67108864 bytes become 131072.
        if (spec.reportedStorageBytes) {
            sb.writeFile(QStringLiteral("/sys/class/block/mmcblk0/size"),
                         QByteArray::number(spec.reportedStorageBytes / 512) + '\n');
        }
    } else {
        // Unlike the block device's size above, the MTD size is in bytes.
        const quint64 size = spec.reportedStorageBytes ? spec.reportedStorageBytes : quint64(spec.userAreaBytes);
        sb.writeFile(QStringLiteral("/sys/class/mtd/mtd0/size"), QByteArray::number(size) + '\n');
        sb.writeFile(QStringLiteral("/sys/class/mtd/mtd1/writesize"), "2048\n");
        if (spec.configBlockReadOnly) {
            sb.makeSymlink(QStringLiteral("full"), QStringLiteral("/dev/mtd1"));
        } else {
            // Erased NAND reads as 0xFF. The block replaces as many bytes as it has, so the image
            // stays 256 KiB.
            QByteArray mtd1(256 << 10, char(0xFF));
            if (!block.isEmpty())
                mtd1.replace(0x800, block.size(), block);
            sb.writeFile(QStringLiteral("/dev/mtd1"), mtd1);
        }
    }

    kobsNg = sb.stubPathTool(QStringLiteral("kobs-ng"));
    avahiSetHostName = sb.stubTool(QStringLiteral("/usr/bin/avahi-set-host-name"));
}

SimulatedModule::~SimulatedModule() = default;

QString SimulatedModule::serialText() const
{
    return QStringLiteral("%1").arg(m_spec.serialNumber, 8, 10, QLatin1Char('0'));
}

QByteArray SimulatedModule::configBlockOnFlash() const
{
    if (m_spec.storage == ModuleSpec::Emmc)
        return readAt(bootArea0->path(), qint64(bootArea0->sizeBytes()) - 512, 512);
    return readAt(QStringLiteral("/dev/mtd1"), 0x800, 512);
}

QByteArray SimulatedModule::factoryBlock(quint16 productId, quint16 major, quint16 minor, quint16 assembly,
                                         quint32 serialNumber)
{
    // The serial number's top byte picks the OUI and its low three bytes end the MAC address:
    // 1234567 is 0x0012D687, so entry 0 and 12:D6:87. An index past the list falls back to entry
    // 0, which must exist.
    const quint32 oui = ConfigBlock::macOuiList.value(int(serialNumber >> 24), ConfigBlock::macOuiList.at(0));
    QByteArray mac;
    for (quint32 v : {oui >> 16, oui >> 8, oui, serialNumber >> 16, serialNumber >> 8, serialNumber})
        mac.append(char(v & 0xFF));
    // 28 bytes of items, 4 of end item and 480 of fill make 512.
    QByteArray raw = ConfigBlock(hardwareRecord(major, minor, assembly, productId), mac).rawBlock().left(28);
    raw.append(QByteArray(4, char(0xFF)));
    raw.append(QByteArray(512 - raw.size(), char(0xFF)));
    return raw;
}

} // namespace zarn::test
