// DiscardThread on real loop devices and MtdEraseThread against a recording
// "flash_erase": order, the first failure stops, finished() comes last.

#include "discardthread.h"
#include "enginetest.h"
#include "mtderasethread.h"
#include "testmain.h"

#include <memory>

using namespace zarn::test;
using namespace enginetest;

namespace {

// Runs each erase thread to its end and compares the signals it emitted with the devices it
// reached. A slot first sets up its loop devices or its tool stub, then connects a SignalLog
// through record(), starts the thread and waits; log and recorded calls are read only after that.
// DiscardThread works on loop devices, so its effect is read back as bytes, while MtdEraseThread
// is judged by the argument lists its stub recorded. init() resets the sandbox before each slot
// and each data row.
template <typename Thread>
void record(Thread *t, SignalLog *log)
{
    // Without a receiver object the lambdas run directly in the emitting thread, so entries arrive
    // even though the test's own thread is blocked in wait() and runs no event loop.
    QObject::connect(t, &Thread::error, [log](const QString &m) { log->add(QStringLiteral("error"), m); });
    QObject::connect(t, &Thread::finished, [log] { log->add(QStringLiteral("finished")); });
}

// Drops texts and values but keeps the order, so that one list comparison covers both which
// signals came and when.
QStringList kinds(const SignalLog &log)
{
    QStringList r;
    for (const Event &e : log.events())
        r << e.kind;
    return r;
}

} // namespace

class TestEraseThreads : public QObject
{
    Q_OBJECT

private slots:
    void init() { Sandbox::instance().reset(); }

    void discardStopsAtFirstFailure()
    {
        Sandbox &sb = Sandbox::instance();
        const QString dir = sb.makeTempDir("discard");
        const int size = 1 << 20;
        QList<QByteArray> content;
        std::vector<std::unique_ptr<LoopDevice>> loops;
        for (int i = 0; i < 3; ++i) {
            content << randomBytes(size, quint32(20 + i));
            QVERIFY(writeFile(dir + QString("/d%1.img").arg(i), content[i]));
            // The second argument is true for the middle device alone, and that is the device
            // whose discard has to fail.
            loops.push_back(std::make_unique<LoopDevice>(dir + QString("/d%1.img").arg(i), i == 1));
            QVERIFY(loops.back()->isValid());
        }

        DiscardThread t({loops[0]->name(), loops[1]->name(), loops[2]->name()});
        SignalLog log;
        record(&t, &log);
        t.start();
        QVERIFY(t.wait(60000));

        // The failure is reported once and finished() still follows it, so a listener that waits
        // for finished() is released in either case.
        QCOMPARE(kinds(log), QStringList({"error", "finished"}));
        // The sentence, why the tool failed, and what it said.
        const QString head = "Discarding content on device " + loops[1]->path() + " failed (exited with code ";
        QVERIFY2(log.texts("error")[0].startsWith(head), qPrintable(log.texts("error")[0]));
        // The tool's exit code and its wording are not fixed here, only the shape: the code and a
        // bracket after the head, a line break, and at least one character behind it.
        QVERIFY(log.texts("error")[0].indexOf("\n") > head.size());
        QVERIFY(log.texts("error")[0].size() > log.texts("error")[0].indexOf("\n") + 1);
        // The three devices show where the thread stopped: the first reads as zeros, the second
        // kept its bytes, and the third kept them too because it was not reached.
        QCOMPARE(readDevice(loops[0]->path(), size), QByteArray(size, '\0'));
        QCOMPARE(readDevice(loops[1]->path(), size), content[1]);
        QCOMPARE(readDevice(loops[2]->path(), size), content[2]);
    }

    void mtdErase_data()
    {
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QString>("failing"); // device path the stub refuses
        QTest::addColumn<QStringList>("erased");
        QTest::addColumn<QStringList>("emitted");
        const QStringList nand{"mtd2", "mtd3", "mtd4", "mtd5"};
        QTest::newRow("raw NAND partitions") << nand << QString()
                                             << QStringList({"/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"})
                                             << QStringList({"finished"});
        // The refused device is in the list of erased ones because the stub records the call
        // before it fails. mtd4 and mtd5 are absent, which shows the stop.
        QTest::newRow("second fails") << nand << "/dev/mtd3" << QStringList({"/dev/mtd2", "/dev/mtd3"})
                                      << QStringList({"error", "finished"});
        QTest::newRow("empty list") << QStringList() << QString() << QStringList() << QStringList({"finished"});
    }
    void mtdErase()
    {
        QFETCH(QStringList, devices);
        QFETCH(QString, failing);
        QFETCH(QStringList, erased);
        QFETCH(QStringList, emitted);
        ToolStub stub = Sandbox::instance().stubTool("/usr/sbin/flash_erase");
        // In the stub's script "$2" is the device because "$1" is "--quiet". Only the call for the
        // failing path exits with 1.
        if (!failing.isEmpty())
            stub.setScript(QString("if [ \"$2\" = %1 ]; then echo 'bad block table broken'; exit 1; fi\n").arg(failing).toUtf8());

        MtdEraseThread t(devices);
        SignalLog log;
        record(&t, &log);
        t.start();
        QVERIFY(t.wait(30000));

        QStringList seen;
        for (const ToolCall &c : stub.calls()) {
            // A recorded call is the program, "--quiet", the device, "0" and "0". mid(3) takes all
            // that is left, so an extra argument at the end would fail as well.
            QCOMPARE(c.argv.mid(1, 1), QStringList("--quiet"));
            QCOMPARE(c.argv.mid(3), QStringList({"0", "0"}));
            seen << c.argv.value(2);
        }
        QCOMPARE(seen, erased);
        QCOMPARE(kinds(log), emitted);
        if (!failing.isEmpty())
            QCOMPARE(log.texts("error")[0], "Erasing device " + failing + " failed (exited with code 1)\nbad block table broken");
    }

    void discardEmptyList()
    {
        // The stub is there to prove that nothing is called: an empty list has to give finished()
        // without running the tool.
        ToolStub stub = Sandbox::instance().stubTool("/usr/sbin/blkdiscard");
        DiscardThread t({});
        SignalLog log;
        record(&t, &log);
        t.start();
        QVERIFY(t.wait(10000));
        QCOMPARE(kinds(log), QStringList({"finished"}));
        QVERIFY(stub.calls().isEmpty());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestEraseThreads)
#include "tst_erasethreads.moc"
