// Reading and writing configuration blocks on devices: loop devices standing
// in for the eMMC's user area and boot areas, plain files standing in for
// MTD devices, and the module's standard and alternative locations.
#include "configblock.h"
#include "moduletest.h"
#include "moduleinformation.h"
#include "simulatedmodule.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace zarn::test;

namespace {

// A block as built for a user-entered identity (32 bytes).
QByteArray builtBlock(quint16 productId, quint8 serialLow = 1)
{
    // Padding to six digits keeps leading zeros: 0x1234 becomes "001234" and so the three bytes 00
    // 12 34. Two zero bytes and serialLow complete the six-byte address.
    const quint32 oui = ConfigBlock::macOuiList.at(0);
    const QByteArray mac = QByteArray::fromHex(QByteArray::number(oui, 16).rightJustified(6, '0'))
        + QByteArray::fromHex("0000") + char(serialLow);
    // The bytes are returned, not the object. Tests that construct a ConfigBlock from them get one
    // with a clear write flag, which writeToBlockdev and writeToMtd do not look at.
    return ConfigBlock(hardwareRecord(1, 1, 0, productId), mac).rawBlock();
}

// A block as a module carries it from the factory: 512 bytes with an end
// item and erased flash behind it.
QByteArray factoryBlock(quint16 productId)
{
    return SimulatedModule::factoryBlock(productId, 1, 1, 0, 7);
}

// Parses the bytes as a reader would and returns an int, so that QCOMPARE accepts a plain number
// beside it.
int productIdOf(const QByteArray &raw)
{
    return ConfigBlock(raw).getProductId();
}

// A zero fill leaves the file as makeImageFile made it. Another fill rewrites it at the same size,
// and the QFile closes at the end of the block, so the bytes are in the file before a caller
// attaches a loop device to it.
QString imageFile(const QString &name, qint64 size, char fill = '\0')
{
    Sandbox &sb = Sandbox::instance();
    const QString path = makeImageFile(sb.makeTempDir() + QLatin1Char('/') + name, size);
    if (fill != '\0') {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(int(size), fill));
    }
    return path;
}

// The eMMC as the RAM system shows it: kernel nodes plus the udev links.
struct Emmc {
    // The devices are created in the constructor body, since the image behind each one has to be
    // complete before it is attached.
    std::unique_ptr<LoopDevice> user;
    std::unique_ptr<LoopDevice> boot0;
    std::unique_ptr<LoopDevice> boot1;

    explicit Emmc(bool boot0ReadOnly = false, const QByteArray &boot0Content = QByteArray())
    {
        // 0x5A is neither zero nor erased flash, so a stray write or padding next to a block shows
        // up. Read as a tag, it gives id 0x5A5A, so it is not taken for a header.
        user = std::make_unique<LoopDevice>(imageFile(QStringLiteral("user.img"), 1 << 20, '\x5A'));
        const QString boot0File = imageFile(QStringLiteral("boot0.img"), 64 << 10, '\x5A');
        if (!boot0Content.isEmpty()) {
            QFile f(boot0File);
            // ReadWrite keeps the existing content; WriteOnly alone would truncate the file and
            // lose the fill.
            f.open(QIODevice::ReadWrite);
            // The content goes into the last 512 bytes, at 65536 - 512 = 65024, where
            // standardLocation reads. It should be 512 bytes long: more would make the file grow.
            f.seek(f.size() - 512);
            f.write(boot0Content);
        }
        // A read-only boot area has to get its content through the file beforehand, as the device
        // takes no writes afterwards.
        boot0 = std::make_unique<LoopDevice>(boot0File, boot0ReadOnly);
        boot1 = std::make_unique<LoopDevice>(imageFile(QStringLiteral("boot1.img"), 64 << 10));
        makeEmmc(*user, *boot0, *boot1);
    }

    qint64 boot0End() const { return qint64(boot0->sizeBytes()); }
    QByteArray standardLocation() const { return readAt(QStringLiteral("/dev/mmcblk0boot0"), boot0End() - 512, 512); }
};

} // namespace

// The first tests call ConfigBlock directly with a device name and an offset. The later ones go
// through ModuleInformation, which chooses the location itself and uses the block's write flag to
// decide whether anything is written.
class TestConfigBlockDevices : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each data row as well as before each function, so rows do not
    // build on one another's devices.
    void init() { Sandbox::instance().reset(); }

    void absoluteOffset_data()
    {
        QTest::addColumn<bool>("loopDevice");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("expected");

        // A negative offset counts back from the end: 8192 - 512 = 7680.
        QTest::newRow("device: -512 of 8192") << true << qint64(-512) << qint64(7680);
        QTest::newRow("device: positive offset unchanged") << true << qint64(2048) << qint64(2048);
        // There is no upper check here; an offset past the end is left for the read or write to
        // fail on.
        QTest::newRow("device: positive offset beyond the end unchanged") << true << qint64(65536) << qint64(65536);
        QTest::newRow("device: 0") << true << qint64(0) << qint64(0);
        QTest::newRow("device: back to the very start") << true << qint64(-8192) << qint64(0);
        // One byte before the start gives -1, the error value, and not a position clamped to 0.
        QTest::newRow("device: before the start") << true << qint64(-8193) << qint64(-1);
        // Counting back needs the device size, which is not resolved for a plain file. Positive
        // offsets need no size and work on both.
        QTest::newRow("plain file: negative offset fails") << false << qint64(-512) << qint64(-1);
        QTest::newRow("plain file: positive offset unchanged") << false << qint64(2048) << qint64(2048);
    }
    void absoluteOffset()
    {
        QFETCH(bool, loopDevice);
        QFETCH(qint64, offset);
        QFETCH(qint64, expected);

        const QString file = imageFile(QStringLiteral("dev.img"), 8192);
        // Declared outside the condition so that the loop device lives until the descriptor has
        // been used.
        std::unique_ptr<LoopDevice> loop;
        if (loopDevice)
            loop = std::make_unique<LoopDevice>(file);
        const QString path = loopDevice ? loop->path() : file;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // The warning is expected in failing rows alone, because Qt Test fails a row whose
        // announced message does not appear. The pattern covers both reasons: an unresolved size
        // and an offset before the start.
        if (expected < 0)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot resolve offset|^Offset")));
        QCOMPARE(ConfigBlock::calcAbsoluteOffset(fd, offset), expected);
        ::close(fd);
    }

    void blockdevRoundTrip_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("built");

        QTest::newRow("built block at -512 of boot area 0") << qint64(-512) << true;
        QTest::newRow("read block at -512 of boot area 0") << qint64(-512) << false;
        // 0xA0000 is 655360, inside the 1 MiB user area.
        QTest::newRow("built block at 0xA0000 of the user area") << qint64(0xA0000) << true;
        QTest::newRow("read block at 0xA0000 of the user area") << qint64(0xA0000) << false;
    }
    void blockdevRoundTrip()
    {
        QFETCH(qint64, offset);
        QFETCH(bool, built);

        Emmc emmc;
        // The sign of the offset picks the device: negative rows use boot area 0, positive ones
        // the user area.
        const QString device = offset < 0 ? QStringLiteral("mmcblk0boot0") : QStringLiteral("mmcblk0");
        const QString path = QStringLiteral("/dev/") + device;
        const qint64 size = offset < 0 ? emmc.boot0End() : qint64(emmc.user->sizeBytes());
        // Worked out here independently of calcAbsoluteOffset: 65536 - 512 = 65024 for the boot
        // area.
        const qint64 position = offset < 0 ? size + offset : offset;

        const ConfigBlock block(built ? builtBlock(27) : factoryBlock(27));
        QVERIFY(block.writeToBlockdev(device, offset));

        // Only the block (and, behind a short built block, an end item) is
        // written: everything around it is as it was.
        const QByteArray expected = built ? block.rawBlock() + QByteArray::fromHex("FFFFFFFF") : block.rawBlock();
        QCOMPARE(readAt(path, position, expected.size()), expected);
        QCOMPARE(readAt(path, position - 16, 16), QByteArray(16, '\x5A'));
        // A 512-byte block at -512 ends exactly at the device's end, so there is nothing behind it
        // to compare. A built block ends at 65024 + 36 = 65060 and leaves untouched fill.
        if (position + expected.size() < size)
            QCOMPARE(readAt(path, position + expected.size(), 16).at(0), '\x5A');

        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Trying to read configblock from %1 at %2")
                                                        .arg(device)
                                                        .arg(offset)));
        // The caller owns the returned block; null means that none was read.
        std::unique_ptr<ConfigBlock> read(ConfigBlock::readFromBlockdev(device, offset));
        QVERIFY(read);
        QVERIFY(!read->needsWrite());
        // A read takes 512 bytes even where a 32-byte block was written, so the raw bytes differ
        // for built blocks and the payloads are compared instead.
        QCOMPARE(read->rawBlock().size(), 512);
        QCOMPARE(read->hardwarePayload(), block.hardwarePayload());
        QCOMPARE(read->macPayload(), block.macPayload());
    }

    // A block written over an older one must not pick up the older one's
    // items that lie behind its own 32 bytes.
    void builtBlockHidesOlderItems()
    {
        // 4 + 32 = 36 bytes put the older items directly behind the new block's 32 bytes and its
        // 4-byte end item. The zeros between are empty items that do not stop a walk.
        QByteArray older = QByteArray::fromHex("004001CF") + QByteArray(32, '\0');
        older += QByteArray::fromHex("02400800 0100 0100 0000 6300"); // product 99
        older += QByteArray::fromHex("02400000 001122334455 0000"); // foreign MAC
        older.append(512 - older.size(), '\0');
        // Proves that a reader does reach the items behind the zeros. Otherwise the test would
        // pass even without an end item.
        QCOMPARE(productIdOf(older), 99);

        Emmc emmc(false, older);
        QCOMPARE(emmc.standardLocation(), older);

        const ConfigBlock entered(builtBlock(27));
        QVERIFY(entered.writeToBlockdev(QStringLiteral("mmcblk0boot0"), -512));
        std::unique_ptr<ConfigBlock> read(ConfigBlock::readFromBlockdev(QStringLiteral("mmcblk0boot0"), -512));
        QVERIFY(read);
        // The last valid item of an id wins, so without the end item the walk would go on and
        // return product 99 and the foreign MAC.
        QCOMPARE(int(read->getProductId()), 27);
        QCOMPARE(read->macPayload(), entered.macPayload());
        QCOMPARE(read->getSerialNumber(), entered.getSerialNumber());
    }

    void writeToReadOnlyDeviceFails()
    {
        const QByteArray before = factoryBlock(28);
        Emmc emmc(true, before);
        const ConfigBlock block(builtBlock(27));
        // The failure may show at opening or at writing, so either warning is accepted.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^(Cannot open|Writing the Config Block to) /dev/mmcblk0boot0")));
        QVERIFY(!block.writeToBlockdev(QStringLiteral("mmcblk0boot0"), -512));
        QCOMPARE(emmc.standardLocation(), before);
    }

    // Without the device size a negative offset has no meaning; byte 0 of
    // the device must never stand in for it.
    void negativeOffsetWithoutSizeTouchesNothing()
    {
        // A valid block sits at byte 0, so a read that fell back to offset 0 would succeed and be
        // noticed.
        const QByteArray atStart = factoryBlock(28);
        QByteArray content = atStart + QByteArray(8192 - 512, '\x5A');
        Sandbox::instance().writeFile(QStringLiteral("/dev/plainfile"), content);

        QVERIFY(!ConfigBlock::readFromBlockdev(QStringLiteral("plainfile"), -512));
        const ConfigBlock block(builtBlock(27));
        QVERIFY(!block.writeToBlockdev(QStringLiteral("plainfile"), -512));
        // The MTD path has to refuse as well; it shares the rule, not just the block device path.
        QVERIFY(!block.writeToMtd(QStringLiteral("plainfile"), -512));
        QCOMPARE(readFile(QStringLiteral("/dev/plainfile")), content);
    }

    void offsetBeforeTheDeviceStartTouchesNothing()
    {
        Emmc emmc;
        const QByteArray before = readAt(QStringLiteral("/dev/mmcblk0boot0"), 0, 512);
        const ConfigBlock block(builtBlock(27));
        // -(65536 + 512) resolves to -512, before the first byte. Writing must fail and not slide
        // to the start.
        QVERIFY(!block.writeToBlockdev(QStringLiteral("mmcblk0boot0"), -(emmc.boot0End() + 512)));
        QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0boot0"), 0, 512), before);
    }

    void missingDevice()
    {
        const ConfigBlock block(builtBlock(27));
        // No device was set up in this test, so opening fails; readers answer with null and
        // writers with false.
        QVERIFY(!ConfigBlock::readFromBlockdev(QStringLiteral("mmcblk7boot0"), -512));
        QVERIFY(!ConfigBlock::readFromMtd(QStringLiteral("mtd7"), 2048));
        QVERIFY(!block.writeToBlockdev(QStringLiteral("mmcblk7boot0"), -512));
        QVERIFY(!block.writeToMtd(QStringLiteral("mtd7"), 2048));
    }

    // Whether the device holds the block: every byte a reader takes as
    // part of it, not one more.
    void storedReadBack_data()
    {
        QTest::addColumn<bool>("mtd");
        QTest::addColumn<bool>("built");
        QTest::addColumn<int>("changedByte"); // relative to the block's location; -1: none
        QTest::addColumn<bool>("stored");

        QTest::newRow("built block as written") << false << true << -1 << true;
        // Byte 20 is the first MAC address byte: 4 for the header, 12 for the hardware item and 4
        // for the MAC tag come before it.
        QTest::newRow("built block, a payload byte changed") << false << true << 20 << false;
        // The end item takes bytes 32 to 35. It counts as part of a stored built block, because a
        // damaged one would let a reader run into older data.
        QTest::newRow("built block, its end item changed") << false << true << 35 << false;
        // Byte 36 is the first one behind the end item; a reader does not get there, so the block
        // still counts as stored.
        QTest::newRow("built block, a byte behind its end item changed") << false << true << 36 << true;
        QTest::newRow("read block as written") << false << false << -1 << true;
        // A 512-byte block is compared to its last byte, including what lies behind its own end
        // item.
        QTest::newRow("read block, its last byte changed") << false << false << 511 << false;
        QTest::newRow("MTD: built block with page padding") << true << true << -1 << true;
        QTest::newRow("MTD: built block, its end item changed") << true << true << 35 << false;
        QTest::newRow("MTD: read block, its first byte changed") << true << false << 0 << false;
    }
    void storedReadBack()
    {
        QFETCH(bool, mtd);
        QFETCH(bool, built);
        QFETCH(int, changedByte);
        QFETCH(bool, stored);

        Sandbox &sb = Sandbox::instance();
        // Declared outside the branches to keep the loop devices attached until the final check.
        std::unique_ptr<Emmc> emmc;
        const ConfigBlock block(built ? builtBlock(27) : factoryBlock(27));
        QString path;
        qint64 position = 0;
        if (mtd) {
            sb.writeFile(QStringLiteral("/dev/mtd1"), QByteArray(16384, '\xFF'));
            sb.writeFile(QStringLiteral("/sys/class/mtd/mtd1/writesize"), "2048\n");
            QVERIFY(block.writeToMtd(QStringLiteral("mtd1"), 2048));
            path = QStringLiteral("/dev/mtd1");
            position = 2048;
        } else {
            emmc = std::make_unique<Emmc>();
            QVERIFY(block.writeToBlockdev(QStringLiteral("mmcblk0boot0"), -512));
            path = QStringLiteral("/dev/mmcblk0boot0");
            position = emmc->boot0End() - 512;
        }
        if (changedByte >= 0) {
            const QByteArray old = readAt(path, position + changedByte, 1);
            // Inverting all bits gives a different byte whatever was there before.
            QVERIFY(writeAt(path, position + changedByte, QByteArray(1, char(~old.at(0)))));
        }

        QCOMPARE(mtd ? block.isStoredOnMtd(QStringLiteral("mtd1"), 2048)
                     : block.isStoredOnBlockdev(QStringLiteral("mmcblk0boot0"), -512),
                 stored);
    }

    void storedOnMissingDevice()
    {
        const ConfigBlock block(builtBlock(27));
        // A device that cannot be read must count as not holding the block, so a failed check is
        // not mistaken for success.
        QVERIFY(!block.isStoredOnBlockdev(QStringLiteral("mmcblk7boot0"), -512));
        QVERIFY(!block.isStoredOnMtd(QStringLiteral("mtd7"), 2048));
    }

    void mtdPadding_data()
    {
        QTest::addColumn<QByteArray>("writesize"); // empty: no such file
        QTest::addColumn<bool>("built");
        QTest::addColumn<int>("padding");

        // The padding is the page size minus the block size modulo the page size: 2048 - 32 =
        // 2016.
        QTest::newRow("page 2048, built block") << QByteArray("2048\n") << true << 2016;
        QTest::newRow("page 2048, read block") << QByteArray("2048\n") << false << 1536;
        // 512 modulo 512 is 0, so the same calculation adds 512 - 0 bytes although the block
        // already fills its page.
        QTest::newRow("page 512, read block gets a whole page") << QByteArray("512\n") << false << 512;
        QTest::newRow("page 512, built block") << QByteArray("512\n") << true << 480;
        QTest::newRow("page size text is trimmed") << QByteArray(" 4096 \n") << true << 4064;
        // Without a page size nothing is padded; a short block still ends
        // with an end item.
        QTest::newRow("page size 0, built block") << QByteArray("0\n") << true << 4;
        QTest::newRow("page size unreadable, built block") << QByteArray() << true << 4;
        // Text that is no number counts as no page size. A 512-byte block gets no end item added,
        // so nothing follows it.
        QTest::newRow("page size no number, read block") << QByteArray("abc\n") << false << 0;
    }
    void mtdPadding()
    {
        QFETCH(QByteArray, writesize);
        QFETCH(bool, built);
        QFETCH(int, padding);

        Sandbox &sb = Sandbox::instance();
        // 0xAA differs from the 0xFF padding, which makes the exact end of the written range
        // visible.
        const QByteArray before(16384, '\xAA');
        sb.writeFile(QStringLiteral("/dev/mtd1"), before);
        if (!writesize.isEmpty())
            sb.writeFile(QStringLiteral("/sys/class/mtd/mtd1/writesize"), writesize);

        const ConfigBlock block(built ? builtBlock(27) : factoryBlock(27));
        QVERIFY(block.writeToMtd(QStringLiteral("mtd1"), 2048));

        const QByteArray after = readFile(QStringLiteral("/dev/mtd1"));
        QCOMPARE(after.size(), before.size());
        // For a built block this is 2048 + 32 = 2080; the next padding bytes must be 0xFF and the
        // rest still 0xAA.
        const int end = 2048 + block.rawBlock().size();
        QCOMPARE(after.left(2048), before.left(2048));
        QCOMPARE(after.mid(2048, block.rawBlock().size()), block.rawBlock());
        QCOMPARE(after.mid(end, padding), QByteArray(padding, '\xFF'));
        QCOMPARE(after.mid(end + padding), before.mid(end + padding));

        std::unique_ptr<ConfigBlock> read(ConfigBlock::readFromMtd(QStringLiteral("mtd1"), 2048));
        QVERIFY(read);
        QCOMPARE(read->hardwarePayload(), block.hardwarePayload());
        QCOMPARE(read->macPayload(), block.macPayload());
    }

    // --- The module's locations -------------------------------------------

    void emmcStandardLocation()
    {
        // Boot area 0 read-only: a write would put back the very bytes it
        // read, which no comparison sees, but here it fails.
        Emmc emmc(true, factoryBlock(27));
        ModuleInformation module(QStringLiteral("i.MX6Q"), {27}, STORAGE_EMMC, false, true);
        QCOMPARE(module.configBlockPartition(), QStringLiteral("mmcblk0boot0"));

        std::unique_ptr<ConfigBlock> block(module.readConfigBlock());
        QVERIFY(block);
        QCOMPARE(int(block->getProductId()), 27);
        QVERIFY(!block->needsWrite());
        // Nothing to write: the flash stays as it is.
        const QByteArray before = emmc.standardLocation();
        // A clear flag makes writeConfigBlock return true without touching the device, so true
        // also means that nothing needed writing.
        QVERIFY(module.writeConfigBlock(block.get()));
        QVERIFY(!block->needsWrite());
        QCOMPARE(emmc.standardLocation(), before);
    }

    void emmcMigrationFromTheUserArea()
    {
        Emmc emmc;
        // Boot area 0 holds just the 0x5A fill at its end, so the standard location has no block
        // and the search goes on to the user area.
        QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0"), 0xA0000, factoryBlock(28)));
        const QByteArray bootBefore = emmc.standardLocation();
        ModuleInformation module(QStringLiteral("i.MX6Q"), {28}, STORAGE_EMMC, false, true);

        QTest::ignoreMessage(QtDebugMsg, "Config Block not found at standard location, trying to read Config Block "
                                         "from alternative locations");
        // 655360 is 0xA0000 in decimal.
        QTest::ignoreMessage(QtDebugMsg, "Trying to read configblock from mmcblk0 at 655360");
        QTest::ignoreMessage(QtDebugMsg, "Config Block found, migration will be executed upon flashing a new image...");
        std::unique_ptr<ConfigBlock> block(module.readConfigBlock());
        QVERIFY(block);
        QCOMPARE(int(block->getProductId()), 28);
        // Being found at an alternative location sets the flag; this is what later makes
        // writeConfigBlock do the migration.
        QVERIFY(block->needsWrite());
        // Reading alone must not migrate anything.
        QCOMPARE(emmc.standardLocation(), bootBefore);

        QTest::ignoreMessage(QtDebugMsg, "Config Block written to mmcblk0boot0");
        QVERIFY(module.writeConfigBlock(block.get()));
        QVERIFY(!block->needsWrite());
        QCOMPARE(emmc.standardLocation(), factoryBlock(28));
        // Migration copies: the block in the user area stays where it was.
        QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0"), 0xA0000, 512), factoryBlock(28));

        // The second read finds the block at the standard location and leaves the flag clear, so
        // the migration is not repeated.
        std::unique_ptr<ConfigBlock> again(module.readConfigBlock());
        QVERIFY(again);
        QVERIFY(!again->needsWrite());
        QCOMPARE(again->hardwarePayload(), block->hardwarePayload());
        QCOMPARE(again->macPayload(), block->macPayload());
    }

    // The block in memory is the only copy of the module's identity once
    // the write fails; the flag must keep asking for it to be written.
    void failedWriteKeepsTheFlag()
    {
        // Just boot area 0 is read-only. The user area takes the block, so reading succeeds and
        // the failure comes from the write alone.
        Emmc emmc(true);
        QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0"), 0xA0000, factoryBlock(28)));
        const QByteArray bootBefore = emmc.standardLocation();
        ModuleInformation module(QStringLiteral("i.MX6Q"), {28}, STORAGE_EMMC, false, true);

        std::unique_ptr<ConfigBlock> block(module.readConfigBlock());
        QVERIFY(block);
        QVERIFY(block->needsWrite());
        QTest::ignoreMessage(QtWarningMsg, "Config Block could not be written to mmcblk0boot0");
        QVERIFY(!module.writeConfigBlock(block.get()));
        QVERIFY(block->needsWrite());
        QCOMPARE(emmc.standardLocation(), bootBefore);
    }

    void emmcWithoutBlock()
    {
        // Both locations hold the 0x5A fill, whose id is not the header's, so the result is null
        // and not a block with empty payloads.
        Emmc emmc;
        ModuleInformation module(QStringLiteral("i.MX6Q"), {27}, STORAGE_EMMC, false, true);
        QVERIFY(!module.readConfigBlock());
    }

    void userEnteredBlockIsWrittenToTheStandardLocation()
    {
        Emmc emmc;
        ModuleInformation module(QStringLiteral("i.MX8MP"), {58}, STORAGE_EMMC, true, true);
        std::unique_ptr<ConfigBlock> entered(
            ConfigBlock::createUserConfigBlock(58, QStringLiteral("V1.1A"), QStringLiteral("00001234")));
        // A block made from user input exists nowhere on flash yet, so it starts with the flag
        // set.
        QVERIFY(entered->needsWrite());
        QVERIFY(module.writeConfigBlock(entered.get()));
        QVERIFY(!entered->needsWrite());

        std::unique_ptr<ConfigBlock> read(module.readConfigBlock());
        QVERIFY(read);
        QVERIFY(!read->needsWrite());
        // Four digits of product id, one each for major and minor version, two for the assembly:
        // 0058, 1, 1 and 00 for A.
        QCOMPARE(read->getFullProductNumber(), QStringLiteral("00581100"));
        QCOMPARE(read->getSerialNumber(), QStringLiteral("00001234"));
    }

    void rawNandLocation()
    {
        Sandbox &sb = Sandbox::instance();
        // Wholly erased flash, so the first read finds no header and returns null.
        sb.writeFile(QStringLiteral("/dev/mtd1"), QByteArray(8192, '\xFF'));
        sb.writeFile(QStringLiteral("/sys/class/mtd/mtd1/writesize"), "2048\n");
        ModuleInformation module(QStringLiteral("i.MX7D"), {32, 33, 41, 81}, STORAGE_RAW_NAND, true, true);

        QTest::ignoreMessage(QtDebugMsg, "Config Block not found on raw NAND");
        QVERIFY(!module.readConfigBlock());

        std::unique_ptr<ConfigBlock> entered(
            ConfigBlock::createUserConfigBlock(33, QStringLiteral("V1.1B"), QStringLiteral("00000042")));
        QTest::ignoreMessage(QtDebugMsg, "Config Block written to mtd1");
        QVERIFY(module.writeConfigBlock(entered.get()));
        QVERIFY(!entered->needsWrite());
        const QByteArray flash = readFile(QStringLiteral("/dev/mtd1"));
        // The block lands at offset 2048, the second 2048-byte page.
        QCOMPARE(flash.mid(2048, 32), entered->rawBlock());
        // The end item and page padding are 0xFF like erased flash, so everything behind the 32
        // bytes looks unwritten.
        QCOMPARE(flash.mid(2048 + 32), QByteArray(8192 - 2048 - 32, '\xFF'));

        std::unique_ptr<ConfigBlock> read(module.readConfigBlock());
        QVERIFY(read);
        // Assembly B gives 01 as the last two digits, where A gives 00.
        QCOMPARE(read->getFullProductNumber(), QStringLiteral("00331101"));
        QCOMPARE(read->getSerialNumber(), QStringLiteral("00000042"));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestConfigBlockDevices)
#include "tst_configblockdevices.moc"
