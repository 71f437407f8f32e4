#pragma once

// A simulated module inside the sandbox: the kernel's SoC description, the
// internal flash with (or without) its configuration block, a USB gadget
// library that behaves like the kernel, and stubs for the tools that the
// installer's start-up runs ("kobs-ng", "avahi-set-host-name"). Create it
// after Sandbox::reset(); it lives as long as the test needs the module.
//
//     Sandbox::instance().reset();
//     SimulatedModule module;                       // i.MX6Q eMMC, block present
//     ModuleSpec nand;
//     nand.storage = ModuleSpec::RawNand;
//     nand.configBlock = false;
//     SimulatedModule other(nand);                  // i.MX7D raw NAND, no block

#include "fakegadgetlibrary.h"
#include "sandbox.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace zarn::test {

struct ModuleSpec {
    enum Storage { Emmc, RawNand };
    Storage storage = Emmc;
    // Written to "/sys/bus/soc/devices/soc0/soc_id"; empty: "i.MX6Q" for
    // eMMC, "i.MX7D" on a raw NAND board for raw NAND. An id the installer
    // does not know makes detection fail.
    QByteArray socId;
    // "/proc/device-tree/compatible" and the SoC revision; empty: left out
    // (raw NAND gets a raw NAND board's compatible text). Revision "1.0" on
    // an i.MX7D is the unsupported early sample.
    QByteArray compatible;
    QByteArray revision;

    // The configuration block at the standard location (eMMC: the last 512
    // bytes of boot area 0; raw NAND: "mtd1" at 0x800).
    bool configBlock = true;
    quint16 productId = 0; // 0: 27 on eMMC, 32 on raw NAND (listed by the default SoCs)
    quint16 versionMajor = 1;
    quint16 versionMinor = 1;
    quint16 assembly = 0; // 0 is "A"
    quint32 serialNumber = 1234567;
    // The flash refuses writes to the block's device (eMMC: boot area 0
    // attached read-only; raw NAND: "mtd1" is /dev/full).
    bool configBlockReadOnly = false;

    // eMMC user area and boot areas (sparse files) and what the kernel
    // reports as the main storage's size (0: the real size). Raw NAND: only
    // the reported size.
    qint64 userAreaBytes = 64 << 20;
    qint64 bootAreaBytes = 256 << 10;
    quint64 reportedStorageBytes = 0;
    // Where the eMMC's backing files go; empty: fresh folders in the
    // sandbox's scratch space.
    QString workDir;

    // "/etc/hostname"; a null array removes it.
    QByteArray hostname = QByteArrayLiteral("zarn-sim\n");
};

class SimulatedModule
{
public:
    explicit SimulatedModule(const ModuleSpec &spec = ModuleSpec());
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule &) = delete;
    SimulatedModule &operator=(const SimulatedModule &) = delete;

    const ModuleSpec &spec() const { return m_spec; }
    // The product id the block carries.
    quint16 productId() const { return m_productId; }
    // "01234567": the serial number as the installer shows it.
    QString serialText() const;

    // 512 bytes at the configuration block's standard location as the
    // flash holds them now.
    QByteArray configBlockOnFlash() const;

    // A configuration block as a module carries it from the factory:
    // header, hardware and MAC items, an end item, erased flash behind.
    static QByteArray factoryBlock(quint16 productId, quint16 major, quint16 minor, quint16 assembly,
                                   quint32 serialNumber);

    // The gadget library's state: what the installer created and bound.
    // Hand it to a UsbGadget through FakeGadgetLibrary.
    std::shared_ptr<FakeGadgetLibrary::World> gadgetWorld = std::make_shared<FakeGadgetLibrary::World>();

    // PATH stub "kobs-ng" and "/usr/bin/avahi-set-host-name" (exit 0).
    ToolStub kobsNg;
    ToolStub avahiSetHostName;

    // eMMC only: the loop devices behind mmcblk0, mmcblk0boot0 and
    // mmcblk0boot1 (and "/dev/emmc", "/dev/emmc-boot0", "/dev/emmc-boot1").
    std::unique_ptr<LoopDevice> userArea;
    std::unique_ptr<LoopDevice> bootArea0;
    std::unique_ptr<LoopDevice> bootArea1;

private:
    ModuleSpec m_spec;
    quint16 m_productId = 0;
};

} // namespace zarn::test
