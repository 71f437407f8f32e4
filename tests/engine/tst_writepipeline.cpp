// The pipeline runner on its own: pipefail, the progress reader's life,
// and progress across the pipelines of one installation.

#include "configblock.h"
#include "enginetest.h"
#include "imagesource.h"
#include "installtest.h"
#include "testmain.h"
#include "util.h"
#include "writepipeline.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QProcess>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace zarn::test;
using namespace enginetest;

namespace {

const QString kFifo = QStringLiteral(ZARN_PROGRESS_FIFO);
const QString kPv = QStringLiteral("pv -b -n 2>" ZARN_PROGRESS_FIFO);

} // namespace

class TestWritePipeline : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        Sandbox::instance().reset();
        QVERIFY(createFifo(kFifo));
    }

    void pipefail_data()
    {
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("stderrHolds");
        QTest::newRow("all stages succeed") << "head -c 100000 /dev/zero | " + kPv + " | cat > /dev/null" << true
                                            << QByteArray();
        QTest::newRow("first stage fails") << "(head -c 1000 /dev/zero; echo source-broke >&2; exit 7) | " + kPv
                                                  + " | cat > /dev/null"
                                           << false << QByteArray("source-broke");
        QTest::newRow("middle stage fails") << "head -c 1000 /dev/zero | gzip -dc | " + kPv + " | cat > /dev/null"
                                            << false << QByteArray("gzip");
        QTest::newRow("last stage fails") << "head -c 1000 /dev/zero | " + kPv + " | (cat > /dev/null; exit 3)"
                                          << false << QByteArray();
        QTest::newRow("shell killed by a signal") << "echo x | " + kPv + " > /dev/null; kill -SEGV $$" << false
                                                  << QByteArray(ZARN_PIPELINE_SHELL ": ");
    }
    void pipefail()
    {
        QFETCH(QString, pipeline);
        QFETCH(bool, ok);
        QFETCH(QByteArray, stderrHolds);
        const PipelineResult r = runWritePipeline(pipeline, QString(), kFifo, [](int fd) { readProgressLines(fd, {}); });
        QCOMPARE(r.succeeded(), ok);
        QVERIFY2(r.failureOutput().contains(stderrHolds), r.failureOutput().constData());
    }

    void readerGetsEveryCount()
    {
        QList<qint64> counts;
        qint64 last = -2;
        const PipelineResult r = runWritePipeline(
            "head -c 3000000 /dev/zero | pv -q -L 2000000 | pv -b -n -i 0.1 2>" ZARN_PROGRESS_FIFO " | cat > /dev/null",
            QString(), kFifo, [&](int fd) { last = readProgressLines(fd, [&](qint64 v) { counts << v; }); });
        QVERIFY(r.succeeded());
        QVERIFY2(counts.size() >= 3, "expected several progress lines");
        for (int i = 1; i < counts.size(); ++i)
            QVERIFY(counts[i] >= counts[i - 1]);
        QCOMPARE(last, qint64(3000000));
    }

    // The reader must end with its pipeline whatever happened: "pv" that
    // never opens the FIFO, a shell that cannot start, a failing stage.
    void readerNeverOutlivesPipeline_data()
    {
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<QString>("workingDirectory");
        QTest::newRow("shell fails before pv") << "exit 1" << QString();
        QTest::newRow("shell cannot start") << kPv << "/no/such/directory";
        QTest::newRow("pv itself fails") << "echo x | pv --no-such-option 2>" ZARN_PROGRESS_FIFO << QString();
        QTest::newRow("success") << "echo x | " + kPv + " > /dev/null" << QString();
    }
    void readerNeverOutlivesPipeline()
    {
        QFETCH(QString, pipeline);
        QFETCH(QString, workingDirectory);
        // One pool thread, as on a single-core module: a reader left behind
        // would take it for good.
        const int maxThreads = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QAtomicInt readerEnded = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 3; ++i)
            runWritePipeline(pipeline, workingDirectory, kFifo, [&](int fd) {
                readProgressLines(fd, {});
                readerEnded.ref();
            });
        QThreadPool::globalInstance()->setMaxThreadCount(maxThreads);
        QCOMPARE(readerEnded.loadAcquire(), 3);
        // The pool counts a thread as active for a moment after its task
        // has reported the end; a reader that never ends would stay.
        QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 5000);
        QVERIFY(timer.elapsed() < 20000);
    }

    void missingFifoFailsBeforeTheShell()
    {
        ::unlink(ZARN_PROGRESS_FIFO);
        const QString marker = Sandbox::instance().makeTempDir("m") + "/ran";
        bool readerRan = false;
        const PipelineResult r
            = runWritePipeline("touch " + marker, QString(), kFifo, [&](int) { readerRan = true; });
        QVERIFY(!r.succeeded());
        QVERIFY(!r.setupError.isEmpty());
        QVERIFY(!readerRan);
        QVERIFY(!QFile::exists(marker));
    }

    void regularFileIsNoFifo()
    {
        ::unlink(ZARN_PROGRESS_FIFO);
        QVERIFY(writeFile(kFifo, "stale"));
        const PipelineResult r = runWritePipeline("true", QString(), kFifo, [](int fd) { readProgressLines(fd, {}); });
        QVERIFY(!r.succeeded());
        QVERIFY(r.setupError.contains("named pipe"));
    }

    void progressLineParsing_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<qint64>>("counts");
        QTest::addColumn<qint64>("last");
        QTest::newRow("running totals") << QByteArray("100\n250\n250\n") << QList<qint64>{100, 250, 250} << qint64(250);
        QTest::newRow("blanks and a release line") << QByteArray(" 7 \n\nabc\n9") << QList<qint64>{7, 9} << qint64(9);
        QTest::newRow("nothing") << QByteArray() << QList<qint64>{} << qint64(-1);
        QTest::newRow("beyond 32 bits") << QByteArray("8589934592\n") << QList<qint64>{8589934592LL}
                                        << qint64(8589934592LL);
    }
    void progressLineParsing()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<qint64>, counts);
        QFETCH(qint64, last);
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        QCOMPARE(::write(fds[1], input.constData(), size_t(input.size())), ssize_t(input.size()));
        ::close(fds[1]);
        QList<qint64> seen;
        QCOMPARE(readProgressLines(fds[0], [&](qint64 v) { seen << v; }), last);
        ::close(fds[0]);
        QCOMPARE(seen, counts);
    }

    // Two pipelines of one installation: the second continues where the
    // first ended.
    void progressAccumulatesAcrossPipelines()
    {
        Sandbox &sb = Sandbox::instance();
        const QString folder = sb.makeTempDir("image");
        QVERIFY(writeJson(folder + "/image.json", {{"name", "P"}}));
        QVERIFY(writeFile(folder + "/a.bin", QByteArray(100, 'a')));
        QVERIFY(writeFile(folder + "/b.bin", QByteArray(50, 'b')));
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
        MultiImageWriteThread writer(cb.get(), nullptr);
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        SignalLog events;
        recordWriter(&writer, &events);
        const QString out = sb.makeTempDir("out");
        for (const char *f : {"a.bin", "b.bin"}) {
            const QString pipeline = QStringLiteral("%1 | %2 | cat > %3")
                                         .arg(MultiImageWriteThread::sourceCommand(QString(), f),
                                              MultiImageWriteThread::getUncompressCommand(f, false), out + "/" + f);
            QVERIFY(writer.runWriteCommand(pipeline, false));
        }
        const QList<qint64> progress = events.values("progress");
        QVERIFY(progress.contains(100));
        QCOMPARE(progress.last(), qint64(150));
        QCOMPARE(writer.getBytesWritten(), qint64(150));
        QCOMPARE(events.of("error").size(), 0);
    }

    // Large blocks must not change a single byte on the device: each form
    // leaves what dd's own default geometry would (512-byte blocks, single
    // bytes at an offset), with input arriving in uneven pieces as from a
    // decompressor and not a whole number of blocks long.
    void largeBlocksWriteTheSameBytes_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("options");
        QTest::addColumn<qint64>("expectedAt");
        QTest::addColumn<qint64>("expectedLength"); // -1: all of the input
        QTest::newRow("no offset") << qint64(0) << "" << qint64(0) << qint64(-1);
        QTest::newRow("odd offset") << qint64(12345) << "" << qint64(12345) << qint64(-1);
        QTest::newRow("aligned offset") << qint64(8192) << "" << qint64(8192) << qint64(-1);
        const qint64 nearEnd = (16 << 20) - (9 << 20) - 777 - 1;
        QTest::newRow("offset near the end") << nearEnd << "" << nearEnd << qint64(-1);
        QTest::newRow("notrunc") << qint64(0) << "conv=notrunc" << qint64(0) << qint64(-1);
        QTest::newRow("512-byte seek") << qint64(0) << "seek=3" << qint64(3 * 512) << qint64(-1);
        QTest::newRow("count at an offset counts bytes") << qint64(777) << "count=100" << qint64(777) << qint64(100);
    }
    void largeBlocksWriteTheSameBytes()
    {
        QFETCH(qint64, offset);
        QFETCH(QString, options);
        QFETCH(qint64, expectedAt);
        QFETCH(qint64, expectedLength);
        Sandbox &sb = Sandbox::instance();
        const QString dir = sb.makeTempDir("geometry");
        const QByteArray before = randomBytes(16 << 20, 11);
        const QByteArray input = randomBytes((9 << 20) + 777, 12);
        QVERIFY(writeFile(dir + "/dev.img", before));
        QVERIFY(writeFile(dir + "/in", input));
        LoopDevice loop(dir + "/dev.img");

        const QString stage = MultiImageWriteThread::rawDdWriterStage(loop.path(), offset, options);
        // No pipefail: "count" ends dd early and the feeder then dies of
        // SIGPIPE, which is not what is compared here.
        const QString pipeline = QString("(for c in $(seq 0 9); do dd if=%1 bs=1000000 skip=$c count=1 status=none; "
                                         "sleep 0.005; done) | %2 status=none")
                                     .arg(dir + "/in", stage);
        QCOMPARE(QProcess::execute("/bin/bash", {"-c", pipeline}), 0);

        QByteArray expected = before;
        expected.replace(int(expectedAt), int(expectedLength < 0 ? input.size() : expectedLength),
                         expectedLength < 0 ? input : input.left(int(expectedLength)));
        QCOMPARE(firstDifference(readDevice(loop.path(), before.size()), expected), qint64(-1));
    }

    // The checksum stage is switched off everywhere, but when it is on, a
    // pipeline that fails before "tee" opens its FIFO must not leave the
    // writer waiting for "md5sum".
    void checksumStage_data()
    {
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<bool>("ok");
        QTest::newRow("checksummed copy") << "printf abc | " + MultiImageWriteThread::getUncompressCommand("a.img", true)
                                                 + " > /dev/null"
                                          << true;
        QTest::newRow("fails before tee") << "exit 1" << false;
    }
    void checksumStage()
    {
        QFETCH(QString, pipeline);
        QFETCH(bool, ok);
        const QString folder = Sandbox::instance().makeTempDir("image");
        QVERIFY(writeJson(folder + "/image.json", {{"name", "P"}}));
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
        MultiImageWriteThread writer(cb.get(), nullptr); // creates the checksum FIFO
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(writer.runWriteCommand(pipeline, true), ok);
        QVERIFY(timer.elapsed() < 20000);
    }

    void failedPipelineReportsOnce()
    {
        const QString folder = Sandbox::instance().makeTempDir("image");
        QVERIFY(writeJson(folder + "/image.json", {{"name", "P"}}));
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
        MultiImageWriteThread writer(cb.get(), nullptr);
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        QVERIFY(!writer.runWriteCommand("cat 'missing.bin' | " + kPv + " > /dev/null", false));
        QVERIFY(writer.failed());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestWritePipeline)
#include "tst_writepipeline.moc"
