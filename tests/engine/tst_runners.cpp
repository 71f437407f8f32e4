// The blocking runners: exit status, output, time-out, script environment,
// and the argument lists of the flash wrappers.

#include "configblock.h"
#include "enginetest.h"
#include "imagesource.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"
#include "scriptrunner.h"
#include "testmain.h"

#include <QDir>
#include <QElapsedTimer>

#include <memory>

using namespace zarn::test;
using namespace enginetest;

class TestRunners : public QObject
{
    Q_OBJECT

private slots:
    void init() { Sandbox::instance().reset(); }

    void runCommandResult_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("exit 0") << "echo fine" << QByteArray() << true << QByteArray("fine\n");
        QTest::newRow("exit 2, standard error in the output")
            << "echo out; echo broken >&2; exit 2" << QByteArray() << false << QByteArray("out\nbroken\n");
        QTest::newRow("input reaches the program") << "cat" << QByteArray("partition script\n") << true
                                                   << QByteArray("partition script\n");
        // Without input the program sees end of input at once, so a tool
        // that reads standard input cannot hang.
        QTest::newRow("no input: end of input") << "cat; echo eof" << QByteArray() << true << QByteArray("eof\n");
        QTest::newRow("killed by a signal") << "echo before; kill -SEGV $$" << QByteArray() << false
                                            << QByteArray("before\n");
    }
    void runCommandResult()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, input);
        QFETCH(bool, ok);
        QFETCH(QByteArray, output);
        QByteArray out = "previous content";
        QCOMPARE(MultiImageWriteThread::runCommand("/bin/sh", {"-c", script}, out, input, 10000, "/"), ok);
        QCOMPARE(out, output);
    }

    void runCommandThatCannotStart()
    {
        QByteArray out = "previous content";
        QVERIFY(!MultiImageWriteThread::runCommand("/usr/sbin/zarn-no-such-tool", {}, out, QByteArray(), -1, "/"));
        QVERIFY(out.isEmpty());
    }

    void runCommandWorkingDirectory()
    {
        const QString dir = Sandbox::instance().makeTempDir("cwd");
        QByteArray out;
        QVERIFY(MultiImageWriteThread::runCommand("/bin/pwd", {}, out, QByteArray(), 10000, dir));
        QCOMPARE(out.trimmed(), dir.toUtf8());
    }

    void runCommandTimeoutKills()
    {
        const QString pidFile = Sandbox::instance().makeTempDir("pid") + "/pid";
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        const bool ok = MultiImageWriteThread::runCommand(
            "/bin/sh", {"-c", QString("echo started; echo $$ > %1; exec sleep 30").arg(pidFile)}, out, QByteArray(), 500, "/");
        QVERIFY(!ok);
        QVERIFY(timer.elapsed() < 10000);
        QCOMPARE(out, QByteArray("started\n"));
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pid = f.readAll().trimmed();
        bool isNumber = false;
        const qint64 number = pid.toLongLong(&isNumber);
        QVERIFY(isNumber);
        QVERIFY2(!processRuns(number), "the timed-out program still runs");
    }

    void runScriptEnvironment()
    {
        Sandbox &sb = Sandbox::instance();
        const QString folder = sb.makeTempDir("image");
        QVERIFY(writeJson(folder + "/image.json", {{"name", "Script Image"}}));
        // Each fact on its own line; "cat" proves standard input is empty and
        // closed (it would wait forever on an open pipe).
        QVERIFY(writeFile(folder + "/s.sh", "echo \"args=$#\"\n"
                                            "printf '%s|' \"$1\" \"$2\" \"$3\" \"$4\"; echo\n"
                                            "echo \"cwd=$(pwd)\"\n"
                                            "echo \"stdin=$(cat)\"\n"
                                            "env | sort\n"
                                            "echo on-stderr >&2\n"));
        qputenv("ZARN_LEAK", "1");
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.2B", "01234567"));
        MultiImageWriteThread writer(cb.get(), nullptr);
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        QByteArray out;
        QVERIFY(writer.runScript(folder + "/s.sh", out));
        qunsetenv("ZARN_LEAK");

        const QList<QByteArray> lines = out.split('\n');
        QCOMPARE(lines.value(0), QByteArray("args=4"));
        QCOMPARE(lines.value(1), ("0040|V1.2B|" + cb->getSerialNumber() + "|" + folder + "|").toUtf8());
        QCOMPARE(lines.value(2), ("cwd=" + folder).toUtf8());
        QCOMPARE(lines.value(3), QByteArray("stdin="));
        QStringList env;
        for (int i = 4; i < lines.size(); ++i)
            if (lines[i].contains('='))
                env << QString::fromUtf8(lines[i]);
        // PATH, plus what the shell itself adds (dash: PWD).
        QCOMPARE(env, QStringList({"PATH=/bin:/usr/bin:/sbin:/usr/sbin", "PWD=" + folder}));
        QVERIFY(out.contains("on-stderr"));
    }

    void runScriptExitCode()
    {
        const QString folder = Sandbox::instance().makeTempDir("image");
        QVERIFY(writeJson(folder + "/image.json", {{"name", "Script Image"}}));
        QVERIFY(writeFile(folder + "/fail.sh", "echo why >&2; exit 4\n"));
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.2B", "01234567"));
        MultiImageWriteThread writer(cb.get(), nullptr);
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        QByteArray out;
        ProcessResult result;
        QVERIFY(!writer.runScript(folder + "/fail.sh", out, &result));
        QCOMPARE(out, QByteArray("why\n"));
        QCOMPARE(failureText("Error executing error script", result),
                 QString("Error executing error script (exited with code 4)\nwhy"));
    }

    // A script that runs past the warning interval is mentioned in the log
    // and still runs to its end: its exit code decides. The writer's
    // interval is 30 s; the same runner is tried here with a short one.
    void slowScriptIsWarnedAboutAndStillDecides_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("ends well") << 0;
        QTest::newRow("ends badly") << 5;
    }
    void slowScriptIsWarnedAboutAndStillDecides()
    {
        QFETCH(int, exitCode);
        QCOMPARE(MultiImageWriteThread::ScriptWarningMs, 30000);
        const QString folder = Sandbox::instance().makeTempDir("image");
        QVERIFY(writeFile(folder + "/slow.sh", QString("sleep 1; echo finished; exit %1\n").arg(exitCode).toUtf8()));
        const ProcessSpec spec = imageScriptSpec(folder + "/slow.sh", "0040", "V1.2B", "01234567", folder);
        QTest::ignoreMessage(QtDebugMsg, "Warning: Script took longer than 0.2s.");
        QElapsedTimer timer;
        timer.start();
        const ProcessResult r = runImageScript(spec, 200);
        QVERIFY(timer.elapsed() >= 1000);
        QCOMPARE(r.succeeded(), exitCode == 0);
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(r.output, QByteArray("finished\n"));
    }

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
            ok = MultiImageWriteThread::flashErase("/dev/mtd3", out);
        else if (call == "discard")
            ok = MultiImageWriteThread::blkDiscard("/dev/mmcblk0", 0, 0, out);
        else
            ok = MultiImageWriteThread::blkDiscard("/dev/mmcblk0", 4096, 8192, out);
        QVERIFY(ok);
        QCOMPARE(out, QByteArray("tool says\n"));
        QCOMPARE(stub.calls().size(), 1);
        QCOMPARE(stub.calls()[0].argv.mid(1), argv);

        stub.setExitCode(1);
        QVERIFY(call == "erase" ? !MultiImageWriteThread::flashErase("/dev/mtd3", out)
                                : !MultiImageWriteThread::blkDiscard("/dev/mmcblk0", 0, 0, out));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestRunners)
#include "tst_runners.moc"
