// The harness itself: fixtures, stubs and loop devices behave as the other
// suites rely on, and nothing reaches the host.
#include "httptestserver.h"
#include "runprogram.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace zarn::test;


// Exercises the sandbox from both sides: a test places fixtures, stubs, mounts or loop devices
// through Sandbox::instance(), then looks at them from this process or from a child started with
// runProgram(). The sandbox is one shared instance, so init() resets it before each test, and
// several tests call reset() themselves to check what disappears and what stays. Kept host folders
// are registered before a tree is laid over them. For loop devices, partition nodes are expected
// once udevadm settle has run after sfdisk. The last tests cover the local HTTP server and the
// loopback interface.
class TestSandbox : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and every data row, so no row sees the
    // fixtures of the one before.
    void init() { Sandbox::instance().reset(); }

    void fixtureFilesAreSeenByChildren_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("soc id") << "/sys/bus/soc/devices/soc0/soc_id";
        QTest::newRow("proc mtd") << "/proc/mtd";
        QTest::newRow("device tree") << "/proc/device-tree/compatible";
        QTest::newRow("hostname") << "/etc/hostname";
        QTest::newRow("udc state") << "/sys/class/udc/ci_hdrc.0/state";
    }
    // The file is read back by cat and not by this process, because the programs under test start
    // tools that must see the same fixture at the real path.
    void fixtureFilesAreSeenByChildren()
    {
        QFETCH(QString, path);
        Sandbox::instance().writeFile(path, "fixture\n");
        QCOMPARE(runProgram("cat", {path}), QByteArray("fixture\n"));
    }

    void procAndEtcStillWork()
    {
        // The shadows keep the real entries reachable.
        QVERIFY(QFile::exists("/proc/self/mounts"));
        QVERIFY(QFile::exists("/etc/passwd"));
        QVERIFY(!runProgram("cat", {"/proc/mounts"}).isEmpty());
        Sandbox::instance().removePath("/etc/hostname");
        QVERIFY(!QFile::exists("/etc/hostname"));
    }

    // The last two checks are the other half of the rule: reset() clears fixtures but must leave
    // the basic entries that programs expect.
    void resetRemovesFixtures()
    {
        Sandbox::instance().writeFile("/proc/mtd", "x");
        Sandbox::instance().writeFile("/run/media/x", "x");
        Sandbox::instance().reset();
        QVERIFY(!QFile::exists("/proc/mtd"));
        QVERIFY(!QFile::exists("/run/media/x"));
        QVERIFY(QFile::exists("/dev/null"));
        QVERIFY(QFile::exists("/var/volatile"));
    }

    // /boot is the sandbox's own: what a test mounts or writes there never
    // reaches the host's kernels, and reset() takes it away.
    void bootIsPrivate()
    {
        // The test mounts on /boot, which needs an existing directory as mount point.
        if (!QFileInfo("/boot").isDir())
            QSKIP("this machine has no /boot");
        Sandbox &sb = Sandbox::instance();
        // Hidden entries are listed too; otherwise a dot file from the host's /boot would go
        // unnoticed.
        QVERIFY(QDir("/boot").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        const QString fixture = sb.makeTempDir("bootfs");
        QFile marker(fixture + "/config.txt");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        // With the bind mount in place, /boot and the fixture folder are the same directory. The
        // write to /boot/cmdline.txt must therefore turn up in the fixture folder, which shows
        // that writeFile() goes through a mount made by a test and not beneath it.
        runProgram("/usr/bin/mount", {"--bind", fixture, "/boot"});
        QVERIFY(QFile::exists("/boot/config.txt"));
        sb.writeFile("/boot/cmdline.txt", "x\n");
        QVERIFY(QFile::exists(fixture + "/cmdline.txt"));
        sb.reset();
        QVERIFY(!QFile::exists("/boot/config.txt"));
        QVERIFY(!QFile::exists("/boot/cmdline.txt"));
        // After reset() the mount is gone, but /boot must still take new fixtures.
        sb.writeFile("/boot/x", "x");
        QVERIFY(QFile::exists("/boot/x"));
    }

    void shadowTreeTakesFixturesUntilReset()
    {
        Sandbox &sb = Sandbox::instance();
        sb.shadowTree("/usr/share");
        sb.writeFile("/usr/share/zarn/keymaps/us.qmap", "us\n");
        QCOMPARE(runProgram("cat", {"/usr/share/zarn/keymaps/us.qmap"}), QByteArray("us\n"));
        QVERIFY(QFileInfo("/usr/share/doc").isDir()); // the real entries stay reachable
        sb.reset();
        QVERIFY(!QFile::exists("/usr/share/zarn/keymaps/us.qmap"));
        QVERIFY(QFileInfo("/usr/share/doc").isDir());
    }

    // Host folders kept reachable (a checkout and a state folder below /tmp
    // or /var) show through a tree laid over them, at their own paths and
    // with the access they were kept with; the rest of the covered tree is
    // gone (tmpfs) or read-only (shadow), and what is written through them
    // is in the host's folders.
    void keptPathsShowThroughTreesLaidOverThem_data()
    {
        QTest::addColumn<bool>("shadow");
        QTest::newRow("tmpfs, as the simulator's /tmp") << false;
        QTest::newRow("shadow, as /var") << true;
    }
    void keptPathsShowThroughTreesLaidOverThem()
    {
        QFETCH(bool, shadow);
        Sandbox &sb = Sandbox::instance();
        // A temporary folder plays the host's tree. Its files are written before anything is laid
        // over it, so they are the originals that the checks after reset() compare with.
        const QString host = sb.makeTempDir("host");
        QVERIFY(writeFile(host + "/lib/checkout/CMakeLists.txt", "sources\n"));
        QVERIFY(writeFile(host + "/lib/checkout/build/app/zarn", "binary\n"));
        QVERIFY(writeFile(host + "/state/env", "SIM_TOKEN=1\n"));
        QVERIFY(writeFile(host + "/lib/other/file", "someone else's\n"));
        QString why;
        // The flag says whether the folder stays writable. The build folder is kept writable
        // inside a checkout kept read-only, so below the same path CMakeLists.txt must refuse a
        // write while build/screenshots/shot.png accepts one.
        QVERIFY2(keepHostPath(host + "/lib/checkout", false, &why), qPrintable(why));
        QVERIFY2(keepHostPath(host + "/lib/checkout/build", true, &why), qPrintable(why));
        QVERIFY2(keepHostPath(host + "/state", true, &why), qPrintable(why));
        if (shadow)
            sb.shadowTree(host);
        else
            QVERIFY2(sb.privateTree(host, "mode=0755", &why), qPrintable(why));

        QCOMPARE(readFile(host + "/lib/checkout/CMakeLists.txt"), QByteArray("sources\n"));
        QCOMPARE(runProgram("cat", {host + "/lib/checkout/build/app/zarn"}), QByteArray("binary\n"));
        QVERIFY(!writeFile(host + "/lib/checkout/CMakeLists.txt", "changed\n"));
        QVERIFY(writeFile(host + "/lib/checkout/build/screenshots/shot.png", "png"));
        QVERIFY(writeFile(host + "/state/zarn.log", "log\n"));
        // This file was not kept, so it tells the two trees apart: the shadow (true) still shows
        // it, the tmpfs (false) hides it.
        QCOMPARE(QFileInfo::exists(host + "/lib/other/file"), shadow);
        // A shadow's links reach the host's files read-only; a tmpfs takes
        // what is written (below: the host's file stays as it was).
        QCOMPARE(writeFile(host + "/lib/other/file", "changed\n"), !shadow);

        // Once the covering tree is gone, the paths lead to the host's folders again. What was
        // written to build and state must have stayed, while the "changed" text written into the
        // tmpfs must have vanished with it.
        sb.reset();
        QCOMPARE(readFile(host + "/lib/checkout/CMakeLists.txt"), QByteArray("sources\n"));
        QCOMPARE(readFile(host + "/lib/checkout/build/screenshots/shot.png"), QByteArray("png"));
        QCOMPARE(readFile(host + "/state/zarn.log"), QByteArray("log\n"));
        QCOMPARE(readFile(host + "/lib/other/file"), QByteArray("someone else's\n"));
    }

    void keepHostPathRefuses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "/zarn-no-such-folder" << "/zarn-no-such-folder does not exist";
        for (const char *tree : {"/var", "/var/tmp", "/mnt", "/run", "/etc"})
            QTest::newRow(tree) << tree
                                << QString("%1 is one of the trees the sandbox replaces with its own; choose a folder below it")
                                       .arg(tree);
        // The empty path is only a marker: the test replaces it with a folder that it prepares
        // itself, as no fixed path could have this property.
        QTest::newRow("unbindable") << "" << "cannot be bind-mounted: Invalid argument";
    }
    void keepHostPathRefuses()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        Sandbox &sb = Sandbox::instance();
        QString unbindable;
        if (path.isEmpty()) {
            unbindable = sb.makeTempDir("unbindable");
            QVERIFY(runTool("mount", {"-t", "tmpfs", "tmpfs", unbindable}));
            // The kernel refuses to bind-mount anything from an unbindable mount and reports
            // EINVAL, the "Invalid argument" the row expects. The folder below is really created,
            // so the refusal cannot come from a missing path.
            QVERIFY(runTool("mount", {"--make-unbindable", unbindable}));
            path = unbindable + "/state";
            QVERIFY(QDir().mkpath(path));
        }
        QString why;
        const bool kept = keepHostPath(path, true, &why);
        // Unmounted before the checks, because a failing QVERIFY returns at once and would leave
        // the mount behind.
        if (!unbindable.isEmpty())
            runTool("umount", {unbindable});
        QVERIFY(!kept);
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    void stubRecordsArgvStdinAndExitCode()
    {
        ToolStub stub = Sandbox::instance().stubTool("/usr/sbin/flash_erase");
        stub.setExitCode(3);
        stub.setOutput("erased\n");
        stub.setCaptureStdin(true);
        int code = 0;
        // The argument with a blank and the empty one would be split or lost if the stub recorded
        // its command line as plain text; calls() must give them back one by one, with the
        // program's path first.
        const QByteArray out = runProgram("/usr/sbin/flash_erase", {"--quiet", "a b", ""}, &code, "payload");
        QCOMPARE(code, 3);
        QCOMPARE(out, QByteArray("erased\n"));
        const auto calls = stub.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].argv, QStringList({"/usr/sbin/flash_erase", "--quiet", "a b", ""}));
        QCOMPARE(calls[0].stdinData, QByteArray("payload"));
        Sandbox::instance().reset();
        // The real tool is back.
        QVERIFY(!runProgram("/usr/sbin/flash_erase", {"--help"}).contains("erased"));
    }

    void stubOverMissingToolAndOnPath()
    {
        ToolStub wince = Sandbox::instance().stubPathTool("flash_wince");
        ToolStub mmc = Sandbox::instance().stubTool("/usr/sbin/zarn-no-such-tool");
        // Starts at -1 so that the 0 expected below can only come from a run that really reported
        // its exit code.
        int code = -1;
        runProgram("flash_wince", {"-n", "32"}, &code);
        QCOMPARE(code, 0);
        runProgram("/usr/sbin/zarn-no-such-tool", {"x"}, &code);
        QCOMPARE(code, 0);
        QCOMPARE(wince.calls().size(), 1);
        // value() yields a default when there is no such entry, so a stub that was never called
        // fails the comparison instead of reading out of range.
        QCOMPARE(mmc.calls().value(0).argv.value(1), QString("x"));
        // Other tools of the shadowed directory are still there.
        QVERIFY(QFile::exists("/usr/sbin/sfdisk"));
        Sandbox::instance().reset();
        QVERIFY(!QFile::exists("/usr/sbin/zarn-no-such-tool"));
    }

    void loopDeviceWithAliasGetsPartitionNodes()
    {
        Sandbox &sb = Sandbox::instance();
        // 64 << 20 is 64 MiB, or 131072 sectors of 512 bytes. The first partition below covers
        // sectors 8192 to 16383, and the second starts right after it and takes the rest.
        const QString image = makeImageFile(sb.makeTempDir() + "/disk.img", 64 << 20);
        LoopDevice loop(image);
        QVERIFY(loop.isValid());
        loop.addAlias("mmcblk0");
        sb.makeSymlink("mmcblk0", "/dev/emmc");
        QCOMPARE(QFile::symLinkTarget("/dev/emmc"), QString("/dev/mmcblk0"));
        QCOMPARE(QFile("/sys/class/block/mmcblk0/size").exists(), true);

        int code = -1;
        const QByteArray out = runProgram("/usr/sbin/sfdisk", {"-q", "/dev/mmcblk0"}, &code, "start=8192,size=8192,type=83\nstart=16384,type=83\n");
        QVERIFY2(code == 0, out.constData());
        // Writing the table alone must not make the node appear; it comes with udevadm settle.
        // Code that forgets to settle thus fails here as well.
        QVERIFY(!QFile::exists("/dev/mmcblk0p1"));
        runProgram("/sbin/udevadm", {"settle"}, &code);
        QCOMPARE(code, 0);
        QVERIFY(QFile::exists("/dev/mmcblk0p1"));
        QVERIFY(QFile::exists("/dev/mmcblk0p2"));
        QVERIFY(QFile::exists(loop.path() + "p1"));
        QCOMPARE(QFile("/sys/class/block/mmcblk0p1/size").open(QIODevice::ReadOnly), true);
        QFile size("/sys/class/block/mmcblk0p1/size");
        size.open(QIODevice::ReadOnly);
        // sysfs counts in 512-byte sectors, so 8192 is the size given to sfdisk, 4 MiB.
        QCOMPARE(size.readAll().trimmed(), QByteArray("8192"));

        // A file system on a partition node is the loop's partition.
        QCOMPARE(runProgram("/sbin/mkfs.ext4", {"-q", "-L", "zarnsbtest", "/dev/mmcblk0p2"}, &code).isEmpty(), true);
        QCOMPARE(runProgram("/sbin/blkid", {"-s", "LABEL", "-o", "value", "/dev/mmcblk0p2"}).trimmed(), QByteArray("zarnsbtest"));
        // Only the prefix is checked, since the same partition can be found under the loop
        // device's name as well as under the alias.
        QVERIFY(runProgram("/sbin/findfs", {"LABEL=zarnsbtest"}).startsWith("/dev/"));

        // A gap in the numbers: partition 3 without 2.
        runProgram("/usr/sbin/sfdisk", {"-q", "/dev/mmcblk0"}, &code,
            "/dev/mmcblk0p1 : start=8192,size=8192,type=83\n/dev/mmcblk0p3 : start=16384,size=8192,type=83\n");
        runProgram("/sbin/udevadm", {"settle"});
        QVERIFY(QFile::exists("/dev/mmcblk0p1"));
        QVERIFY(!QFile::exists("/dev/mmcblk0p2"));
        QVERIFY(QFile::exists("/dev/mmcblk0p3"));

        // One partition fewer: the stale node goes.
        runProgram("/usr/sbin/sfdisk", {"-q", "/dev/mmcblk0"}, &code, "start=8192,size=8192,type=83\n");
        runProgram("/sbin/udevadm", {"settle"});
        QVERIFY(QFile::exists("/dev/mmcblk0p1"));
        QVERIFY(!QFile::exists("/dev/mmcblk0p2"));
    }

    void readOnlyLoopRefusesWrites()
    {
        Sandbox &sb = Sandbox::instance();
        const QString image = makeImageFile(sb.makeTempDir() + "/ro.img", 1 << 20);
        // The second argument attaches the image read-only; dd must then end with a non-zero code
        // even for a single block.
        LoopDevice loop(image, true);
        int code = 0;
        runProgram("dd", {"if=/dev/zero", "of=" + loop.path(), "count=1"}, &code);
        QVERIFY(code != 0);
    }

    void httpServerRoutes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("curlArgs");
        QTest::addColumn<int>("curlExit");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("file") << "f.bin" << QStringList() << 0 << QByteArray("0123456789");
        QTest::newRow("range") << "f.bin" << QStringList{"-r", "4-"} << 0 << QByteArray("456789");
        // curl exits with 22 when --fail meets an HTTP error status, and prints no body.
        QTest::newRow("404") << "missing" << QStringList{"--fail"} << 22 << QByteArray();
        QTest::newRow("redirect") << "redirect/302/f.bin" << QStringList{"-L"} << 0 << QByteArray("0123456789");
        // The connection ends after 3 of the 10 bytes. curl reports a partial transfer as 18 but
        // has already written out what it received, hence "012".
        QTest::newRow("drop") << "drop/3/f.bin" << QStringList() << 18 << QByteArray("012");
    }
    void httpServerRoutes()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, curlArgs);
        QFETCH(int, curlExit);
        QFETCH(QByteArray, body);
        const QString root = Sandbox::instance().makeTempDir("www");
        QFile f(root + "/f.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        f.close();
        HttpTestServer server(root);
        QVERIFY(server.isRunning());
        QProcess curl;
        curl.start("curl", QStringList{"-s"} + curlArgs + QStringList{server.url(path)});
        // This wait blocks without running the thread's event loop, so the server has to answer
        // independently of it.
        QVERIFY(curl.waitForFinished(10000));
        QCOMPARE(curl.exitCode(), curlExit);
        QCOMPARE(curl.readAllStandardOutput(), body);
    }

    void loopbackIsUp()
    {
        int code = -1;
        // Port 0 lets the kernel pick a free port. The connection completes from the listen
        // backlog without an accept(), so one process is enough; if loopback were down, the Python
        // exception would give a non-zero exit code.
        runProgram("python3", {"-c", "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); "
                              "c=socket.create_connection(s.getsockname())"}, &code);
        QCOMPARE(code, 0);
    }
};

ZARN_SANDBOX_TEST_MAIN(TestSandbox)
#include "tst_sandbox.moc"
