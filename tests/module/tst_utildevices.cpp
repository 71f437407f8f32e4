// The utilities that read the platform: device links, /proc/mtd, sysfs
// switches and GPIOs, each against fixtures in the sandbox.
#include "testhelpers.h"
#include "testmain.h"
#include "util.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace zarn::test;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one, which matters where a
// test expects a file to exist and still be empty.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// Each test lays out fixtures in the shared Sandbox, calls a utility with the name or path it
// would get on a real system, then checks the result or reads back what was written. The fixtures
// use the absolute paths of /dev, /proc and /sys.
class TestUtilDevices : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before every data row, not just every test function. Rows rely on that:
    // "nothing there" must not find the /dev/emmc of the row before it.
    void init() { Sandbox::instance().reset(); }

    void resolveDeviceLink_data()
    {
        QTest::addColumn<QString>("linkTarget"); // empty: no link
        QTest::addColumn<bool>("node");
        QTest::addColumn<QString>("resolved");

        // The result is a bare device name without /dev/, whichever way the link is written.
        // Targets need not exist: no node is made for mmcblk1 or mmcblk2.
        QTest::newRow("relative link") << "mmcblk0" << false << "mmcblk0";
        QTest::newRow("absolute link") << "/dev/mmcblk1" << false << "mmcblk1";
        QTest::newRow("link leaving and re-entering /dev") << "../dev/mmcblk2" << false << "mmcblk2";
        // /dev/emmc points to emmc-real, which is itself a link to mmcblk0. The expected answer is
        // the first target, not the end of the chain.
        QTest::newRow("one level only") << "emmc-real" << false << "emmc-real";
        // When the entry is not a link or does not exist, the name comes back unchanged.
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
        // The first argument is the link's target and the second the place of the link. Node and
        // link exist in every row; what varies is /dev/emmc.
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
        // The fixture lists "u-boot" as both mtd0 and mtd3, and the last one counts.
        QTest::newRow("later line with the same name wins") << "u-boot" << "mtd3";
        // Only whole names match, and an unknown name gives an empty device.
        QTest::newRow("part of a name") << "rootfs" << "";
        QTest::newRow("header word") << "name" << "";
        QTest::newRow("header word size") << "size" << "";
        QTest::newRow("unlisted") << "kernel" << "";
    }
    void mtdTranslator()
    {
        QFETCH(QString, partition);
        QFETCH(QString, device);

        // Written before the translator is created, so the list is there whether it is read on
        // construction or on lookup.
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
        // Has to be announced before the message appears. It is also a check: Qt Test fails the
        // test if an announced message never comes.
        QTest::ignoreMessage(QtDebugMsg, "Failed to read MTD device list!");
        const MtdNameDeviceTranslator translator;
        QCOMPARE(translator.translate(QStringLiteral("u-boot")), QString());
    }

    void clearForceReadOnly()
    {
        Sandbox &sb = Sandbox::instance();
        sb.writeFile(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), "1\n");
        ::clearForceReadOnly(QStringLiteral("mmcblk0boot0"));
        // The file started as "1\n", so the exact "0" shows that the old content was replaced as a
        // whole; overwriting just the first byte would leave "0\n".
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
        // QByteArray() is null while QByteArray("") is empty but not null. The test creates the
        // value file only for the latter, so a missing file and an empty one are separate cases,
        // both read as -1.
        QTest::newRow("no value file") << QByteArray() << -1;
        QTest::newRow("not a number") << QByteArray("high\n") << -1;
        QTest::newRow("empty") << QByteArray("") << -1;
    }
    void gpioInput()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);

        Sandbox &sb = Sandbox::instance();
        // Plain files stand in for the sysfs controls and keep what is written to them. Nothing
        // here reacts to an export, so the gpio7 folder is made in advance.
        sb.writeFile(QStringLiteral("/sys/class/gpio/export"), "");
        sb.writeFile(QStringLiteral("/sys/class/gpio/unexport"), "");
        sb.makeDir(QStringLiteral("/sys/class/gpio/gpio7"));
        if (!value.isNull())
            sb.writeFile(QStringLiteral("/sys/class/gpio/gpio7/value"), value);
        {
            // Construction exports the pin and sets its direction. The inner block ends the
            // object's life before the last check.
            const GpioInput gpio(7);
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/export")), QByteArray("7\n"));
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/gpio7/direction")), QByteArray("in\n"));
            // The message carries the value that is returned, so a failed read is announced as
            // "gpio 7 value -1".
            QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("gpio 7 value %1").arg(expected)));
            QCOMPARE(gpio.value(), expected);
            // Reading the value must not release the pin; unexport stays empty until the object is
            // destroyed.
            QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/unexport")), QByteArray(""));
        }
        // The destructor has run by now and given the pin back.
        QCOMPARE(contentOf(QStringLiteral("/sys/class/gpio/unexport")), QByteArray("7\n"));
    }

    // What outside input names is read only when it is a regular file (links
    // followed) of at most the cap; a FIFO is neither waited for nor read, a
    // device never read.
    void readRegularFile_data()
    {
        // "kind" picks the fixture built by the test. "content" is both what is written and what
        // must be read back; "why" is compared only when the read is refused.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("why");
        QTest::newRow("small file") << "file" << QByteArray("hello") << true << "";
        QTest::newRow("empty file") << "file" << QByteArray() << true << "";
        // The cap is inclusive: 16 bytes are accepted, 17 are refused.
        QTest::newRow("at the cap") << "file" << QByteArray(16, 'x') << true << "";
        QTest::newRow("a byte over the cap") << "file" << QByteArray(17, 'x') << false << "larger than 16 bytes";
        // Not even allocated for.
        QTest::newRow("sparse file of 3 GB") << "sparse" << QByteArray() << false << "larger than 16 bytes";
        QTest::newRow("link to a file") << "link" << QByteArray("hello") << true << "";
        QTest::newRow("FIFO without a writer") << "fifo" << QByteArray() << false << "not a regular file";
        QTest::newRow("link to a FIFO") << "fifolink" << QByteArray() << false << "not a regular file";
        QTest::newRow("character device") << "device" << QByteArray() << false << "not a regular file";
        QTest::newRow("link to /dev/zero") << "zerolink" << QByteArray() << false << "not a regular file";
        QTest::newRow("directory") << "directory" << QByteArray() << false << "not a regular file";
        // No branch of the test handles this kind, so the path is never created and the system's
        // own error text is expected.
        QTest::newRow("missing") << "missing" << QByteArray() << false << "No such file or directory";
        // Its size says 0; what it holds is more than the cap.
        QTest::newRow("proc file larger than it says") << "proc" << QByteArray() << false << "larger than 16 bytes";
    }
    void readRegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(bool, read);
        QFETCH(QString, why);

        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("files"));
        QString path = dir + QStringLiteral("/name");
        // Taken before the proc case changes the path; only the FIFO and device cases use it.
        const QByteArray encoded = QFile::encodeName(path);
        const QString fifo = dir + QStringLiteral("/fifo");
        if (kind == QLatin1String("file")) {
            QVERIFY(zarn::test::writeFile(path, content));
        } else if (kind == QLatin1String("sparse")) {
            QFile sparse(path);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // The cast must come before the shift, as 3 << 30 is 3221225472 and overflows a 32-bit
            // int. Cut to 32 bits, such a size would turn negative and slip under the cap.
            // Resizing sets the length without writing data.
            QVERIFY(sparse.resize(qint64(3) << 30));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(zarn::test::writeFile(dir + QStringLiteral("/target"), content));
            // A relative target is resolved from the link's own folder, so "target" finds the file
            // next to it.
            QVERIFY(QFile::link(QStringLiteral("target"), path));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
        } else if (kind == QLatin1String("fifolink")) {
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
            QVERIFY(QFile::link(fifo, path));
        } else if (kind == QLatin1String("device")) {
            QCOMPARE(::mknod(encoded.constData(), S_IFCHR | 0644, makedev(1, 5)), 0);
        } else if (kind == QLatin1String("zerolink")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("proc")) {
            // This file reports size 0, so a check of the size alone would let it through; the
            // limit must also hold for the bytes actually read.
            path = QStringLiteral("/proc/self/status");
        }
        // Both paths that can be a FIFO are covered, the name itself and the target of a link. The
        // guards must exist before the call, and their counts must still be zero after it.
        FifoRescue rescuePath(path);
        FifoRescue rescueTarget(fifo);
        // Starts filled so that stale data shows: an empty file must replace it with nothing, and
        // a refusal must clear it.
        QByteArray data("left over");
        QString reason;
        QCOMPARE(::readRegularFile(path, 16, &data, &reason), read);
        QCOMPARE(rescuePath.rescues() + rescueTarget.rescues(), 0);
        if (read) {
            QCOMPARE(data, content);
        } else {
            QVERIFY(data.isEmpty());
            QCOMPARE(reason, why);
        }
    }
};

ZARN_SANDBOX_TEST_MAIN(TestUtilDevices)
#include "tst_utildevices.moc"
