// The machine's tools: the blocking tool runner (exit status, output,
// time-out, working directory) and the argument lists of the flash erasers.

#include "systemtools.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QElapsedTimer>
#include <QFile>

using namespace zarn::test;

// Checks that systemtools::runCommand() reports a tool's success and output truthfully, and that
// the flash erasers call their tools with the right arguments. Small shell scripts stand for the
// tools in the runner's tests, each covering one way a program can end: normally, with an error,
// by a signal, by time-out or by never starting. The eraser tests put a stub at the tool's path,
// let it record its arguments, and then make it fail.
class TestSystemTools : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before each data row as well, so stubs and files are reset between
    // rows, not just between slots.
    void init() { Sandbox::instance().reset(); }

    // ok is true only for exit code 0. The output is expected on failure too, because it is what
    // explains the failure to the user.
    void runCommandResult_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("exit 0") << "echo fine" << QByteArray() << true << QByteArray("fine\n");
        // Both streams land in one buffer, in the order written.
        QTest::newRow("exit 2, standard error in the output")
            << "echo out; echo broken >&2; exit 2" << QByteArray() << false << QByteArray("out\nbroken\n");
        QTest::newRow("input reaches the program") << "cat" << QByteArray("partition script\n") << true
                                                   << QByteArray("partition script\n");
        // Without input the program sees end of input at once, so a tool
        // that reads standard input cannot hang.
        QTest::newRow("no input: end of input") << "cat; echo eof" << QByteArray() << true << QByteArray("eof\n");
        // $$ is the shell's own process id, so the program ends by a signal and has no exit code
        // of its own. That must count as failure.
        QTest::newRow("killed by a signal") << "echo before; kill -SEGV $$" << QByteArray() << false
                                            << QByteArray("before\n");
    }
    void runCommandResult()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, input);
        QFETCH(bool, ok);
        QFETCH(QByteArray, output);
        // Old content shows whether the buffer is replaced or appended to.
        QByteArray out = "previous content";
        QCOMPARE(systemtools::runCommand("/bin/sh", {"-c", script}, out, input, 10000, "/"), ok);
        QCOMPARE(out, output);
    }

    void runCommandThatCannotStart()
    {
        QByteArray out = "previous content";
        QVERIFY(!systemtools::runCommand("/usr/sbin/zarn-no-such-tool", {}, out, QByteArray(), -1, "/"));
        // The buffer is emptied even though no program ran, so a caller cannot take old text for
        // output of this call.
        QVERIFY(out.isEmpty());
    }

    void runCommandWorkingDirectory()
    {
        const QString dir = Sandbox::instance().makeTempDir("cwd");
        QByteArray out;
        QVERIFY(systemtools::runCommand("/bin/pwd", {}, out, QByteArray(), 10000, dir));
        // pwd ends its line with a line feed, hence trimmed().
        QCOMPARE(out.trimmed(), dir.toUtf8());
    }

    // The script notes its process id and then sleeps for 30 s under a limit of 500 ms. exec keeps
    // that id for the sleep, so the id in the file is the one that must be gone afterwards.
    void runCommandTimeoutKills()
    {
        const QString pidFile = Sandbox::instance().makeTempDir("pid") + "/pid";
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        const bool ok = systemtools::runCommand(
            "/bin/sh", {"-c", QString("echo started; echo $$ > %1; exec sleep 30").arg(pidFile)}, out, QByteArray(), 500, "/");
        QVERIFY(!ok);
        // Far above the limit to allow for slow machines, yet below 30 s, so simply waiting for
        // the program would fail here.
        QVERIFY(timer.elapsed() < 10000);
        // What was written before the kill is kept.
        QCOMPARE(out, QByteArray("started\n"));
        const qint64 pid = pidInFile(pidFile);
        QVERIFY(pid > 0);
        QVERIFY2(!processRuns(pid), "the timed-out program still runs");
    }

    // Offset and length 0 mean the whole device and add no options. Otherwise each option forms a
    // single argument together with its value, blank included.
    void flashWrappers_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QStringList>("argv");
        QTest::newRow("flash_erase") << "/usr/sbin/flash_erase" << "erase"
                                     << QStringList({"--quiet", "/dev/mtd3", "0", "0"});
        QTest::newRow("blkdiscard, whole device") << "/usr/sbin/blkdiscard" << "discard" << QStringList({"/dev/mmcblk0"});
        QTest::newRow("blkdiscard, range") << "/usr/sbin/blkdiscard" << "discard range"
                                           << QStringList({"-o 4096", "-l 8192", "/dev/mmcblk0"});
    }
    void flashWrappers()
    {
        QFETCH(QString, tool);
        QFETCH(QString, call);
        QFETCH(QStringList, argv);
        ToolStub stub = Sandbox::instance().stubTool(tool);
        stub.setOutput("tool says\n");
        QByteArray out;
        bool ok = false;
        if (call == "erase")
            ok = systemtools::flashErase("/dev/mtd3", out);
        else if (call == "discard")
            ok = systemtools::blkDiscard("/dev/mmcblk0", 0, 0, out);
        else
            ok = systemtools::blkDiscard("/dev/mmcblk0", 4096, 8192, out);
        QVERIFY(ok);
        QCOMPARE(out, QByteArray("tool says\n"));
        QCOMPARE(stub.calls().size(), 1);
        // mid(1) drops the program name in front of the arguments.
        QCOMPARE(stub.calls()[0].argv.mid(1), argv);

        // Comes after the call count was checked, since the next call is recorded too. Both
        // discard rows use the whole-device form here.
        stub.setExitCode(1);
        QVERIFY(call == "erase" ? !systemtools::flashErase("/dev/mtd3", out)
                                : !systemtools::blkDiscard("/dev/mmcblk0", 0, 0, out));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestSystemTools)
#include "tst_systemtools.moc"
