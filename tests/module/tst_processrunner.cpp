// The process layer: when a run counts as success, and the text that tells
// the user why a program failed.

#include "processrunner.h"
#include "testhelpers.h"

#include <QtTest>

// Runs real shell scripts through the process layer and checks both the recorded result and the
// sentence made from it. A run is described by a spec, executed synchronously, and returned as a
// result that the failure functions turn into text. The scripts are chosen to end in different
// ways: by exit code, by signal, by time limit, by the observer, or by not starting. Limits on
// elapsed time make sure that a program cut short did not simply run to its own end.
class TestProcessRunner : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("merged");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("text"); // failureText("Step failed", result), "*" ends a prefix

        QTest::newRow("success") << "/bin/sh" << "echo fine" << -1 << true << true << QString();
        QTest::newRow("exit code and output")
            << "/bin/sh" << "echo out; echo broken >&2; exit 3" << -1 << true << false
            << "Step failed (exited with code 3)\nout\nbroken";
        QTest::newRow("exit code, channels apart")
            << "/bin/sh" << "echo out; echo broken >&2; exit 4" << -1 << false << false
            << "Step failed (exited with code 4)\nout\nbroken";
        QTest::newRow("exit code, no output") << "/bin/sh" << "exit 1" << -1 << true << false
                                              << "Step failed (exited with code 1)";
        // The shell sends the signal to itself, so the run ends without an exit code. What it
        // printed before is still reported.
        QTest::newRow("crashed") << "/bin/sh" << "echo before; kill -SEGV $$" << -1 << true << false
                                 << "Step failed (crashed)\nbefore";
        // 300 ms is reported as 1 s, so a short limit does not appear as 0 s. The exec replaces
        // the shell by sleep, so the process that gets killed is the one that holds the output
        // open.
        QTest::newRow("timed out") << "/bin/sh" << "echo started; exec sleep 30" << 300 << true << false
                                   << "Step failed (timed out after 1 s)\nstarted";
        QTest::newRow("timed out after whole seconds") << "/bin/sh" << "exec sleep 30" << 2000 << true << false
                                                       << "Step failed (timed out after 2 s)";
        // The rest of this text comes from the system and may differ, so the star limits the
        // comparison to the part before it.
        QTest::newRow("did not start") << "/usr/sbin/zarn-no-such-program" << QString() << -1 << true << false
                                       << "Step failed (did not start: *";
    }
    void outcomes()
    {
        QFETCH(QString, program);
        QFETCH(QString, script);
        QFETCH(int, timeoutMs);
        QFETCH(bool, merged);
        QFETCH(bool, succeeded);
        QFETCH(QString, text);

        ProcessSpec spec;
        spec.program = program;
        if (!script.isEmpty())
            spec.arguments = QStringList{QStringLiteral("-c"), script};
        spec.timeoutMs = timeoutMs;
        spec.mergeChannels = merged;
        QElapsedTimer timer;
        timer.start();
        const ProcessResult r = runProcess(spec);
        // Well below the 30 seconds the sleeping scripts ask for, so waiting for them to finish
        // would fail here.
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(r.succeeded(), succeeded);
        QCOMPARE(r.timeoutMs, timeoutMs);
        if (succeeded)
            return;
        const QString got = failureText(QStringLiteral("Step failed"), r);
        // The length check rejects an empty reason: the prefix followed by just ")" is exactly as
        // long as the text with its star, so at least one more character is needed.
        if (text.endsWith(QLatin1Char('*')))
            QVERIFY2(got.startsWith(text.chopped(1)) && got.size() > text.size(), qPrintable(got));
        else
            QCOMPARE(got, text);
    }

    // The result is filled in by hand, without a process, to reach combinations that a real run
    // does not offer on demand.
    void reasonAlone()
    {
        ProcessResult r;
        r.started = true;
        r.finished = true;
        r.exitCode = 2;
        QCOMPARE(failureReason(r), QStringLiteral("exited with code 2"));
        // A caller without a sentence gets the reason first.
        r.output = "why\n";
        // The line end of the output is dropped from the text, and no empty first line is left
        // where the sentence would be.
        QCOMPARE(failureText(QString(), r), QStringLiteral("exited with code 2\nwhy"));
        // A limit given by the caller counts over the recorded one.
        r.finished = false;
        // Started but not finished reads as a time-out, and the exit code 2 still stored in the
        // result is ignored. With -1 there is no limit to name, so the duration is left out.
        r.timeoutMs = -1;
        QCOMPARE(failureReason(r), QStringLiteral("timed out"));
        QCOMPARE(failureReason(r, 30000), QStringLiteral("timed out after 30 s"));
    }

    // A program that prints without end keeps only the end of what it
    // printed, with a line that says how much went; the failure text still
    // ends with its last words.
    void outputKeepsABoundedTail_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("merged");
        QTest::addColumn<bool>("onStderr");

        // 4 MB of lines, then the last words.
        const QString flood = QStringLiteral("{ yes xxxxxxxxx | head -c 4194300; echo END; }%1; exit 1");
        QTest::newRow("merged") << flood.arg(QString()) << true << false;
        QTest::newRow("standard output, channels apart") << flood.arg(QString()) << false << false;
        QTest::newRow("standard error, channels apart") << flood.arg(QStringLiteral(" >&2")) << false << true;
        // With merged channels the error output lands in the ordinary output, so that is where the
        // tail is expected.
        QTest::newRow("standard error, merged") << flood.arg(QStringLiteral(" >&2")) << true << false;
    }
    void outputKeepsABoundedTail()
    {
        QFETCH(QString, script);
        QFETCH(bool, merged);
        QFETCH(bool, onStderr);

        ProcessSpec spec;
        spec.program = QStringLiteral("/bin/sh");
        spec.arguments = QStringList{QStringLiteral("-c"), script};
        spec.mergeChannels = merged;
        spec.timeoutMs = 60000;
        const ProcessResult r = runProcess(spec);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 1);

        // The flood plus "END\n", 4194304 bytes in total. The marker must name this figure less
        // the part that is kept.
        const qint64 printed = 4194300 + 4;
        const QByteArray &kept = onStderr ? r.errorOutput : r.output;
        const QByteArray &other = onStderr ? r.output : r.errorOutput;
        const QByteArray marker = "[output cut: the first " + QByteArray::number(printed - ProcessResult::MaxKeptOutput)
            + " bytes are not kept]\n";
        QVERIFY2(kept.startsWith(marker), kept.left(100).constData());
        // The marker comes on top of the limit; it does not take room from the kept bytes.
        QCOMPARE(kept.size(), marker.size() + ProcessResult::MaxKeptOutput);
        QVERIFY(kept.endsWith("xxx\nEND\n"));
        QVERIFY(other.isEmpty());
        const QString text = failureText(QStringLiteral("Step failed"), r);
        QVERIFY(text.startsWith(QStringLiteral("Step failed (exited with code 1)\n[output cut: the first ")));
        QVERIFY(text.endsWith(QStringLiteral("xxx\nEND")));
    }

    // The caller's observer sees the output as it comes and may stop the
    // program: it ends at once, not at its time-out, and never counts as a
    // success, even when it had ended well by itself.
    void observerStopsTheProgram_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("stopAt");
        QTest::newRow("prints without end") << "echo first; exec yes" << QByteArray("y\n");
        QTest::newRow("stopped at its last words") << "echo first; echo last; exit 0" << QByteArray("last");
    }
    void observerStopsTheProgram()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, stopAt);
        ProcessSpec spec;
        spec.program = QStringLiteral("/bin/sh");
        spec.arguments = QStringList{QStringLiteral("-c"), script};
        spec.timeoutMs = 30000;
        QByteArray seen;
        spec.onOutput = [&](const QByteArray &piece) {
            // The pieces are collected first, because the text to stop at may be split between two
            // of them. Returning false asks for the stop.
            seen += piece;
            return !seen.contains(stopAt);
        };
        QElapsedTimer timer;
        timer.start();
        const ProcessResult r = runProcess(spec);
        // Below the limit of 30 seconds set above, so the endless program must have been ended by
        // the observer and not by its time-out.
        QVERIFY(timer.elapsed() < 20000);
        QVERIFY(r.stopped);
        // The second script may already have exited with 0 by the time the observer objects; the
        // stop still outweighs that exit code.
        QVERIFY(!r.succeeded());
        QVERIFY(seen.startsWith("first\n"));
        QVERIFY(!r.output.isEmpty());
        QCOMPARE(failureReason(r), QStringLiteral("stopped"));
    }

    // A program that outlives its limit does not outlive the run.
    void timedOutProgramIsKilled()
    {
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("pid"));
        ProcessSpec spec;
        spec.program = QStringLiteral("/bin/sh");
        // The shell writes its own process id and then execs, which keeps the id, so the file
        // names the sleeping program itself.
        spec.arguments = QStringList{QStringLiteral("-c"), QStringLiteral("echo $$ > %1; exec sleep 30").arg(pidFile)};
        spec.timeoutMs = 500;
        const ProcessResult r = runProcess(spec);
        QVERIFY(r.timedOut());
        const qint64 pid = zarn::test::pidInFile(pidFile);
        // Without this check a script that never wrote its id would make the next check
        // meaningless.
        QVERIFY(pid > 0);
        QVERIFY2(!zarn::test::processRuns(pid), "the program still runs");
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
