// One HTTP GET against the test image server on 127.0.0.1: outcomes,
// redirects, the caps on size, redirects and time, the memory budget, abort
// and saving.

#include "resourcedownload.h"

#include "httptestserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>

#include <sys/stat.h>

using namespace zarn::test;

namespace {

// Records the download's signals in the order they come.
class Recorder : public QObject
{
public:
    // Has to be made before the event loop runs again, so that no signal is missed. The recorder
    // is the context of each connection, so they end with it; in the tests it is declared after
    // the download and goes first.
    explicit Recorder(ResourceDownload *d)
    {
        connect(d, &ResourceDownload::completed, this, [this] { events << QStringLiteral("completed"); });
        connect(d, &ResourceDownload::failed, this, [this] { events << QStringLiteral("failed"); });
        connect(d, &ResourceDownload::finished, this, [this] { events << QStringLiteral("finished"); });
        // No test expects this one. It is recorded so that an abort emitted by a download would
        // break the comparison of the lists.
        connect(d, &ResourceDownload::abort, this, [this] { events << QStringLiteral("abort"); });
    }
    QStringList events;
};

// Creates the folders on the way and replaces what was there. QVERIFY leaves only this function
// when it fails: the test is marked as failed, but its caller goes on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Counts how often the text occurs in the server's log, and gives 0 while there is no log to open.
// The log is shared by all tests, so a caller has to compare with the count it took before.
int countRequests(const QString &logPath, const QString &needle)
{
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(f.readAll()).count(needle);
}

// Port 0 lets the system choose a free port. The probe closes when it goes out of scope, so
// nothing listens there any more and a connection to that port is refused.
int unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// The tests share one server and one network manager, while each makes its own download. A
// download starts with its construction, and its signals come from the event loop, so a test
// attaches its recorder and spy, sets its limits or budget, and only then waits.
class TestResourceDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outcome_data();
    void outcome();
    void redirectLoopIsCapped();
    void stalledTransferTimesOut_data();
    void stalledTransferTimesOut();
    void timeLimits_data();
    void timeLimits();
    void budgetRefusesWhatItCannotHold_data();
    void budgetRefusesWhatItCannotHold();
    void budgetGetsItsBytesBack_data();
    void budgetGetsItsBytesBack();
    void abortWhileRunning();
    void abortAfterEndChangesNothing();
    void managerGoneMidTransfer();
    void saveToFile_data();
    void saveToFile();

private:
    // The folder the server serves. What the tests write, the request log and the saved files,
    // goes to the other folder and so is never served.
    QTemporaryDir m_root;
    QTemporaryDir m_out;
    QString m_log;
    // Members are destroyed in reverse order: first the manager, then the server, and the folders
    // the server works with last.
    std::unique_ptr<HttpTestServer> m_server;
    QNetworkAccessManager m_manager;
};

// Runs once, before any table is filled. The tables ask the server for its address and port, so it
// has to be running by the end of this.
void TestResourceDownload::initTestCase()
{
    QVERIFY(m_root.isValid());
    writeFile(m_root.filePath(QStringLiteral("files/a.txt")), "hello\n");
    // This file and the next lie on both sides of the default cap, exactly at it and one byte
    // over. The files of 10 and 11 bytes do the same for a cap of 10 given by the caller.
    writeFile(m_root.filePath(QStringLiteral("files/exact.bin")), QByteArray(ResourceDownload::DefaultMaxSize, 'e'));
    writeFile(m_root.filePath(QStringLiteral("files/over.bin")), QByteArray(ResourceDownload::DefaultMaxSize + 1, 'o'));
    writeFile(m_root.filePath(QStringLiteral("files/ten.bin")), QByteArray(10, 't'));
    writeFile(m_root.filePath(QStringLiteral("files/eleven.bin")), QByteArray(11, 'l'));
    // 4 << 20 is 4194304 bytes: over the default cap, but under the 8388608 that one row allows.
    writeFile(m_root.filePath(QStringLiteral("files/big.bin")), QByteArray(4 << 20, 'b'));
    writeFile(m_root.filePath(QStringLiteral("files/medium.bin")), QByteArray(100000, 'm'));
    // Opening a FIFO for reading waits for a writer: a redirect that reached
    // it would hold the thread.
    QVERIFY(::mkfifo(QFile::encodeName(m_root.filePath(QStringLiteral("files/fifo"))).constData(), 0600) == 0);
    // The path has to be known before the server is made, since the server is given it.
    m_log = m_out.filePath(QStringLiteral("requests.log"));
    m_server.reset(new HttpTestServer(m_root.path(), m_log));
    QVERIFY(m_server->isRunning());
}

// In a failed row the status is 0 and the data is empty, whatever the server sent. The final URL
// is the one that gave the last answer, so it moves on with each redirect that is followed and
// stays where one is refused.
void TestResourceDownload::outcome_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<int>("networkError");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("finalUrl");

    const QString base = m_server->url();
    const qint64 dflt = ResourceDownload::DefaultMaxSize;
    const QStringList ok{QStringLiteral("completed"), QStringLiteral("finished")};
    const QStringList bad{QStringLiteral("failed"), QStringLiteral("finished")};
    const QString a = base + QStringLiteral("files/a.txt");

    QTest::newRow("200") << a << dflt << ok << 200 << 0 << QByteArray("hello\n") << a;
    // A 300 without a redirect to follow completes, and its page is delivered as the data.
    QTest::newRow("300 counts as success") << base + "status/300/x" << dflt << ok << 300 << 0
                                           << QByteArray("error page 300\n") << base + "status/300/x";
    QTest::newRow("204 has an empty body") << base + "status/204/x" << dflt << ok << 204 << 0 << QByteArray()
                                           << base + "status/204/x";
    QTest::newRow("301") << base + "absredirect/301/files/a.txt" << dflt << ok << 200 << 0 << QByteArray("hello\n")
                         << a;
    QTest::newRow("302 then 301") << base + "absredirect/302/absredirect/301/files/a.txt" << dflt << ok << 200 << 0
                                  << QByteArray("hello\n") << a;
    // 399 is no registered status, so the row shows that the range decides and not a list of known
    // codes.
    QTest::newRow("399 is a redirect") << base + "absredirect/399/files/a.txt" << dflt << ok << 200 << 0
                                       << QByteArray("hello\n") << a;
    // A relative Location is resolved against the URL that answered it.
    QTest::newRow("redirect to an absolute path") << base + "redirect/302/files/a.txt" << dflt << ok << 200 << 0
                                                 << QByteArray("hello\n") << a;
    QTest::newRow("redirect to a climbing relative path") << base + "up/301/files/a.txt" << dflt << ok << 200 << 0
                                                         << QByteArray("hello\n") << a;
    const QString hostRelative = QStringLiteral("//127.0.0.1:%1/files/a.txt").arg(m_server->port());
    // A location that starts with two slashes names host and path only. The scheme comes from the
    // URL that answered, here http.
    QTest::newRow("redirect to a host without scheme") << base + "to/307/" + hostRelative << dflt << ok << 200 << 0
                                                       << QByteArray("hello\n") << a;
    QTest::newRow("relative redirect, then an absolute one")
        << base + "redirect/302/absredirect/302/files/a.txt" << dflt << ok << 200 << 0 << QByteArray("hello\n") << a;
    // A server may send the client anywhere on the web, not into the
    // module's own files and devices.
    const QString toFile = base + "to/302/" + QUrl::fromLocalFile(m_root.filePath("files/a.txt")).toString();
    QTest::newRow("redirect to a local file is not followed")
        << toFile << dflt << bad << 0 << int(QNetworkReply::ProtocolUnknownError) << QByteArray() << toFile;
    const QString toFifo = base + "to/301/" + QUrl::fromLocalFile(m_root.filePath("files/fifo")).toString();
    QTest::newRow("redirect to a local FIFO is not followed")
        << toFifo << dflt << bad << 0 << int(QNetworkReply::ProtocolUnknownError) << QByteArray() << toFifo;
    // A data URL carries its content in itself, so following it would deliver "hello" without any
    // connection. It has to fail by its scheme.
    QTest::newRow("redirect to another scheme is not followed")
        << base + "to/302/data:,hello" << dflt << bad << 0 << int(QNetworkReply::ProtocolUnknownError)
        << QByteArray() << base + "to/302/data:,hello";
    // The error page is not handed on and the status stays 0. Only the network error tells a 404
    // from other failures.
    QTest::newRow("404") << base + "status/404/x" << dflt << bad << 0 << int(QNetworkReply::ContentNotFoundError)
                         << QByteArray() << base + "status/404/x";
    QTest::newRow("500") << base + "status/500/x" << dflt << bad << 0
                         << int(QNetworkReply::InternalServerError) << QByteArray() << base + "status/500/x";
    const QString refused = QStringLiteral("http://127.0.0.1:%1/x").arg(unusedPort());
    QTest::newRow("refused connection") << refused << dflt << bad << 0
                                        << int(QNetworkReply::ConnectionRefusedError) << QByteArray() << refused;
    const QString fileUrl = QUrl::fromLocalFile(m_root.filePath(QStringLiteral("files/a.txt"))).toString();
    // Asked for directly, a file URL fails with network error 0 and no error text, unlike the
    // redirect to the same file above. A caller has to go by failed(), not by the error code.
    QTest::newRow("scheme without HTTP status") << fileUrl << dflt << bad << 0 << 0 << QByteArray() << fileUrl;
    QTest::newRow("exactly at the cap") << base + "files/exact.bin" << dflt << ok << 200 << 0
                                        << QByteArray(dflt, 'e') << base + "files/exact.bin";
    // The cap is inclusive, so the single byte more makes it fail, and nothing of the body is
    // kept.
    QTest::newRow("one byte over the cap") << base + "files/over.bin" << dflt << bad << 0
                                           << int(QNetworkReply::UnknownContentError) << QByteArray()
                                           << base + "files/over.bin";
    // Without a length in the headers, the cap can only be noticed while the body is coming in.
    QTest::newRow("over the cap without length") << base + "endless/x" << dflt << bad << 0
                                                 << int(QNetworkReply::UnknownContentError) << QByteArray()
                                                 << base + "endless/x";
    // The redirect was followed before the cap ended the download, so the URL is already that of
    // the large file.
    QTest::newRow("over the cap behind a redirect") << base + "absredirect/302/files/big.bin" << dflt << bad << 0
                                                    << int(QNetworkReply::UnknownContentError) << QByteArray()
                                                    << base + "files/big.bin";
    QTest::newRow("caller's cap, at it") << base + "files/ten.bin" << qint64(10) << ok << 200 << 0
                                         << QByteArray(10, 't') << base + "files/ten.bin";
    QTest::newRow("caller's cap, over it") << base + "files/eleven.bin" << qint64(10) << bad << 0
                                           << int(QNetworkReply::UnknownContentError) << QByteArray()
                                           << base + "files/eleven.bin";
    // The caller's cap may also lie above the default: 4194304 bytes pass under 8388608.
    QTest::newRow("caller's larger cap") << base + "files/big.bin" << qint64(8 << 20) << ok << 200 << 0
                                         << QByteArray(4 << 20, 'b') << base + "files/big.bin";
}

void TestResourceDownload::outcome()
{
    QFETCH(QString, url);
    QFETCH(qint64, maxSize);
    QFETCH(QStringList, events);
    QFETCH(int, httpStatus);
    QFETCH(int, networkError);
    QFETCH(QByteArray, data);
    QFETCH(QString, finalUrl);

    // The tag 7 means nothing to the download. It is only checked below that it comes through
    // unchanged.
    ResourceDownload d(&m_manager, url, QString(), 7, nullptr, maxSize);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    // The wait would miss a signal sent before it, so nothing may run the event loop between the
    // construction and this line.
    QVERIFY(finished.wait(20000));
    QTest::qWait(50); // nothing may follow finished()
    QCOMPARE(rec.events, events);
    QCOMPARE(d.httpStatus, httpStatus);
    QCOMPARE(d.networkError, networkError);
    QCOMPARE(d.data, data);
    QCOMPARE(d.url, finalUrl);
    QCOMPARE(d.tag, 7);
    // Error text and error code go together: a code other than 0 needs a text, and 0 must leave it
    // empty, even in the row that fails without a code.
    if (networkError != 0)
        QVERIFY(!d.errorString.isEmpty());
    else
        QVERIFY(d.errorString.isEmpty());
}

void TestResourceDownload::redirectLoopIsCapped()
{
    const QString url = m_server->url(QStringLiteral("absloop/here"));
    // Taken before the download is made, so that only its own requests are counted below.
    const int before = countRequests(m_log, QStringLiteral("GET /absloop/here"));
    ResourceDownload d(&m_manager, url, QString(), 0);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(rec.events, (QStringList{QStringLiteral("failed"), QStringLiteral("finished")}));
    QCOMPARE(d.networkError, int(QNetworkReply::TooManyRedirectsError));
    // The text has to name the limit that was reached.
    QVERIFY(d.errorString.contains(QLatin1String("20")));
    // The first request and 20 redirects, then no more.
    QTest::qWait(200);
    QCOMPARE(countRequests(m_log, QStringLiteral("GET /absloop/here")) - before, ResourceDownload::MaxRedirects + 1);
}

// The two rows stall at different points, one before any header and one in the middle of the body.
// The same time-out has to cover both.
void TestResourceDownload::stalledTransferTimesOut_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no answer at all") << QStringLiteral("hold/x");
    QTest::newRow("stops after some bytes") << QStringLiteral("stall/1000/files/medium.bin");
}

void TestResourceDownload::stalledTransferTimesOut()
{
    QFETCH(QString, path);
    ResourceDownload d(&m_manager, m_server->url(path), QString(), 0);
    // The request belongs to the download from its construction, so the shorter time-out has to
    // apply although it is set afterwards.
    d.setStallTimeout(400);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    QElapsedTimer t;
    t.start();
    QVERIFY(finished.wait(10000));
    // Somewhat less than 400, as the clock is started after the time-out was set and timers may
    // fire a little early. The lower bound shows that the download really waited.
    QVERIFY(t.elapsed() >= 350);
    QCOMPARE(rec.events, (QStringList{QStringLiteral("failed"), QStringLiteral("finished")}));
    QCOMPARE(d.networkError, int(QNetworkReply::TimeoutError));
    QVERIFY2(d.errorString.contains(QLatin1String("timed out")), qPrintable(d.errorString));
    // The bytes that came before the stall are dropped, so a part is never taken for the whole.
    QVERIFY(d.data.isEmpty());
}

// A server that keeps sending, but too little, or for too long, does not
// keep the download alive; one that takes its time to answer and then sends
// at a fair rate does.
void TestResourceDownload::timeLimits_data()
{
    // The window is the time over which the rate is measured, the deadline the time for the whole
    // download. Rows that test one set the other so far off that it cannot be what ends them.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<QString>("error"); // empty: completes
    QTest::addColumn<int>("atLeastMs");

    const QString slow = QStringLiteral("The transfer timed out: less than 1024 bytes a second over 0.5 seconds");
    // A byte every 50 ms is about 10 in the window of 500 ms, while 1024 a second asks for 512.
    // Each byte is a sign of life to a stall timer, so only the rate can end this.
    QTest::newRow("a byte every 50 ms") << "trickle/50/files/medium.bin" << 500 << 60000 << slow << 450;
    // The stall time-out is 5 seconds in this test, so it would still be waiting when the window
    // of 500 ms has shown that too little comes.
    QTest::newRow("headers, then nothing but the stall allows") << "stall/600/files/medium.bin" << 500 << 60000 << slow
                                                                << 450;
    // A window of 10 seconds cannot close before the deadline of 0.8 seconds, so the deadline
    // alone ends this one.
    QTest::newRow("fair rate, past the deadline")
        << "throttle/40000/files/medium.bin" << 10000 << 800
        << "The transfer timed out: not complete after 0.8 seconds" << 750;
    // The redirect starts a second request, and the deadline has to hold for that one too.
    QTest::newRow("deadline across redirects")
        << "absredirect/302/throttle/40000/files/medium.bin" << 10000 << 800
        << "The transfer timed out: not complete after 0.8 seconds" << 750;
    // The transfer lasts longer than one window, so the rate is judged again and again and has to
    // pass each time. At 1024 bytes a second a window of 400 ms asks for about 410 bytes.
    QTest::newRow("fair rate, several windows") << "throttle/50000/files/medium.bin" << 400 << 60000 << QString() << 0;
    // The answer takes 1500 ms, more than three windows of 400 ms without a byte. It still
    // completes, so the rate must not be measured while the server is thinking.
    QTest::newRow("a late answer is no slow transfer") << "late/1500/files/a.txt" << 400 << 60000 << QString()
                                                       << 1400;
}

void TestResourceDownload::timeLimits()
{
    QFETCH(QString, path);
    QFETCH(int, windowMs);
    QFETCH(int, deadlineMs);
    QFETCH(QString, error);
    QFETCH(int, atLeastMs);

    ResourceDownload d(&m_manager, m_server->url(path), QString(), 0);
    ResourceDownload::Limits limits;
    // Far above the windows and the deadline of the rows that fail, so that the stall time-out is
    // not mistaken for them.
    limits.stallMs = 5000;
    limits.rateWindowMs = windowMs;
    limits.deadlineMs = deadlineMs;
    d.setLimits(limits);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    QElapsedTimer t;
    t.start();
    QVERIFY(finished.wait(20000));
    QVERIFY2(t.elapsed() >= atLeastMs, QByteArray::number(t.elapsed()).constData());
    if (error.isEmpty()) {
        QCOMPARE(rec.events, (QStringList{QStringLiteral("completed"), QStringLiteral("finished")}));
        QVERIFY(!d.data.isEmpty());
        return;
    }
    // All the limits end in the same way, with the same error code as a stall. Only the text tells
    // which one it was, so it is compared in full.
    QCOMPARE(rec.events, (QStringList{QStringLiteral("failed"), QStringLiteral("finished")}));
    QCOMPARE(d.networkError, int(QNetworkReply::TimeoutError));
    QCOMPARE(d.errorString, error);
    QVERIFY(d.data.isEmpty());
}

// A download on a budget takes the bytes it receives (the announced length
// at once); what it cannot get ends it, with a log line, instead of waiting.
void TestResourceDownload::budgetRefusesWhatItCannotHold_data()
{
    // The capacity is that of the whole budget. What others hold is taken from it before the
    // download starts.
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<qint64>("heldByOthers");

    QTest::newRow("announced length beyond the budget") << "claim/900000/x" << qint64(500000) << qint64(0);
    // 300000 would fit into 500000, but others hold 300000, so only 200000 are left. What counts
    // is the rest, not the capacity.
    QTest::newRow("announced length beyond what is left") << "claim/300000/x" << qint64(500000) << qint64(300000);
    // Nothing is announced, so the charge grows with the body until the budget has no more to
    // give.
    QTest::newRow("no length, beyond the budget") << "endless/x" << qint64(500000) << qint64(0);
    // 100000 bytes are announced and 50000 are left.
    QTest::newRow("file beyond what is left") << "files/medium.bin" << qint64(500000) << qint64(450000);
}

void TestResourceDownload::budgetRefusesWhatItCannotHold()
{
    QFETCH(QString, path);
    QFETCH(qint64, capacity);
    QFETCH(qint64, heldByOthers);

    DownloadBudget budget(capacity);
    // In the rows where nobody else holds anything this takes 0 bytes, which has to succeed as
    // well.
    QVERIFY(budget.take(heldByOthers));
    // The size cap is not what is tested here.
    ResourceDownload d(&m_manager, m_server->url(path), QString(), 0, nullptr, qint64(64) << 20);
    // Set before the event loop runs, so no byte can have come in without being charged.
    d.setBudget(&budget);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    // Has to be announced before the message comes, and the test fails if it never does. The URL
    // is escaped because its dots would match any character in the pattern.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Download of %1 refused: Not enough memory left")
                                                .arg(QRegularExpression::escape(m_server->url(path)))));
    QElapsedTimer t;
    t.start();
    QVERIFY(finished.wait(20000));
    // Long before the stall time-out.
    QVERIFY(t.elapsed() < ResourceDownload::DefaultStallTimeoutMs / 2);
    QCOMPARE(rec.events, (QStringList{QStringLiteral("failed"), QStringLiteral("finished")}));
    QCOMPARE(d.networkError, int(QNetworkReply::UnknownContentError));
    QVERIFY2(d.errorString.startsWith(QLatin1String("Not enough memory left for downloads")), qPrintable(d.errorString));
    // Whatever the download had taken before it was refused is back, and the share of the others
    // is untouched.
    QCOMPARE(budget.inUse(), heldByOthers);
}

// Whichever way a download ends, its bytes go back; a receiver of
// completed() may take them over.
void TestResourceDownload::budgetGetsItsBytesBack_data()
{
    // The two amounts are the same where the charge is known in advance. They differ only where it
    // depends on how the body arrives in pieces.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("how"); // "end", "take over", "abort", "destroy"
    // What the download holds while it runs: at its completed() or failed(),
    // or when it is stopped.
    QTest::addColumn<qint64>("heldAtLeast");
    QTest::addColumn<qint64>("heldAtMost");

    QTest::newRow("completed") << "files/medium.bin" << "end" << qint64(100000) << qint64(100000);
    QTest::newRow("completed, taken over") << "files/medium.bin" << "take over" << qint64(100000) << qint64(100000);
    // No announced length: charged piece by piece as the body comes, until
    // the cap (not the budget, which is larger) ends it. Sent in pieces of a
    // tenth of the cap, so that some are charged before the cap is passed
    // (at full speed the first that is read may be beyond the cap already).
    QTest::newRow("failed over the size cap")
        << QStringLiteral("endlessrate/%1/x").arg(ResourceDownload::DefaultMaxSize) << "end" << qint64(1)
        << qint64(ResourceDownload::DefaultMaxSize);
    // An announced length over the cap is refused before anything is taken
    // for it, though the budget could hold it.
    QTest::newRow("announced length over the size cap") << "files/big.bin" << "end" << qint64(0) << qint64(0);
    // The whole announced length of 100000 is charged, although the body stops long before its
    // end.
    QTest::newRow("stalled") << "stall/1000/files/medium.bin" << "end" << qint64(100000) << qint64(100000);
    // Here the download is stopped from outside, without an outcome. The 5000 bytes it announced
    // have to come back all the same.
    QTest::newRow("aborted") << "claim/5000/x" << "abort" << qint64(5000) << qint64(5000);
    QTest::newRow("destroyed") << "claim/5000/x" << "destroy" << qint64(5000) << qint64(5000);
}

void TestResourceDownload::budgetGetsItsBytesBack()
{
    QFETCH(QString, path);
    QFETCH(QString, how);
    QFETCH(qint64, heldAtLeast);
    QFETCH(qint64, heldAtMost);

    // Above the default size cap, so in no row is it the budget that ends the download. It is
    // declared first and so outlives the download and the receiver, which both hold shares of it.
    DownloadBudget budget(8 << 20);
    // On the heap, so that one row can destroy it in the middle of the transfer.
    auto d = std::make_unique<ResourceDownload>(&m_manager, m_server->url(path), QString(), 0);
    d->setBudget(&budget);
    d->setStallTimeout(400);
    // Stands for a user of the data who keeps the bytes charged after the download has ended.
    BudgetShare receiver;
    receiver.setBudget(&budget);
    // The budget while the download still holds its bytes: at its outcome,
    // which comes before it gives them back.
    qint64 heldAtOutcome = -1;
    // The amount is read before the share changes hands. The takeover has to happen inside this
    // signal, as the download gives back what it still holds once its outcome has been told.
    connect(d.get(), &ResourceDownload::completed, this, [&] {
        heldAtOutcome = budget.inUse();
        if (how == QLatin1String("take over"))
            receiver.takeOver(d->budgetShare());
    });
    connect(d.get(), &ResourceDownload::failed, this, [&] { heldAtOutcome = budget.inUse(); });
    QSignalSpy finished(d.get(), &ResourceDownload::finished);
    if (how == QLatin1String("abort") || how == QLatin1String("destroy")) {
        // Stopped any sooner, the download would hold nothing yet, and the check for zero would
        // pass without showing anything.
        QVERIFY(QTest::qWaitFor([&] { return budget.inUse() == heldAtLeast; }, 10000));
        // The direct call runs the slot before it returns, so the budget can be checked on the
        // next line without going back to the event loop.
        if (how == QLatin1String("abort"))
            QMetaObject::invokeMethod(d.get(), "abortDownload", Qt::DirectConnection);
        else
            d.reset();
        QCOMPARE(budget.inUse(), qint64(0));
        // In the "destroy" row the download no longer exists, so the checks below must not be
        // reached.
        return;
    }
    QVERIFY(finished.count() > 0 || finished.wait(20000));
    // If neither outcome was signalled, the amount is still -1, which is below each lower bound,
    // and this fails.
    QVERIFY2(heldAtOutcome >= heldAtLeast && heldAtOutcome <= heldAtMost,
             qPrintable(QStringLiteral("held %1 at the outcome").arg(heldAtOutcome)));
    // The download has finished, yet the budget is still charged: the bytes belong to the receiver
    // now, and only its release gives them back.
    if (how == QLatin1String("take over")) {
        QCOMPARE(budget.inUse(), heldAtLeast);
        QCOMPARE(receiver.bytes(), heldAtLeast);
        receiver.release();
    }
    QCOMPARE(budget.inUse(), qint64(0));
    // The download's own share is empty too, so its destruction cannot give the same bytes back
    // twice.
    QCOMPARE(d->budgetShare().bytes(), qint64(0));
}

// An abort is neither a success nor a failure: it ends with finished() and no completed() or
// failed() before it. The cancelled code is what a receiver can tell it by.
void TestResourceDownload::abortWhileRunning()
{
    ResourceDownload d(&m_manager, m_server->url(QStringLiteral("hold/abort")), QString(), 0);
    Recorder rec(&d);
    // Time for the request to get out. The server holds its answer back, so the download is still
    // running afterwards.
    QTest::qWait(200);
    QVERIFY(rec.events.isEmpty());
    QMetaObject::invokeMethod(&d, "abortDownload", Qt::DirectConnection);
    // finished() alone, before the abort returns.
    QCOMPARE(rec.events, QStringList{QStringLiteral("finished")});
    // A late signal from the cancelled reply would turn up in this time.
    QTest::qWait(100);
    QCOMPARE(rec.events, QStringList{QStringLiteral("finished")});
    QCOMPARE(d.networkError, int(QNetworkReply::OperationCanceledError));
}

// Once the download has ended, an abort must not signal again or touch the data that was received.
void TestResourceDownload::abortAfterEndChangesNothing()
{
    ResourceDownload d(&m_manager, m_server->url(QStringLiteral("files/a.txt")), QString(), 0);
    Recorder rec(&d);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    QVERIFY(finished.wait(10000));
    QMetaObject::invokeMethod(&d, "abortDownload", Qt::DirectConnection);
    QTest::qWait(50);
    QCOMPARE(rec.events, (QStringList{QStringLiteral("completed"), QStringLiteral("finished")}));
    QCOMPARE(d.data, QByteArray("hello\n"));
}

// The manager owns its replies: destroyed first (its window went), it takes
// a reply in flight along. The download then fails once, from the event
// loop, and its stall timer no longer reaches for the reply.
void TestResourceDownload::managerGoneMidTransfer()
{
    // A manager of its own, since the shared one is needed by the other tests.
    auto manager = std::make_unique<QNetworkAccessManager>();
    ResourceDownload d(manager.get(), m_server->url(QStringLiteral("hold/gone")), QString(), 0);
    // Short enough to run out within the 600 ms waited below, so a timer that outlived the reply
    // would show as a second failure.
    d.setStallTimeout(300);
    Recorder rec(&d);
    QTest::qWait(100);
    QVERIFY(rec.events.isEmpty());
    manager.reset();
    // The reply is held by a guarded pointer, which is cleared when the manager deletes its
    // object.
    QVERIFY(d.reply.isNull());
    // Nothing is emitted from inside the manager's destructor.
    QVERIFY(rec.events.isEmpty());
    QTest::qWait(600);
    QCOMPARE(rec.events, (QStringList{QStringLiteral("failed"), QStringLiteral("finished")}));
    // Cancelled and not timed out: the download ended because its reply went, not because the
    // stall timer fired.
    QCOMPARE(d.networkError, int(QNetworkReply::OperationCanceledError));
    QVERIFY(!d.errorString.isEmpty());
    QMetaObject::invokeMethod(&d, "abortDownload", Qt::DirectConnection);
    // The abort comes after the end and adds no third event.
    QCOMPARE(rec.events.size(), 2);
}

// The paths lie below the output folder. The result is what saveToFile() returns, 0 when it worked
// and -1 when not.
void TestResourceDownload::saveToFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("emptyBody");
    QTest::addColumn<int>("result");

    QTest::newRow("into a folder") << QStringLiteral("save/a.txt") << false << 0;
    QTest::newRow("empty body") << QStringLiteral("save/empty.txt") << true << 0;
    // The old content is longer than the 6 bytes that replace it, so a file that was overwritten
    // but not cut off would show its old end.
    QTest::newRow("existing file is replaced") << QStringLiteral("save/existing.txt") << false << 0;
    // The folder is not created for the caller. Saving fails and leaves no file behind.
    QTest::newRow("missing folder") << QStringLiteral("missing/a.txt") << false << -1;
}

void TestResourceDownload::saveToFile()
{
    QFETCH(QString, path);
    QFETCH(bool, emptyBody);
    QFETCH(int, result);

    const QString file = m_out.filePath(path);
    // Only the folder "save" is made, so "missing" stays missing for the row that needs it.
    QDir().mkpath(m_out.filePath(QStringLiteral("save")));
    writeFile(m_out.filePath(QStringLiteral("save/existing.txt")), "a much longer old content\n");

    // A 204 has no body, which gives the empty data without a file of its own.
    const QString url = m_server->url(emptyBody ? QStringLiteral("status/204/x") : QStringLiteral("files/a.txt"));
    ResourceDownload d(&m_manager, url, file, 0);
    QSignalSpy finished(&d, &ResourceDownload::finished);
    QVERIFY(finished.wait(10000));
    // Giving the path to the constructor does not replace this call. The test makes it once
    // finished() has come and the data is complete.
    QCOMPARE(d.saveToFile(), result);
    QFile f(file);
    if (result != 0) {
        QVERIFY(!f.exists());
        return;
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    // An empty body still has to create the file, as it is opened above before its content is
    // compared.
    QCOMPARE(f.readAll(), emptyBody ? QByteArray() : QByteArray("hello\n"));
}

// Supplies main() with an application object, which the event loop behind the network classes
// needs.
QTEST_MAIN(TestResourceDownload)
#include "tst_resourcedownload.moc"
