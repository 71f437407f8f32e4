// The block-device attribute queries: real file systems on loop devices, and
// a blkid that fails, crashes or hangs after having printed a value.

#include "multiimagewritethread.h"
#include "testmain.h"

#include <QElapsedTimer>
#include <QProcess>

using namespace zarn::test;

namespace {

// True only if the tool started, ended by itself within 60 s and returned 0. Closing the write
// channel gives a tool that reads standard input, as sfdisk does here, its end of file; without it
// the tool would wait for more until the time limit.
bool runTool(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestBlkidQuery : public QObject
{
    Q_OBJECT

private slots:
    void init() { Sandbox::instance().reset(); }

    void realDevices_data()
    {
        QTest::addColumn<QStringList>("mkfs"); // program and arguments before the device; empty: a table
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QByteArray>("value"); // "*": any non-empty value
        QTest::newRow("FAT type") << QStringList{"/usr/sbin/mkfs.fat", "-F", "16", "-n", "ZBDQFAT"} << "TYPE"
                                  << QByteArray("vfat");
        QTest::newRow("FAT label") << QStringList{"/usr/sbin/mkfs.fat", "-F", "16", "-n", "ZBDQFAT"} << "LABEL"
                                   << QByteArray("ZBDQFAT");
        QTest::newRow("ext4 type") << QStringList{"/sbin/mkfs.ext4", "-q", "-L", "zbdqext"} << "TYPE"
                                   << QByteArray("ext4");
        QTest::newRow("ext4 UUID") << QStringList{"/sbin/mkfs.ext4", "-q", "-L", "zbdqext"} << "UUID" << QByteArray("*");
        // mkfs.ext4 without -L leaves the label unset, so the query must give an empty value
        // although the device does hold a file system.
        QTest::newRow("no label") << QStringList{"/sbin/mkfs.ext4", "-q"} << "LABEL" << QByteArray();
        QTest::newRow("disk with only a partition table") << QStringList() << "TYPE" << QByteArray();
        // "true" ignores the device path appended to its arguments and succeeds, so the image
        // stays as it was made.
        QTest::newRow("nothing on it") << QStringList{"true"} << "TYPE" << QByteArray();
    }
    void realDevices()
    {
        QFETCH(QStringList, mkfs);
        QFETCH(QString, tag);
        QFETCH(QByteArray, value);
        Sandbox &sb = Sandbox::instance();
        LoopDevice loop(makeImageFile(sb.makeTempDir() + "/disk.img", 32 << 20));
        QVERIFY(loop.isValid());
        // The empty list has to be sorted out first, since mkfs.first() needs an element. sfdisk
        // then makes one partition of 8192 sectors (4 MiB) at sector 2048 (1 MiB) and no file
        // system.
        if (mkfs.isEmpty())
            QVERIFY(runTool("/usr/sbin/sfdisk", {"-q", loop.path()}, "start=2048,size=8192,type=83\n"));
        else
            QVERIFY(runTool(mkfs.first(), mkfs.mid(1) + QStringList{loop.path()}));

        const QByteArray got = MultiImageWriteThread::blkidValue(loop.path(), tag);
        // mkfs picks a new UUID on each run, so only its form can be checked: something is there,
        // and the tool's line end is gone.
        if (value == "*")
            QVERIFY(!got.isEmpty() && !got.contains('\n'));
        else
            QCOMPARE(got, value);
        if (tag == "TYPE")
            QCOMPARE(MultiImageWriteThread::getFsType(loop.path()), value);
        if (tag == "LABEL")
            QCOMPARE(MultiImageWriteThread::getLabel(loop.path()), value);
        // Compared with the earlier answer, because the expected column holds just the "*" marker.
        if (tag == "UUID")
            QCOMPARE(MultiImageWriteThread::getUuid(loop.path()), got);
    }

    void missingDevice() { QCOMPARE(MultiImageWriteThread::getFsType("/dev/zbd-no-such-disk"), QByteArray()); }

    // Whatever the tool printed, only a run that ended by itself with 0
    // gives a value.
    void failedRuns_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("minimumMs");
        // The blanks and the line end around the value must be trimmed away.
        QTest::newRow("success") << QByteArray("echo '  ext4  '; exit 0") << QByteArray("ext4") << 0;
        QTest::newRow("exit code 2") << QByteArray("echo ext4; exit 2") << QByteArray() << 0;
        QTest::newRow("killed by a signal") << QByteArray("echo ext4; kill -9 $$") << QByteArray() << 0;
        // exec turns the shell into the sleep, so stopping the process leaves no child behind that
        // holds the output pipe. The minimum of 29000 ms allows a second of slack below the 30 s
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
        QCOMPARE(MultiImageWriteThread::getFsType("/dev/sdz1"), value);
        QVERIFY(timer.elapsed() >= minimumMs);
        // Below the stub's 60 s sleep, so a query that simply waited for the tool to end would
        // fail here.
        QVERIFY(timer.elapsed() < 45000);
        // One call even after a failure: the query is not repeated.
        QCOMPARE(blkid.calls().size(), 1);
        QCOMPARE(blkid.calls()[0].argv.mid(1), QStringList({"-s", "TYPE", "-o", "value", "/dev/sdz1"}));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestBlkidQuery)
#include "tst_blkidquery.moc"
