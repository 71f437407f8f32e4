#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class ConfigBlock;

// The module's flash kind.
enum StorageClass {
    STORAGE_EMMC = 0,
    STORAGE_RAW_NAND = 1,
};

// The module the installer runs on, detected once at start-up from the
// kernel's SoC description and read-only afterwards.
class ModuleInformation : public QObject
{
    Q_OBJECT
public:
    // Where an eMMC module kept its configuration block before it moved to
    // the end of boot area 0: this byte offset of the user area.
    static constexpr qint64 ALTERNATIVE_CONFIG_BLOCK_OFFSET = 0xA0000;

    // Null when the SoC is not one the installer knows.
    static ModuleInformation *detectModule(QObject *parent = nullptr);

    // storageClass is a StorageClass; the device facts follow from it.
    ModuleInformation(const QString &socType, const QList<quint16> &productIds, int storageClass,
                      bool rebootWorksAfterRecovery, bool supported, QObject *parent = nullptr);
    ~ModuleInformation() override;

    QString socType() const { return m_socType; }
    QList<quint16> productIds() const { return m_productIds; }
    StorageClass storageClass() const { return m_storageClass; }
    QString configBlockPartition() const { return m_configBlockPartition; }
    // Negative: counted back from the end of configBlockPartition.
    qint64 configBlockOffset() const { return m_configBlockOffset; }
    QStringList internalDevices() const { return m_internalDevices; }
    QString storageDevice() const { return m_storageDevice; }
    QString fwEnvConfig() const { return m_fwEnvConfig; }
    bool rebootWorksAfterRecovery() const { return m_rebootWorksAfterRecovery; }
    bool supported() const { return m_supported; }

    // Lets the eMMC boot areas be written; nothing to do on raw NAND.
    void unlockEmmcBootPartitions() const;
    // Size of the main storage in bytes; 0 when unknown.
    quint64 getStorageSize() const;

    // The module's configuration block, owned by the caller, or null. On
    // eMMC a block found only at the alternative location comes back with
    // its needs-write flag set, so that it gets moved to the standard one.
    ConfigBlock *readConfigBlock() const;
    // Writes a block whose needs-write flag is set to the module's location
    // and clears the flag once the flash holds it. True when nothing needed
    // writing or the write succeeded.
    bool writeConfigBlock(ConfigBlock *configBlock) const;
    // Whether the module's configuration-block location holds exactly this
    // block now, as the flash holds it (ConfigBlock::isStoredOnBlockdev).
    bool isConfigBlockStored(const ConfigBlock *configBlock) const;
    // Whether the device at devicePath is the one that holds the
    // configuration block: its own path, or another node of the same device.
    bool holdsConfigBlock(const QString &devicePath) const;

private:
    QString m_socType;
    QList<quint16> m_productIds;
    StorageClass m_storageClass;
    QString m_configBlockPartition;
    qint64 m_configBlockOffset = 0;
    QStringList m_internalDevices;
    QString m_storageDevice;
    QString m_fwEnvConfig;
    bool m_rebootWorksAfterRecovery;
    bool m_supported;
};

// The system's host name, or "unknown" when /etc/hostname does not exist.
QString readHostname();
