// Block-device attribute queries on real partitions of a loop device, and a
// blkid that fails, crashes or hangs after having printed a value.

#include "runprogram.h"
#include "systemtools.h"
#include "testmain.h"

#include <QElapsedTimer>
#include <QProcess>

#include <memory>

using namespace zarn::test;

namespace {

// Returns the program's exit code. It starts at -1, so a run for which runProgram stores no code
// fails the comparison with 0.
int run(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    int code = -1;
    runProgram(program, args, &code, input);
    return code;
}

} // namespace

// initTestCase builds one partitioned disk that the query tests share. failedRuns keeps the device
// name but puts a script in place of blkid, so there the printed value comes from the script, not
// from the partition.
class TestBlkid : public QObject
{
    Q_OBJECT

    std::unique_ptr<LoopDevice> m_disk;

private slots:
    void initTestCase()
    {
        Sandbox &sb = Sandbox::instance();
        m_disk = std::make_unique<LoopDevice>(makeImageFile(sb.makeTempDir("disk") + "/disk.img", 64 << 20));
        QVERIFY(m_disk->isValid());
        m_disk->addAlias("sdz");
        // Starts and sizes count 512-byte sectors and join without gaps: 2048 + 32768 = 34816, and
        // 34816 + 32768 = 67584. The last partition ends at sector 75776, or 37 MiB, inside the 64
        // MiB image.
        QCOMPARE(run("/usr/sbin/sfdisk", {"-q", "/dev/sdz"},
                     "start=2048,size=32768,type=83\nstart=34816,size=32768,type=c\nstart=67584,size=8192,type=83\n"),
                 0);
        // udev handles new partitions asynchronously; waiting for its queue keeps mkfs from
        // running before /dev/sdz1 exists.
        QCOMPARE(run("/sbin/udevadm", {"settle"}), 0);
        // The label and UUID are fixed because queries_data compares with them literally. The
        // third partition stays without a file system for the rows that expect no value.
        QCOMPARE(run("/sbin/mkfs.ext4", {"-q", "-L", "zarnblkidext", "-U", "0b3c5b4e-7d1a-4c41-9e55-3f0a2b6c8d11",
                                         "/dev/sdz1"}),
                 0);
        QCOMPARE(run("/usr/sbin/mkfs.fat", {"-n", "ZARNBLKFAT", "-i", "1234ABCD", "/dev/sdz2"}), 0);
    }

    void cleanupTestCase() { m_disk.reset(); }

    void queries_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("ext4 type") << "/dev/sdz1" << "type" << QByteArray("ext4");
        QTest::newRow("fat type") << "/dev/sdz2" << "type" << QByteArray("vfat");
        QTest::newRow("ext4 label") << "/dev/sdz1" << "label" << QByteArray("zarnblkidext");
        QTest::newRow("fat label") << "/dev/sdz2" << "label" << QByteArray("ZARNBLKFAT");
        QTest::newRow("ext4 uuid") << "/dev/sdz1" << "uuid" << QByteArray("0b3c5b4e-7d1a-4c41-9e55-3f0a2b6c8d11");
        // blkid prints the volume id 1234ABCD with a dash in the middle.
        QTest::newRow("fat uuid") << "/dev/sdz2" << "uuid" << QByteArray("1234-ABCD");
        QTest::newRow("unformatted partition") << "/dev/sdz3" << "type" << QByteArray();
        QTest::newRow("disk with a partition table only") << "/dev/sdz" << "type" << QByteArray();
        QTest::newRow("label of an unformatted partition") << "/dev/sdz3" << "label" << QByteArray();
        // An absent device gives the same empty value as an unformatted one, so the result alone
        // does not tell them apart.
        QTest::newRow("missing device") << "/dev/sdy9" << "type" << QByteArray();
    }
    void queries()
    {
        QFETCH(QString, device);
        QFETCH(QString, query);
        QFETCH(QByteArray, value);
        // A query word other than type and label ends up at getUuid, so a misspelt word in a row
        // would ask for the UUID.
        const QByteArray got = query == "type"    ? systemtools::getFsType(device)
                               : query == "label" ? systemtools::getLabel(device)
                                                  : systemtools::getUuid(device);
        QCOMPARE(got, value);
    }

    void tagIsPassedThrough()
    {
        QCOMPARE(systemtools::blkidValue("/dev/sdz1", "TYPE"), QByteArray("ext4"));
        QCOMPARE(systemtools::blkidValue("/dev/sdz1", "NO_SUCH_TAG"), QByteArray());
    }

    // Whatever the tool printed, only a run that ended by itself with 0
    // gives a value, and only from what it printed on standard output.
    void failedRuns_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("minimumMs");
        // The spaces around the printed value must be gone from the result.
        QTest::newRow("success") << QByteArray("echo '  ext4  '; exit 0") << QByteArray("ext4") << 0;
        QTest::newRow("its messages are no value")
            << QByteArray("echo 'blkid: cache file skipped' >&2; echo ext4; exit 0") << QByteArray("ext4") << 0;
        QTest::newRow("exit code 2") << QByteArray("echo ext4; exit 2") << QByteArray() << 0;
        // $$ is the script's own shell, which dies after the value has been printed.
        QTest::newRow("killed by a signal") << QByteArray("echo ext4; kill -9 $$") << QByteArray() << 0;
        // exec turns the shell itself into sleep, so no child is left behind when the started
        // process is killed. The 29000 ms minimum leaves a second of tolerance below the 30 s
        // limit.
        QTest::newRow("still running after 30 s") << QByteArray("echo ext4; exec sleep 60") << QByteArray() << 29000;
    }
    void failedRuns()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, value);
        QFETCH(int, minimumMs);
        ToolStub blkid = Sandbox::instance().stubTool("/sbin/blkid");
        blkid.setScript(script);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(systemtools::getFsType("/dev/sdz1"), value);
        QVERIFY(timer.elapsed() >= minimumMs);
        // 45 s lies below the script's 60 s sleep, so passing shows that the call gave up by
        // itself.
        QVERIFY(timer.elapsed() < 45000);
        // One call means that a failed run is not repeated. mid(1) drops the program name from the
        // recorded arguments.
        QCOMPARE(blkid.calls().size(), 1);
        QCOMPARE(blkid.calls()[0].argv.mid(1), QStringList({"-s", "TYPE", "-o", "value", "/dev/sdz1"}));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestBlkid)
#include "tst_blkid.moc"
