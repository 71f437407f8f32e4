/*
 * Identifies the module from the SoC ID in sysfs and the device-tree compatible list, then finds,
 * reads and writes its config block. detectModule() chooses a table row, and the constructor turns
 * the row's storage class into device names and offsets that the other methods rely on. A block
 * found at the alternative location is flagged by readConfigBlock(); writeConfigBlock() stores
 * flagged blocks at the standard location and clears the flag only after success.
 */
#include "moduleinformation.h"

#include "configblock.h"
#include "util.h"

#include <QDebug>
#include <QFile>

#include <sys/stat.h>

namespace {

const QString socDir = QStringLiteral("/sys/bus/soc/devices/soc0/");

// First line, trimmed, up to a NUL byte: sysfs and device-tree strings may
// carry a line end or a terminating NUL.
QString firstLineText(const QByteArray &content)
{
    // The line end is cut before the NUL because trimmed() does not remove NUL bytes: "i.MX7D\n"
    // gives "i.MX7D", and "abc\0def" gives "abc".
    QByteArray line = content;
    const int newline = line.indexOf('\n');
    if (newline >= 0)
        line.truncate(newline);
    line = line.trimmed();
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    return QString::fromLatin1(line);
}

QString readFirstLine(const QString &path)
{
    return firstLineText(readFileContents(path));
}

// What the SoC lookup yields. socType is a name for the SoC and can differ from the soc_id text:
// "48" becomes "T30".
struct ModuleRow {
    QString socType;
    QList<quint16> productIds;
    StorageClass storageClass = STORAGE_EMMC;
    bool rebootWorksAfterRecovery = false;
};

} // namespace

ModuleInformation *ModuleInformation::detectModule(QObject *parent)
{
    const QString socIdPath = socDir + QStringLiteral("soc_id");
    // Without soc_id there is no fallback to the machine name either; callers must expect null for
    // an unknown module.
    if (!QFile::exists(socIdPath))
        return nullptr;
    const QString socId = readFirstLine(socIdPath);
    // The whole NUL-separated list is searched as one string; a missing file
    // reads as empty and selects the "otherwise" variant.
    const QByteArray compatible = readFileContents(QStringLiteral("/proc/device-tree/compatible"));

    ModuleRow row;
    if (socId == QLatin1String("48")) {
        // The compatible list separates modules that share a SoC: with "strova" in it the
        // candidates are 25, 26 and 31, otherwise 23 and 30.
        row = {QStringLiteral("T30"),
               compatible.contains("strova") ? QList<quint16>{25, 26, 31} : QList<quint16>{23, 30},
               STORAGE_EMMC, true};
    } else if (socId == QLatin1String("64")) {
        row = {QStringLiteral("TK1"), {34, 42}, STORAGE_EMMC, true};
    } else if (socId == QLatin1String("i.MX6Q")) {
        row = {socId, {27, 28, 29, 35, 82, 83, 84, 85}, STORAGE_EMMC, false};
    } else if (socId == QLatin1String("i.MX6DL")) {
        row = {socId, {14, 15, 16, 17, 77, 78, 79, 80}, STORAGE_EMMC, false};
    } else if (socId == QLatin1String("i.MX6ULL")) {
        // Here the compatible list decides the storage class as well as the product IDs, and with
        // it every device name the constructor sets. Without a match, raw NAND is assumed.
        if (compatible.contains("mirando-imx6ull-emmc"))
            row = {socId, {62}, STORAGE_EMMC, false};
        else
            row = {socId, {36, 40, 44, 45}, STORAGE_RAW_NAND, false};
    } else if (socId == QLatin1String("i.MX7D")) {
        // Both spellings, with underscores and with hyphens, select the eMMC variant; missing one
        // would treat such a module as raw NAND.
        if (compatible.contains("mirando_imx7d_emmc") || compatible.contains("mirando-imx7d-emmc"))
            row = {socId, {39}, STORAGE_EMMC, true};
        else
            row = {socId, {32, 33, 41, 81}, STORAGE_RAW_NAND, true};
    } else if (socId == QLatin1String("i.MX8QM")) {
        row = {socId, {37, 47, 48, 49, 67}, STORAGE_EMMC, false};
    } else if (socId == QLatin1String("i.MX8QXP")) {
        row = {socId, {38, 50, 51, 52}, STORAGE_EMMC, false};
    } else if (socId == QLatin1String("i.MX8MM")) {
        row = {socId, {55, 57, 59, 60, 68, 86, 87}, STORAGE_EMMC, true};
    } else if (socId == QLatin1String("i.MX8MN")) {
        row = {socId, {56}, STORAGE_EMMC, true};
    } else if (socId == QLatin1String("i.MX8MP")) {
        row = {socId, {58, 61, 63, 64, 65, 66, 70}, STORAGE_EMMC, true};
    } else {
        // An unlisted SoC ID is accepted only when the machine name matches exactly; the row is
        // the same as for ID "64".
        const QString machinePath = socDir + QStringLiteral("machine");
        if (!QFile::exists(machinePath) || readFirstLine(machinePath) != QLatin1String("strova-tk1"))
            return nullptr;
        row = {QStringLiteral("TK1"), {34, 42}, STORAGE_EMMC, true};
    }

    // An unsupported module still gets an object, so the caller can tell it from an unknown one,
    // which gives null.
    bool supported = true;
    if (socId == QLatin1String("i.MX7D")) {
        // The early sample revision cannot run the installed systems.
        const QString revisionPath = socDir + QStringLiteral("revision");
        // Needs an exact match after trimming: "1.0" with a line end is refused, "1.1" passes, and
        // a missing revision file counts as supported.
        if (QFile::exists(revisionPath) && readFileContents(revisionPath).trimmed() == "1.0")
            supported = false;
    }

    // The new object belongs to parent; with a null parent the caller has to delete it.
    return new ModuleInformation(row.socType, row.productIds, row.storageClass, row.rebootWorksAfterRecovery,
                                 supported, parent);
}

ModuleInformation::ModuleInformation(const QString &socType, const QList<quint16> &productIds, int storageClass,
                                     bool rebootWorksAfterRecovery, bool supported, QObject *parent)
    : QObject(parent)
    , m_socType(socType)
    , m_productIds(productIds)
    , m_storageClass(StorageClass(storageClass))
    , m_rebootWorksAfterRecovery(rebootWorksAfterRecovery)
    , m_supported(supported)
{
    switch (storageClass) {
    case STORAGE_EMMC: {
        // Names are kept without "/dev/", because getStorageSize() inserts them into a sysfs path
        // and holdsConfigBlock() adds the prefix itself.
        const QString emmc = resolveDeviceLink(QStringLiteral("emmc"));
        const QString boot0 = resolveDeviceLink(QStringLiteral("emmc-boot0"));
        const QString boot1 = resolveDeviceLink(QStringLiteral("emmc-boot1"));
        m_configBlockPartition = boot0;
        m_configBlockOffset = -512;
        m_internalDevices = QStringList{emmc, boot0, boot1};
        m_storageDevice = emmc;
        m_fwEnvConfig = QStringLiteral("/etc/fw_env.config");
        break;
    }
    case STORAGE_RAW_NAND:
        m_configBlockPartition = QStringLiteral("mtd1");
        m_configBlockOffset = 0x800;
        m_internalDevices = QStringList{QStringLiteral("mtd2"), QStringLiteral("mtd3"), QStringLiteral("mtd4"),
                                        QStringLiteral("mtd5")};
        m_storageDevice = QStringLiteral("mtd0");
        m_fwEnvConfig = QStringLiteral("/etc/fw_env_mtd4.config");
        break;
    // No device names are set for an unknown class; the methods below then answer with null, 0 or
    // false where they need one.
    default:
        qDebug() << "Unknown Storage class";
        break;
    }
}

ModuleInformation::~ModuleInformation() = default;

void ModuleInformation::unlockEmmcBootPartitions() const
{
    if (m_storageClass != STORAGE_EMMC)
        return;
    // The kernel starts eMMC boot areas with force_ro set and rejects writes until it is cleared;
    // boot0 is also where the config block belongs. Raw NAND has no such flag, hence the early
    // return.
    clearForceReadOnly(resolveDeviceLink(QStringLiteral("emmc-boot0")));
    clearForceReadOnly(resolveDeviceLink(QStringLiteral("emmc-boot1")));
}

quint64 ModuleInformation::getStorageSize() const
{
    QString sizeClass;
    quint64 unit = 1;
    switch (m_storageClass) {
    case STORAGE_EMMC:
        sizeClass = QStringLiteral("block");
        unit = 512; // the block layer counts 512-byte sectors
        break;
    case STORAGE_RAW_NAND:
        // MTD reports its size in bytes, so the unit stays 1.
        sizeClass = QStringLiteral("mtd");
        break;
    default:
        return 0;
    }
    bool ok = false;
    const quint64 size = readFileContents(QStringLiteral("/sys/class/%1/%2/size").arg(sizeClass, m_storageDevice))
                             .trimmed()
                             .toULongLong(&ok, 10);
    // A block device reporting 15269888 gives 7818182656 bytes. A missing or unreadable size gives
    // 0, so 0 means unknown rather than an empty device.
    return ok ? size * unit : 0;
}

ConfigBlock *ModuleInformation::readConfigBlock() const
{
    switch (m_storageClass) {
    case STORAGE_RAW_NAND: {
        ConfigBlock *block = ConfigBlock::readFromMtd(m_configBlockPartition, m_configBlockOffset);
        if (!block)
            qDebug() << "Config Block not found on raw NAND";
        return block;
    }
    case STORAGE_EMMC: {
        ConfigBlock *block = ConfigBlock::readFromBlockdev(m_configBlockPartition, m_configBlockOffset);
        if (block)
            return block;
        qDebug() << "Config Block not found at standard location, trying to read Config Block from alternative locations";
        // The second attempt looks in the eMMC user area rather than in boot0.
        block = ConfigBlock::readFromBlockdev(m_storageDevice, ALTERNATIVE_CONFIG_BLOCK_OFFSET);
        if (block) {
            qDebug() << "Config Block found, migration will be executed upon flashing a new image...";
            // Without this mark writeConfigBlock() would skip the block, and it would never move
            // to the standard location.
            block->setNeedsWrite(true);
        }
        // Null when neither location holds a block, so callers must check the result.
        return block;
    }
    default:
        return nullptr;
    }
}

bool ModuleInformation::writeConfigBlock(ConfigBlock *configBlock) const
{
    // Null or an unflagged block counts as success without touching the device, so callers may
    // call this unconditionally.
    if (!configBlock || !configBlock->needsWrite())
        return true;
    bool written = false;
    switch (m_storageClass) {
    case STORAGE_EMMC:
        written = configBlock->writeToBlockdev(m_configBlockPartition, m_configBlockOffset);
        break;
    case STORAGE_RAW_NAND:
        written = configBlock->writeToMtd(m_configBlockPartition, m_configBlockOffset);
        break;
    // An unknown class leaves written false and is reported as a failure, with the flag still set.
    default:
        break;
    }
    // The flag stays set on failure: the block in memory is then the only
    // copy of the module's identity, and a later attempt must still write it.
    if (!written) {
        qWarning().noquote() << "Config Block could not be written to" << m_configBlockPartition;
        return false;
    }
    qDebug().noquote() << "Config Block written to" << m_configBlockPartition;
    // Further calls with the same block now return true without writing again.
    configBlock->clearNeedsWrite();
    return true;
}

bool ModuleInformation::isConfigBlockStored(const ConfigBlock *configBlock) const
{
    if (!configBlock)
        return false;
    // Asks the device itself, not the needsWrite flag, and only at the standard location: a block
    // present just at the alternative one is not looked for there.
    switch (m_storageClass) {
    case STORAGE_EMMC:
        return configBlock->isStoredOnBlockdev(m_configBlockPartition, m_configBlockOffset);
    case STORAGE_RAW_NAND:
        return configBlock->isStoredOnMtd(m_configBlockPartition, m_configBlockOffset);
    default:
        return false;
    }
}

bool ModuleInformation::holdsConfigBlock(const QString &devicePath) const
{
    // With an empty name the path below would be plain "/dev/", which is no device to compare
    // with.
    if (m_configBlockPartition.isEmpty())
        return false;
    const QString own = QStringLiteral("/dev/") + m_configBlockPartition;
    // Equal text is enough, even when the node does not exist and stat() would fail.
    if (devicePath == own)
        return true;
    // A description may name the device through a node of its own.
    struct stat a;
    struct stat b;
    // stat() follows symbolic links, so a link to the partition is recognised too; a path that
    // cannot be examined counts as a different device.
    if (::stat(QFile::encodeName(devicePath).constData(), &a) != 0
        || ::stat(QFile::encodeName(own).constData(), &b) != 0)
        return false;
    // Block and character devices are numbered separately, so equal numbers of different kinds do
    // not mean the same device.
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
        return false;
    // Two nodes for one device have different inodes but share the device number, so st_rdev is
    // what identifies it.
    if (S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode))
        return a.st_rdev == b.st_rdev;
    // Anything that is not a device node is the same only if file system and inode both match, as
    // with hard links.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString readHostname()
{
    const QString path = QStringLiteral("/etc/hostname");
    if (!QFile::exists(path))
        return QStringLiteral("unknown");
    // Only a missing file gives "unknown"; an empty one gives an empty name.
    return readFirstLine(path);
}
