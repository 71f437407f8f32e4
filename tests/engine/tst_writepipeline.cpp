// The pipeline runner on its own: pipefail, the progress reader's life,
// and progress across the pipelines of one installation.

#include "configblock.h"
#include "enginetest.h"
#include "imagemapkeys.h"
#include "imagesource.h"
#include "installtest.h"
#include "moduleinformation.h"
#include "pipelinestages.h"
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

const QString kFifo = QStringLiteral("/var/volatile/pvpipe");
// Built from kFifo, which must stay defined above it: within one source file such objects are
// initialised in the order of their definition.
const QString kPv = "pv -b -n 2>" + kFifo;

} // namespace

// Runs real shells, FIFOs and loop devices through runWritePipeline(), which takes the pipeline
// text, a working directory, the progress FIFO and a reader callback. pv writes its counts into
// the FIFO while the callback reads them with readProgressLines(), so each test depends on both
// ends finishing. The FIFO has to exist before a run, and the selected shell is remembered for the
// whole process; init() therefore renews both.
class TestWritePipeline : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        Sandbox::instance().reset();
        // A shell selected under an earlier test's stub would otherwise be used on here, as the
        // choice outlives the sandbox reset.
        forgetPipelineShell();
        QVERIFY(createFifo(kFifo));
    }

    void pipefail_data()
    {
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("failureHolds");
        QTest::newRow("all stages succeed") << "head -c 100000 /dev/zero | " + kPv + " | cat > /dev/null" << true
                                            << QString();
        // Without pipefail the pipeline would end with the 0 of the last cat. The expected text
        // also shows that the stage's standard error follows the exit code on a new line.
        QTest::newRow("first stage fails") << "(head -c 1000 /dev/zero; echo source-broke >&2; exit 7) | " + kPv
                                                  + " | cat > /dev/null"
                                           << false << "(exited with code 7)\nsource-broke";
        // Zeros are no gzip data, so gzip fails in the middle. Just its name is looked for, as the
        // wording of its message is its own affair.
        QTest::newRow("middle stage fails") << "head -c 1000 /dev/zero | gzip -dc | " + kPv + " | cat > /dev/null"
                                            << false << "gzip";
        QTest::newRow("last stage fails") << "head -c 1000 /dev/zero | " + kPv + " | (cat > /dev/null; exit 3)"
                                          << false << "(exited with code 3)";
        // "$$" is the process id of the pipeline's shell, so the shell itself dies and there is no
        // exit code to report.
        QTest::newRow("shell killed by a signal") << "echo x | " + kPv + " > /dev/null; kill -SEGV $$" << false
                                                  << "(crashed)";
    }
    void pipefail()
    {
        QFETCH(QString, pipeline);
        QFETCH(bool, ok);
        QFETCH(QString, failureHolds);
        // The callback gets the read end of the FIFO. An empty handler still drains it, which pv
        // needs to get its counts out.
        const PipelineResult r = runWritePipeline(pipeline, QString(), kFifo, [](int fd) { readProgressLines(fd, {}); });
        QCOMPARE(r.succeeded(), ok);
        const QString text = r.failureText("Error downloading or writing image");
        if (!ok)
            QVERIFY2(text.startsWith("Error downloading or writing image (") && text.contains(failureHolds),
                     qPrintable(text));
    }

    void readerGetsEveryCount()
    {
        QList<qint64> counts;
        // readProgressLines() returns -1 when it saw no count, so -2 would show that the reader
        // never ran.
        qint64 last = -2;
        // The first pv holds 3,000,000 bytes to 2,000,000 a second, about 1.5 s in all. The second
        // reports each 0.1 s, so roughly fifteen counts are due, and asking for three leaves room
        // for a busy machine.
        const PipelineResult r = runWritePipeline(
            "head -c 3000000 /dev/zero | pv -q -L 2000000 | pv -b -n -i 0.1 2>" + kFifo + " | cat > /dev/null",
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
        // The shell is gone before anything opens the FIFO for writing, so a reader that waits for
        // a writer would wait forever.
        QTest::newRow("shell fails before pv") << "exit 1" << QString();
        // The working directory does not exist, so the process never starts and no stage can end
        // the reader.
        QTest::newRow("shell cannot start") << kPv << "/no/such/directory";
        // Here the FIFO is opened, as the shell sets up the redirection before pv runs and
        // complains, but what arrives is no count.
        QTest::newRow("pv itself fails") << "echo x | pv --no-such-option 2>" + kFifo << QString();
        QTest::newRow("success") << "echo x | " + kPv + " > /dev/null" << QString();
    }
    void readerNeverOutlivesPipeline()
    {
        QFETCH(QString, pipeline);
        QFETCH(QString, workingDirectory);
        // One pool thread, as on a single-core module: a reader left behind
        // would take it for good.
        const int maxThreads = QThreadPool::globalInstance()->maxThreadCount();
        // The limit applies to the whole process, so the old value is kept above and put back
        // below.
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QAtomicInt readerEnded = 0;
        QElapsedTimer timer;
        timer.start();
        // Several runs in a row: with a single thread, a reader stuck in the first run would keep
        // the second from ever starting its own.
        for (int i = 0; i < 3; ++i)
            runWritePipeline(pipeline, workingDirectory, kFifo, [&](int fd) {
                readProgressLines(fd, {});
                // Reached only after readProgressLines() has returned, so this counts readers that
                // ended and not those that started. It is atomic because the reader may run on a
                // pool thread.
                readerEnded.ref();
            });
        // Put back before the checks: a failing QCOMPARE returns from the function at once and
        // would leave the limit to later tests.
        QThreadPool::globalInstance()->setMaxThreadCount(maxThreads);
        QCOMPARE(readerEnded.loadAcquire(), 3);
        // The pool counts a thread as active for a moment after its task
        // has reported the end; a reader that never ends would stay.
        QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 5000);
        QVERIFY(timer.elapsed() < 20000);
    }

    void missingFifoFailsBeforeTheShell()
    {
        ::unlink(qPrintable(kFifo));
        // A file that only the pipeline would create, and so the proof of whether the shell ran.
        const QString marker = Sandbox::instance().makeTempDir("m") + "/ran";
        bool readerRan = false;
        const PipelineResult r
            = runWritePipeline("touch " + marker, QString(), kFifo, [&](int) { readerRan = true; });
        QVERIFY(!r.succeeded());
        // An error of the set-up is kept apart from the shell's result, so a caller can tell
        // "never started" from "failed while running".
        QVERIFY(!r.setupError.isEmpty());
        QVERIFY(!readerRan);
        QVERIFY(!QFile::exists(marker));
    }

    void regularFileIsNoFifo()
    {
        ::unlink(qPrintable(kFifo));
        // An ordinary file can be opened and read like a FIFO, so the runner has to check the
        // type; success in opening proves nothing.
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
        // Equal totals in a row are passed on as they come and not merged.
        QTest::newRow("running totals") << QByteArray("100\n250\n250\n") << QList<qint64>{100, 250, 250} << qint64(250);
        // Blanks around a number are accepted, empty and non-numeric lines are skipped, and the
        // last line counts even without a line feed.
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
        // The input is far smaller than a pipe's buffer, so it fits without a reader. The write
        // end is closed next; left open, it would keep the reader waiting for more.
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
        LoopDevice loop(makeImageFile(sb.makeTempDir("dev") + "/dev.img", 1 << 20));
        QVERIFY(loop.isValid());
        // Two raw files mean two pipelines. The second starts at byte 4096, clear of the 100 bytes
        // of the first, so both can be checked on the device.
        const QVariantList rawfiles{QVariantMap{{"filename", "a.bin"}},
                                    QVariantMap{{"filename", "b.bin"}, {"offset", 4096}}};
        const QVariantMap content{{"filesystem_type", "raw"}, {"rawfiles", rawfiles}};
        QVERIFY(writeJson(folder + "/image.json",
                          {{"name", "P"}, {"blockdevs", QVariantList{QVariantMap{{"name", loop.name()}, {"content", content}}}}}));
        QVERIFY(writeFile(folder + "/a.bin", QByteArray(100, 'a')));
        QVERIFY(writeFile(folder + "/b.bin", QByteArray(50, 'b')));
        std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
        cb->clearNeedsWrite();
        ModuleInformation module(QStringLiteral("i.MX8MM"), QList<quint16>{}, STORAGE_EMMC, true, true);
        MultiImageWriteThread writer(cb.get(), &module);
        writer.setImage(folder, "image.json", QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        const QList<qint64> progress = events.values("progress");
        QVERIFY(progress.contains(100));
        // 100 bytes from the first file plus 50 from the second; a count begun anew for the second
        // would end at 50.
        QCOMPARE(progress.last(), qint64(150));
        // The 3996 bytes between the two files must still be zero, so neither write may be padded
        // beyond its own data.
        QCOMPARE(readDevice(loop.path(), 4096 + 50), QByteArray(100, 'a') + QByteArray(4096 - 100, '\0') + QByteArray(50, 'b'));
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
        // 16777216 - 9437184 - 777 - 1 = 7339254. The input of 9437961 bytes then ends at
        // 16777215, one byte short of the device's end, so a single padded byte would show.
        const qint64 nearEnd = (16 << 20) - (9 << 20) - 777 - 1;
        QTest::newRow("offset near the end") << nearEnd << "" << nearEnd << qint64(-1);
        QTest::newRow("notrunc") << qint64(0) << "conv=notrunc" << qint64(0) << qint64(-1);
        // dd's own block size applies: 3 * 512 = 1536.
        QTest::newRow("512-byte seek") << qint64(0) << "seek=3" << qint64(3 * 512) << qint64(-1);
        // At an offset the stage works in single bytes, so the count means 100 bytes from byte 777
        // on and not 100 large blocks.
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
        // The device starts out with random content instead of zeros, so a block padded with zeros
        // or a stray write is visible.
        const QByteArray before = randomBytes(16 << 20, 11);
        // The odd 777 bytes make the last block a partial one, the case where direct output with
        // large blocks is hardest to get right.
        const QByteArray input = randomBytes((9 << 20) + 777, 12);
        QVERIFY(writeFile(dir + "/dev.img", before));
        QVERIFY(writeFile(dir + "/in", input));
        LoopDevice loop(dir + "/dev.img");

        const QString stage = rawDdWriterStage(loop.path(), offset, options);
        // No pipefail: "count" ends dd early and the feeder then dies of
        // SIGPIPE, which is not what is compared here.
        const QString pipeline = QString("(for c in $(seq 0 9); do dd if=%1 bs=1000000 skip=$c count=1 status=none; "
                                         "sleep 0.005; done) | %2 status=none")
                                     .arg(dir + "/in", stage);
        // The feeder sends ten pieces, nine of 1,000,000 bytes and a last one of 437,961, with
        // pauses so that the writer meets short reads. The exit code is that of the last stage,
        // the dd under test.
        QCOMPARE(QProcess::execute("/bin/bash", {"-c", pipeline}), 0);

        QByteArray expected = before;
        // Models the write on the old content: the input, or its first part if a count limits it,
        // replaces as many bytes at the expected place.
        expected.replace(int(expectedAt), int(expectedLength < 0 ? input.size() : expectedLength),
                         expectedLength < 0 ? input : input.left(int(expectedLength)));
        // -1 means no difference. The whole device is compared, so bytes in front of and behind
        // the written range have to be untouched as well.
        QCOMPARE(firstDifference(readDevice(loop.path(), before.size()), expected), qint64(-1));
    }

    // The checksum stage is switched off everywhere, but when it is on, a
    // pipeline that fails before "tee" opens its FIFO must not leave the
    // runner waiting for "md5sum".
    void checksumStage_data()
    {
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<bool>("ok");
        QTest::newRow("checksummed copy") << "printf abc | " + getUncompressCommand("a.img", true) + " > /dev/null"
                                          << true;
        // tee never starts, so nothing opens the checksum FIFO for writing, and md5sum would wait
        // for its input without end.
        QTest::newRow("fails before tee") << "exit 1" << false;
    }
    void checksumStage()
    {
        QFETCH(QString, pipeline);
        QFETCH(bool, ok);
        const QString checksumFifo = QStringLiteral("/var/volatile/md5sumpipe");
        // Made here because init() creates only the progress FIFO.
        QVERIFY(createFifo(checksumFifo));
        QElapsedTimer timer;
        timer.start();
        const PipelineResult r =
            runWritePipeline(pipeline, QString(), kFifo, [](int fd) { readProgressLines(fd, {}); }, checksumFifo);
        QCOMPARE(r.succeeded(), ok);
        if (ok) {
            // md5sum prints the file name after the digest, so just the 32 hex digits are
            // compared. After a failed pipeline the checksum is not looked at.
            QVERIFY(r.checksum.succeeded());
            // md5 of "abc"
            QCOMPARE(r.checksum.output.left(32), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        }
        QVERIFY(timer.elapsed() < 20000);
    }

    void failedPipelineTellsWhy()
    {
        const QString folder = Sandbox::instance().makeTempDir("image");
        // The name is relative and resolved in the working directory passed as the second
        // argument, as it is for the image's local files.
        const PipelineResult r = runWritePipeline("cat 'missing.bin' | " + kPv + " > /dev/null", folder, kFifo,
                                                  [](int fd) { readProgressLines(fd, {}); });
        QVERIFY(!r.succeeded());
        const QString text = r.failureText("Error downloading or writing image");
        QVERIFY2(text.startsWith("Error downloading or writing image (exited with code 1)\n"), qPrintable(text));
        QVERIFY2(text.contains("missing.bin"), qPrintable(text));
    }

    // The shell is chosen by what it can do: dash, this machine's /bin/sh,
    // has no pipefail; BusyBox ash and bash have it.
    void pipelineShellChoice_data()
    {
        QTest::addColumn<bool>("shTakesPipefail");
        QTest::addColumn<bool>("haveBash");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("sh with pipefail") << true << true << "/bin/sh";
        QTest::newRow("sh with pipefail, no bash") << true << false << "/bin/sh";
        QTest::newRow("dash: bash instead") << false << true << "/bin/bash";
        // No shell at all is the answer here: without pipefail, a failed download or decompression
        // would pass for success.
        QTest::newRow("dash and no bash: none") << false << false << QString();
    }
    void pipelineShellChoice()
    {
        QFETCH(bool, shTakesPipefail);
        QFETCH(bool, haveBash);
        QFETCH(QString, chosen);
        const QString dir = Sandbox::instance().makeTempDir("shells");
        // "sh": this machine's dash itself, or a shell that takes pipefail.
        QVERIFY(QFile::link(shTakesPipefail ? "/bin/bash" : "/bin/dash", dir + "/sh"));
        // Without the link, the second candidate is a path that does not exist, which must be
        // passed over.
        if (haveBash)
            QVERIFY(QFile::link("/bin/bash", dir + "/bash"));
        // The candidates are tried in order, so "sh" wins wherever it can do the job, even with
        // bash present.
        const QString got = choosePipelineShell({dir + "/sh", dir + "/bash"});
        // mid(4) cuts "/bin" off, so "/bin/sh" becomes "/sh" in the test's own directory.
        QCOMPARE(got, chosen.isEmpty() ? QString() : dir + chosen.mid(4));
    }

    // The system's own shells: "/bin/sh" is dash here, so pipelines run
    // under bash; with an "sh" that takes pipefail they run under it.
    void pipelineShellOfTheSystem()
    {
        forgetPipelineShell();
        QCOMPARE(pipelineShell(), QStringLiteral("/bin/bash"));
        ToolStub sh = Sandbox::instance().stubTool("/bin/sh");
        // Stands in for a shell that knows pipefail: it insists on "-o pipefail" as its first two
        // arguments, drops them and hands the rest to bash. Any other call ends with 2, as if the
        // option were not known.
        sh.setScript("[ \"$1 $2\" = '-o pipefail' ] || exit 2\nshift 2\nexec /bin/bash -o pipefail \"$@\"\n");
        // Chosen once per process: the first answer stays.
        QCOMPARE(pipelineShell(), QStringLiteral("/bin/bash"));
        forgetPipelineShell();
        QCOMPARE(pipelineShell(), QStringLiteral("/bin/sh"));
        const PipelineResult r = runWritePipeline("(echo data; exit 4) | " + kPv + " > /dev/null", QString(), kFifo,
                                                  [](int fd) { readProgressLines(fd, {}); });
        QVERIFY(!r.succeeded());
        QCOMPARE(r.shell.exitCode, 4);
        // At least two calls: one that tried the shell out and one that ran the pipeline.
        QVERIFY(sh.calls().size() >= 2);
        // argv[0] is skipped. The option has to come before "-c", or the shell would take it for
        // an argument of the command.
        QCOMPARE(sh.calls().last().argv.mid(1, 3), QStringList({"-o", "pipefail", "-c"}));
        // The stub goes first and the remembered choice second; the other way round, a choice made
        // in between would still point to the stub. The FIFO is then made again for a clean state.
        Sandbox::instance().reset();
        forgetPipelineShell();
        QVERIFY(createFifo(kFifo));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestWritePipeline)
#include "tst_writepipeline.moc"
