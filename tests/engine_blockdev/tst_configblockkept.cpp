// The configuration block at the end of boot area 0 across installations
// that write that boot area: whatever reaches the block's bytes (raw files
// of any length, compressed or not, at any offset, dd's seek, partition
// tables, partitions), the block is on the flash again before the next
// device is written, and a failure to put it back fails the installation.

#include "blockdevtest.h"
#include "simulatedmodule.h"
#include "testhelpers.h"

#include <unistd.h>

using namespace bdtest;

namespace {

// The writer's log line when the block has to be written back.
const QString kWrittenBack = QStringLiteral("Config Block no longer on mmcblk0boot0 - writing it back");

QVariantMap rawFile(const QString &name, qint64 offset = 0, const QString &ddOptions = QString())
{
    QVariantMap m{{QStringLiteral("filename"), name}};
    if (offset)
        m.insert(QStringLiteral("offset"), offset);
    if (!ddOptions.isEmpty())
        m.insert(QStringLiteral("dd_options"), ddOptions);
    return m;
}

QVariantMap rawFiles(const QVariantList &files)
{
    return content(QStringLiteral("raw"), {{QStringLiteral("rawfiles"), files}});
}

QVariantMap bootArea0(const QVariantList &files)
{
    return blockdev(QStringLiteral("emmc-boot0"), {}, {{QStringLiteral("content"), rawFiles(files)}});
}

} // namespace

class TestConfigBlockKept : public QObject
{
    Q_OBJECT

    Emmc m_emmc;
    ToolStub m_mmc;

    // The module as it comes from the factory: a 512-byte block at the end
    // of boot area 0, which the installer read at start-up (through the
    // whole device, as it does).
    void setUpModule(qint64 bootSize = Emmc::kBootSize)
    {
        QVERIFY(m_emmc.setUp(Emmc::kUserSize, bootSize));
        m_mmc = Sandbox::instance().stubTool(QStringLiteral("/usr/bin/mmc"));
        m_mmc.setOutput("Boot configuration bytes [PARTITION_CONFIG: 0x48]\n Boot Partition 1 enabled\n");
        QVERIFY(writeAt(m_emmc.boot0->path(), bootSize - 512, SimulatedModule::factoryBlock(40, 1, 1, 0, 4242)));
        m_emmc.configBlock.reset(ConfigBlock::readFromBlockdev(QStringLiteral("mmcblk0boot0"), -512));
        QVERIFY(m_emmc.configBlock);
        QCOMPARE(m_emmc.configBlock->storedBytes().size(), 512);
        m_emmc.boot0Before = readFile(m_emmc.boot0File);
    }

    QByteArray block() const { return m_emmc.configBlock->storedBytes(); }
    QByteArray boot0Now() const
    {
        ::sync();
        return readFile(m_emmc.boot0File);
    }
    QByteArray blockNow() const { return boot0Now().right(512); }

private slots:
    void init() { Sandbox::instance().reset(); }
    void cleanup() { m_emmc.tearDown(); }

    void rawFilesNearTheBlock_data()
    {
        QTest::addColumn<QString>("file");      // ".xz": stored compressed
        QTest::addColumn<int>("size");          // bytes written
        QTest::addColumn<qint64>("offset");     // the description's "offset"
        QTest::addColumn<QString>("ddOptions");
        QTest::addColumn<qint64>("at");         // where the bytes land
        QTest::addColumn<bool>("reachesBlock");

        const qint64 end = Emmc::kBootSize;
        QTest::newRow("boot loader at the start") << "boot.img" << 300 * 1024 + 17 << 0LL << "" << 0LL << false;
        QTest::newRow("ending right before the block") << "env.img" << 512 << -1024LL << "" << end - 1024 << false;
        QTest::newRow("one byte into the block") << "env.img" << 513 << -1024LL << "" << end - 1024 << true;
        QTest::newRow("over the block") << "env.img" << 512 << -512LL << "" << end - 512 << true;
        QTest::newRow("the block's last byte") << "tag.img" << 1 << -1LL << "" << end - 1 << true;
        QTest::newRow("the whole boot area") << "boot.img" << int(end) << 0LL << "" << 0LL << true;
        // How far a compressed file reaches is known only once it is written.
        QTest::newRow("compressed, reaching the block") << "boot.img.xz" << int(end) - 100 << 0LL << "" << 0LL << true;
        QTest::newRow("compressed, ending right before the block")
            << "boot.img.xz" << int(end) - 512 << 0LL << "" << 0LL << false;
        QTest::newRow("dd seek onto the last sector")
            << "env.img" << 512 << 0LL << "bs=512 seek=8191" << end - 512 << true;
        QTest::newRow("dd seek onto the sector before it")
            << "env.img" << 512 << 0LL << "bs=512 seek=8190" << end - 1024 << false;
    }
    void rawFilesNearTheBlock()
    {
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(qint64, offset);
        QFETCH(QString, ddOptions);
        QFETCH(qint64, at);
        QFETCH(bool, reachesBlock);
        setUpModule();
        const QByteArray data = randomBytes(size, 77);
        QVERIFY(m_emmc.put(file, file.endsWith(".xz") ? compress(QStringLiteral("xz"), data) : data));

        MessageLog log;
        const Events events = m_emmc.install(description({bootArea0({rawFile(file, offset, ddOptions)})}));

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QCOMPARE(log.contains(kWrittenBack), reachesBlock);
        QByteArray expected = m_emmc.boot0Before;
        expected.replace(int(at), data.size(), data);
        if (reachesBlock)
            expected.replace(int(Emmc::kBootSize) - 512, 512, block());
        QCOMPARE(firstDifference(boot0Now(), expected), qint64(-1));
        QVERIFY(!m_emmc.configBlock->needsWrite());
    }

    // A boot area of 16 MiB, room for a partition behind the 4 MiB the
    // layout keeps free.
    void partitionsNearTheBlock_data()
    {
        QTest::addColumn<QVariantMap>("bootArea");
        QTest::addColumn<bool>("reachesBlock");
        const QVariantMap tail = rawFiles({rawFile(QStringLiteral("tail.img"), -512)});
        QTest::newRow("gpt: the backup table in the last sectors")
            << blockdev("emmc-boot0", {partition(4, QVariantMap())}, {{"table_type", "gpt"}}) << true;
        // Written through the partition's own node, while the whole
        // device's cache still holds the block the installer read at
        // start-up (the device is held open: here by its loop device, on a
        // module by whoever has it open).
        QTest::newRow("dos: a partition to the end, raw content in its last sector")
            << blockdev("emmc-boot0", {partition(4, tail, {{"want_maximised", true}})}, {{"table_type", "dos"}})
            << true;
        QTest::newRow("dos: a partition ending before the block, raw content in its last sector")
            << blockdev("emmc-boot0", {partition(4, tail)}, {{"table_type", "dos"}}) << false;
    }
    void partitionsNearTheBlock()
    {
        QFETCH(QVariantMap, bootArea);
        QFETCH(bool, reachesBlock);
        setUpModule(16 << 20);
        QVERIFY(m_emmc.put(QStringLiteral("tail.img"), randomBytes(512, 5)));

        MessageLog log;
        const Events events = m_emmc.install(description({bootArea}));

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QCOMPARE(log.contains(kWrittenBack), reachesBlock);
        QCOMPARE(blockNow(), block());
        QVERIFY(!m_emmc.configBlock->needsWrite());
    }

    // What the flash holds when the next device begins: power lost from then
    // on must not lose the module's identity.
    void blockBackBeforeTheNextDevice()
    {
        setUpModule();
        QVERIFY(m_emmc.put(QStringLiteral("env.img"), randomBytes(512, 9)));
        const QString snapshot = QStringLiteral("/run/boot0-tail");
        ToolStub discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
        discard.setScript(QStringLiteral("tail -c 512 '%1' > %2\n").arg(m_emmc.boot0File, snapshot).toUtf8());

        const Events events = m_emmc.install(description(
            {bootArea0({rawFile(QStringLiteral("env.img"), -512)}), blockdev("emmc", {}, {{"erase", true}})}));

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QCOMPARE(discard.calls().size(), 1);
        QCOMPARE(readFile(snapshot), block());
    }

    // A failure later on the same device: the block is back before the
    // error is reported.
    void blockBackWhenItsDeviceFails()
    {
        setUpModule();
        QVERIFY(m_emmc.put(QStringLiteral("env.img"), randomBytes(512, 9)));
        QByteArray tailAtError;
        const Events events = m_emmc.install(
            description({bootArea0({rawFile(QStringLiteral("env.img"), -512), rawFile(QStringLiteral("absent.img"))})}),
            QString(), [&] { tailAtError = blockNow(); });

        QString error;
        QVERIFY(endedWithOneError(events, &error));
        QVERIFY2(error.startsWith("Error downloading or writing image"), qPrintable(error));
        QCOMPARE(tailAtError, block());
        QVERIFY(!m_emmc.configBlock->needsWrite());
    }

    // The block cannot be put back (the boot area turned read-only after
    // its content): the installation fails there, before the next device.
    void failedWriteBackFailsTheInstallation()
    {
        setUpModule();
        QVERIFY(m_emmc.put(QStringLiteral("env.img"), randomBytes(512, 9)));
        m_mmc.setScript("blockdev --setro /dev/mmcblk0boot0\n");
        ToolStub discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));

        const Events events = m_emmc.install(description(
            {bootArea0({rawFile(QStringLiteral("env.img"), -512)}), blockdev("emmc", {}, {{"erase", true}})}));
        runProgram(QStringLiteral("blockdev"), {QStringLiteral("--setrw"), QStringLiteral("/dev/mmcblk0boot0")});

        QString error;
        QVERIFY(endedWithOneError(events, &error));
        QCOMPARE(error, QStringLiteral("Error writing config block"));
        QVERIFY(m_emmc.configBlock->needsWrite());
        QCOMPARE(discard.calls().size(), 0);
    }
};

ZARN_SANDBOX_TEST_MAIN(TestConfigBlockKept)
#include "tst_configblockkept.moc"
