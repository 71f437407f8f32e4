// The image script runner (arguments, environment, exit code, the warning of
// a slow script), and the machine's tools as the writer lends them out.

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

    // The writer lends the machine's tools (systemtools.h) out under its
    // own names: each reaches its tool with the same arguments and gives
    // back what the tool said, or failure.
    void writerLendsTheTools_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("argv");
        QTest::newRow("runCommand") << "runCommand" << "/usr/sbin/zarn-tool" << QStringList({"one", "two"});
        QTest::newRow("flashErase") << "flashErase" << "/usr/sbin/flash_erase"
                                    << QStringList({"--quiet", "/dev/mtd3", "0", "0"});
        QTest::newRow("blkDiscard") << "blkDiscard" << "/usr/sbin/blkdiscard"
                                    << QStringList({"-o 4096", "-l 8192", "/dev/mmcblk0"});
        QTest::newRow("blkidValue") << "blkidValue" << "/sbin/blkid"
                                    << QStringList({"-s", "PARTUUID", "-o", "value", "/dev/sdz1"});
        QTest::newRow("getFsType") << "getFsType" << "/sbin/blkid" << QStringList({"-s", "TYPE", "-o", "value", "/dev/sdz1"});
        QTest::newRow("getLabel") << "getLabel" << "/sbin/blkid" << QStringList({"-s", "LABEL", "-o", "value", "/dev/sdz1"});
        QTest::newRow("getUuid") << "getUuid" << "/sbin/blkid" << QStringList({"-s", "UUID", "-o", "value", "/dev/sdz1"});
    }
    void writerLendsTheTools()
    {
        QFETCH(QString, call);
        QFETCH(QString, tool);
        QFETCH(QStringList, argv);
        ToolStub stub = Sandbox::instance().stubTool(tool);
        stub.setOutput("tool says\n");
        // What the call gives back: the tool's output, or nothing when it
        // counts the run as failed.
        auto lend = [&]() -> QByteArray {
            QByteArray out;
            bool ok = false;
            if (call == "runCommand")
                ok = MultiImageWriteThread::runCommand(tool, argv, out, QByteArray(), 10000, "/");
            else if (call == "flashErase")
                ok = MultiImageWriteThread::flashErase("/dev/mtd3", out);
            else if (call == "blkDiscard")
                ok = MultiImageWriteThread::blkDiscard("/dev/mmcblk0", 4096, 8192, out);
            else if (call == "blkidValue")
                return MultiImageWriteThread::blkidValue("/dev/sdz1", "PARTUUID");
            else if (call == "getFsType")
                return MultiImageWriteThread::getFsType("/dev/sdz1");
            else if (call == "getLabel")
                return MultiImageWriteThread::getLabel("/dev/sdz1");
            else
                return MultiImageWriteThread::getUuid("/dev/sdz1");
            return ok ? out.trimmed() : QByteArray();
        };
        QCOMPARE(lend(), QByteArray("tool says"));
        QCOMPARE(stub.calls().size(), 1);
        QCOMPARE(stub.calls()[0].argv.mid(1), argv);

        stub.setExitCode(1);
        QCOMPARE(lend(), QByteArray());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestRunners)
#include "tst_runners.moc"
