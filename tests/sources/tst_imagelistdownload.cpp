// Image list and single-description downloads against two test image
// servers on 127.0.0.1: lists, descriptions saved under "/var/volatile/",
// icons, redirects, errors, caps, the shared memory budget, time limits,
// module checks and aborts. Runs in the sandbox, where "/var/volatile" is a
// private directory.

#include "downloadbudget.h"
#include "imagelist.h"
#include "imagelistdownload.h"
#include "resourcedownload.h"

#include "httptestserver.h"
#include "picturefixtures.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QImage>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

using namespace zarn::test;

namespace {

// Module product number for the downloads of a single description. Its first four digits match the
// "0029" in the fixtures' supported_product_ids. Passing this string where a list takes an int
// feed index selects the other constructor of ImageListDownload.
const QString kPid8 = QStringLiteral("00290100");

} // namespace

// Stands in for the main window: the owner of every download and the sender
// of abortAllDownloads().
class FakeMainWindow : public QObject
{
    Q_OBJECT
signals:
    // No test connects this signal itself. The download gets the window as its last constructor
    // argument and reacts on its own, inside the emission.
    void abortAllDownloads();
};

namespace {

// Records what one download emits, in order, so that a test can compare the whole sequence with
// one QCOMPARE. The connected lambdas write through the Run's own address, so it has to stay alive
// and in place for as long as the download can still emit.
struct Run {
    QStringList events;
    QList<QListVariantMap> deliveries;
    QStringList errors;
    QList<QVariantMap> installs;
    // Turns null when the download is deleted. The tests use this to check that a download
    // disposes of itself after its end.
    QPointer<ImageListDownload> download;

    // Call this right after constructing the download, before the event loop runs again. Network
    // answers arrive through the event loop, so no signal can be missed in between.
    void attach(ImageListDownload *d)
    {
        download = d;
        QObject::connect(d, &ImageListDownload::newImagesToAdd, [this](const QListVariantMap &images) {
            events << QStringLiteral("newImagesToAdd:%1").arg(images.size());
            deliveries << images;
        });
        QObject::connect(d, &ImageListDownload::finished, [this] { events << QStringLiteral("finished"); });
        QObject::connect(d, &ImageListDownload::error, [this](const QString &msg) {
            events << QStringLiteral("error");
            errors << msg;
        });
        // The bool is formatted as a number, so an image without automatic installation is
        // recorded as "installImage:0".
        QObject::connect(d, &ImageListDownload::installImage, [this](const QVariantMap &image, bool autoinstall) {
            events << QStringLiteral("installImage:%1").arg(autoinstall);
            installs << image;
        });
    }
    // Gives an empty list both when nothing was delivered and when an empty list was. Where the
    // difference matters, compare events, which has "newImagesToAdd:0" in the second case.
    QListVariantMap delivered() const { return deliveries.isEmpty() ? QListVariantMap() : deliveries.last(); }
};

QStringList names(const QListVariantMap &images)
{
    QStringList result;
    for (const QVariantMap &m : images)
        result << m.value(QStringLiteral("name")).toString();
    return result;
}

// A file that cannot be opened gives the marker text instead of an empty array, so it cannot be
// mistaken for an empty file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Names of the files and folders now in the download area. They are sorted here so that tests can
// compare them with a literal list, whatever order the folder is read in.
QStringList volatileEntries()
{
    QStringList entries = QDir(QStringLiteral("/var/volatile")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    entries.sort();
    return entries;
}

} // namespace

// Each test starts a download from files that initTestCase() put under the servers' roots, lets
// the event loop run until finished() is recorded in a Run, and then compares the recorded events,
// the delivered maps, the folders on disk and the server's request log. The fixtures are written
// once and shared by the tests, while the sandbox is reset before each test and each data row.
// Request counts are taken before and after a download, because the log goes on growing. cleanup()
// checks after each test that the shared memory budget is back at zero.
class TestImageListDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listWithRelativeAndAbsoluteEntries();
    void listErrors_data();
    void listErrors();
    void listsWithoutErrors_data();
    void listsWithoutErrors();
    void redirectedListResolvesAgainstTarget_data();
    void redirectedListResolvesAgainstTarget();
    void descriptionAndIconFailures();
    void hostileIconsAreRefused();
    void listsTogetherHoldNoMoreThanTheBudget();
    void listThatCannotGetItsBytes();
    void slowTransfersTimeOut_data();
    void slowTransfersTimeOut();
    void folderNames();
    void reloadsCleanUpTheirFolders();
    void singleDescription_data();
    void singleDescription();
    void abort_data();
    void abort();
    void abortAfterTheEnd();

private:
    void put(const QString &root, const QString &path, const QByteArray &data);
    // Loads a list, not a single description, and returns what was recorded once it has finished.
    // The feed index is expected back in each image's "feedindex".
    Run runList(const QString &url, int source = SOURCE_NETWORK, int feedIndex = 3);
    int requests(const QString &needle) const;

    FakeMainWindow m_main;
    QNetworkAccessManager m_manager;
    QString m_root1;
    QString m_root2;
    // Only the first server writes this log, so requests() knows nothing about fetches from the
    // second one.
    QString m_log;
    std::unique_ptr<HttpTestServer> m_server1;
    std::unique_ptr<HttpTestServer> m_server2;
};

// Writes a fixture file below a server root, creating the folders on the way and replacing an
// older file of that name.
void TestImageListDownload::put(const QString &root, const QString &path, const QByteArray &data)
{
    const QString full = root + QLatin1Char('/') + path;
    QDir().mkpath(QFileInfo(full).path());
    QFile f(full);
    // QVERIFY returns from put() only. The test is marked as failed, but the caller goes on with
    // its next line.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Counts the GET requests for exactly this path. The space after the needle ends the path in the
// request line, so "/feeds/emptyicon/" does not count a request for "/feeds/emptyicon/image.json".
int TestImageListDownload::requests(const QString &needle) const
{
    return QString::fromUtf8(readAll(m_log)).count(QStringLiteral("GET ") + needle + QLatin1Char(' '));
}

void TestImageListDownload::initTestCase()
{
    Sandbox &sb = Sandbox::instance();
    m_root1 = sb.makeTempDir(QStringLiteral("server1"));
    m_root2 = sb.makeTempDir(QStringLiteral("server2"));
    m_log = sb.makeTempDir(QStringLiteral("log")) + QStringLiteral("/requests.log");
    m_server1.reset(new HttpTestServer(m_root1, m_log));
    m_server2.reset(new HttpTestServer(m_root2));
    QVERIFY(m_server1->isRunning());
    QVERIFY(m_server2->isRunning());
    // The base URLs end in a slash, so a path can be appended as it is. The ports are known only
    // once the servers run, which is why fixtures with absolute URLs are built here and not kept
    // as constant files.
    const QByteArray s1 = m_server1->url().toUtf8();
    const QByteArray s2 = m_server2->url().toUtf8();

    // The first entry is relative to the list's own folder, the second is an absolute URL on the
    // other server. Together they show that each image gets the base URL of its own description
    // and not that of the list.
    put(m_root1, "feeds/image_list.json",
        R"({"config_format":1,"images":["imageA/image.json",")" + s2 + R"(other/imageB/image.json"]})");
    // A description that tries to speak for its source.
    put(m_root1, "feeds/imageA/image.json",
        R"({"name":"A","icon":"icon.png","supported_product_ids":["0029"],)"
        R"("baseurl":"http://evil.example/","source":1,"image_source_blockdev":"/dev/sda1","folder":"/etc",)"
        R"("foldername":"x","image_info":"../../etc/passwd","feedindex":-2,"index":99,"iconimage":"AAAA",)"
        R"("supported_image":true,"supported_config_format":true,"uri":"usb:/x",)"
        R"("blockdevs":[{"name":"emmc","partitions":[{"partition_size_nominal":100},{"partition_size_nominal":20}]}]})");
    // Larger than the 32 x 32 an icon is kept at, so this one must come out reduced. The blue 20 x
    // 10 icon below is smaller and must keep its size.
    put(m_root1, "feeds/imageA/icon.png", filledPng(48, 48, Qt::red));
    put(m_root2, "other/imageB/image.json",
        R"({"name":"B","nominal_size":77,"icon":")" + s1 + R"(icons/b.png"})");
    put(m_root1, "icons/b.png", filledPng(20, 10, Qt::blue));

    put(m_root1, "feeds/nocf.json", R"({"images":["imageA/image.json"]})");
    put(m_root1, "feeds/cf2.json", R"({"config_format":2,"images":["imageA/image.json"]})");
    put(m_root1, "feeds/notjson.json", "this is not JSON");
    put(m_root1, "feeds/array.json", R"(["imageA/image.json"])");
    put(m_root1, "feeds/empty.json", R"({"config_format":1,"images":[]})");
    // The loop runs up to and including MaxListEntries, so this list has one entry too many: 1001
    // with a cap of 1000. Below, atCap stops one earlier and has exactly 1000.
    QByteArray many = R"({"images":[)";
    for (int i = 0; i <= ImageListDownload::MaxListEntries; ++i)
        many += (i ? "," : "") + QByteArray("\"imageA/image.json\"");
    put(m_root1, "feeds/toomany.json", many + "]}");
    QByteArray atCap = R"({"images":[)";
    for (int i = 0; i < ImageListDownload::MaxListEntries; ++i)
        atCap += (i ? "," : "") + QByteArray("\"missing/image.json\"");
    put(m_root1, "feeds/atcap.json", atCap + "]}");
    // The padding alone is as long as the size cap, so the JSON around it takes the file over the
    // limit.
    put(m_root1, "feeds/big.json",
        R"({"images":[],"pad":")" + QByteArray(ResourceDownload::DefaultMaxSize, 'p') + R"("})");

    // Two lists of ten heavy descriptions each.
    QByteArray heavy = R"({"images":[)";
    // Descriptions 0 to 9 go into the first list and 10 to 19 into the second, so the two lists
    // never share a folder name.
    for (int i = 0; i < 20; ++i) {
        if (i < 10)
            heavy += (i ? "," : "") + QByteArray("\"heavy") + QByteArray::number(i) + "/image.json\"";
        // Each file has 999,997 bytes: 19 before the padding, 999,976 of padding and 2 after it.
        // That stays below the cap of 1,048,576 for one download, so only the shared budget can be
        // the reason for leaving one out.
        put(m_root1, QStringLiteral("feeds/heavy%1/image.json").arg(i),
            R"({"name":"h","pad":")" + QByteArray(1000000 - 24, 'h') + R"("})");
    }
    // The first one ends only when aborted.
    put(m_root1, "feeds/heavy.json", heavy + ",\"" + s1 + "hold/heavy/image.json\"]}");
    QByteArray heavy2 = R"({"images":[)";
    for (int i = 0; i < 10; ++i)
        heavy2 += (i ? "," : "") + QByteArray("\"heavy") + QByteArray::number(i + 10) + "/image.json\"";
    put(m_root1, "feeds/heavy2.json", heavy2 + "]}");
    // The 3022 bytes matter, not the content. The file is too big for the 1000 bytes left in
    // listThatCannotGetItsBytes() and long enough to be sent slowly in the time limit tests.
    put(m_root1, "feeds/padded.json", R"({"images":[],"pad":")" + QByteArray(3000, 'p') + R"("})");
    put(m_root1, "feeds/slowentry.json",
        R"({"images":["img0/image.json",")" + s1 + R"(trickle/40/feeds/padded.json"]})");

    // Eight entries with one kind of trouble each, after a good one at index 0. The two whose
    // description cannot be had are at 1 and 2, so a wrong numbering of the rest would show.
    put(m_root1, "feeds/mixed.json",
        R"({"images":["imageA/image.json","missing/image.json","imageBig/image.json","notobject/image.json",)"
        R"("noicon/image.json","emptyicon/image.json","nullicon/image.json","bigicon/image.json"]})");
    put(m_root1, "feeds/imageBig/image.json",
        R"({"name":"big","pad":")" + QByteArray(ResourceDownload::DefaultMaxSize, 'p') + R"("})");
    put(m_root1, "feeds/notobject/image.json", "[1,2,3]");
    put(m_root1, "feeds/noicon/image.json", R"({"name":"noicon","icon":"nothere.png"})");
    put(m_root1, "feeds/emptyicon/image.json", R"({"name":"emptyicon","icon":""})");
    put(m_root1, "feeds/nullicon/image.json", R"({"name":"nullicon","icon":null})");
    put(m_root1, "feeds/bigicon/image.json", R"({"name":"bigicon","icon":"big.png"})");
    // One byte over the cap. The icon fails, but its description is small and must still be
    // delivered.
    put(m_root1, "feeds/bigicon/big.png", QByteArray(ResourceDownload::DefaultMaxSize + 1, 'i'));

    put(m_root1, "feeds/hostile.json", R"({"images":["hostile/image.json","notpicture/image.json","fine/image.json"]})");
    put(m_root1, "feeds/hostile/image.json", R"({"name":"hostile","icon":"icon.png"})");
    // The header claims a huge picture while the file itself stays within the download cap, so the
    // size cap alone would let it through.
    put(m_root1, "feeds/hostile/icon.png", claimingPng(12000, 12000));
    put(m_root1, "feeds/notpicture/image.json", R"({"name":"notpicture","icon":"icon.svg"})");
    put(m_root1, "feeds/notpicture/icon.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)");
    put(m_root1, "feeds/fine/image.json", R"({"name":"fine","icon":"icon.png"})");
    put(m_root1, "feeds/fine/icon.png", filledPng(64, 64, Qt::green));

    // The entries at 1 and 3 stay unanswered, so the list stays unfinished with the other three
    // complete. abort() needs this state.
    put(m_root1, "feeds/five.json",
        R"({"images":["img0/image.json",")" + s1 + R"(hold/h1/image.json","img2/image.json",")" + s1 +
            R"(hold/h3/image.json","img4/image.json"]})");
    for (const char *n : {"img0", "img2", "img4"})
        put(m_root1, QStringLiteral("feeds/%1/image.json").arg(QLatin1String(n)),
            R"({"name":")" + QByteArray(n) + R"("})");

    // Two descriptions whose folder is called "demo", on different servers, and one whose folder
    // name is reserved. folderNames() and reloadsCleanUpTheirFolders() both build on these three.
    put(m_root1, "feeds/samename.json",
        R"({"images":["x/demo/image.json",")" + s2 + R"(y/demo/image.json","m/marketing/image.json"]})");
    put(m_root1, "feeds/x/demo/image.json", R"({"name":"demo1","supported_product_ids":["0029"]})");
    put(m_root2, "y/demo/image.json", R"({"name":"demo2","supported_product_ids":["0029"]})");
    put(m_root1, "feeds/m/marketing/image.json", R"({"name":"marketing"})");
    put(m_root1, "rootimage.json", R"({"name":"atroot","supported_product_ids":["0029"]})");

    // The "baseurl" and "index" in this description must lose against the values the download
    // sets, as singleDescription() checks.
    put(m_root1, "single/ok/image.json",
        R"({"name":"S","supported_product_ids":["0029"],"baseurl":"http://evil.example/","index":5})");
    put(m_root1, "single/other/image.json", R"({"name":"O","supported_product_ids":["0030"]})");
    put(m_root1, "single/cf6/image.json", R"({"name":"F","supported_product_ids":["0029"],"config_format":6})");
    put(m_root1, "single/auto/image.json", R"({"name":"Auto","supported_product_ids":["0029"],"autoinstall":true})");
}

// Qt Test calls this before each row of a data-driven test too. Tests may therefore expect an
// empty download area at their start, while the servers' files, written once, stay in place.
void TestImageListDownload::init()
{
    Sandbox::instance().reset();
}

// Runs after each test and each data row, also after a failed one.
void TestImageListDownload::cleanup()
{
    // Whatever way the downloads ended, the budget has every byte back.
    QTRY_COMPARE(DownloadBudget::shared().inUse(), qint64(0));
    // Some tests lower the capacity of this shared object. Without this line the following tests
    // would run with the small budget.
    DownloadBudget::shared().setCapacity(DownloadBudget::Capacity);
}

// Starts a download of a list and processes events until it has finished, for up to 30 seconds. A
// timeout gives only a warning here; the caller notices it by the missing "finished" in the
// events.
Run TestImageListDownload::runList(const QString &url, int source, int feedIndex)
{
    Run run;
    run.attach(new ImageListDownload(url, source, feedIndex, &m_manager, &m_main));
    if (!QTest::qWaitFor([&run] { return run.events.contains(QStringLiteral("finished")); }, 30000))
        qWarning() << "download did not finish:" << url;
    // Gives a surplus signal the time to arrive. A second finished(), for example, would then be
    // in the events and fail the caller's comparison.
    QTest::qWait(50);
    return run;
}

void TestImageListDownload::listWithRelativeAndAbsoluteEntries()
{
    // Other tests fetch the same description, so only the difference to this count says something
    // about this run.
    const int before = requests(QStringLiteral("/feeds/imageA/image.json"));
    const Run run = runList(m_server1->url(QStringLiteral("feeds/image_list.json")), SOURCE_NETWORK, 3);
    QCOMPARE(run.events, (QStringList{QStringLiteral("newImagesToAdd:2"), QStringLiteral("finished")}));
    QCOMPARE(requests(QStringLiteral("/feeds/imageA/image.json")) - before, 1);

    const QListVariantMap images = run.delivered();
    QCOMPARE(names(images), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    const QVariantMap a = images.at(0);
    const QVariantMap b = images.at(1);
    QCOMPARE(a.value(QStringLiteral("index")), QVariant(0));
    QCOMPARE(b.value(QStringLiteral("index")), QVariant(1));
    QCOMPARE(a.value(QStringLiteral("folder")), QVariant(QStringLiteral("/var/volatile/imageA")));
    QCOMPARE(b.value(QStringLiteral("folder")), QVariant(QStringLiteral("/var/volatile/imageB")));
    // The file on disk must be the server's bytes unchanged. The description's false claims are
    // therefore still in the file; they are kept out of the delivered map only.
    QCOMPARE(readAll(QStringLiteral("/var/volatile/imageA/image.json")),
             readAll(m_root1 + QStringLiteral("/feeds/imageA/image.json")));
    QCOMPARE(readAll(QStringLiteral("/var/volatile/imageB/image.json")),
             readAll(m_root2 + QStringLiteral("/other/imageB/image.json")));

    // The keys of the source, never the description's own.
    QCOMPARE(a.value(QStringLiteral("baseurl")), QVariant(m_server1->url(QStringLiteral("feeds/imageA/"))));
    QCOMPARE(b.value(QStringLiteral("baseurl")), QVariant(m_server2->url(QStringLiteral("other/imageB/"))));
    QCOMPARE(a.value(QStringLiteral("image_info")), QVariant(QStringLiteral("image.json")));
    QCOMPARE(a.value(QStringLiteral("source")), QVariant(int(SOURCE_NETWORK)));
    QCOMPARE(a.value(QStringLiteral("feedindex")), QVariant(3));
    QCOMPARE(b.value(QStringLiteral("feedindex")), QVariant(3));
    // These keys appear in the description of A, but the download has no value of its own for
    // them. They have to be dropped, not passed on.
    for (const char *key : {"image_source_blockdev", "foldername", "supported_image", "supported_config_format", "uri"})
        QVERIFY2(!a.contains(QLatin1String(key)), key);
    // Decoded when they arrived, at most at the list's icon size.
    QCOMPARE(iconOf(a).size(), QSize(32, 32));
    QCOMPARE(iconOf(a).pixelColor(16, 16), QColor(Qt::red));
    // A small icon is not enlarged.
    QCOMPARE(iconOf(b).size(), QSize(20, 10));
    QCOMPARE(iconOf(b).pixelColor(10, 5), QColor(Qt::blue));
    // A names no nominal_size, so it is the sum of the partitions of its one block device: 100 +
    // 20 = 120. B names 77 itself and has no partitions to add up.
    QCOMPARE(a.value(QStringLiteral("nominal_size")), QVariant(120));
    QCOMPARE(b.value(QStringLiteral("nominal_size")).toInt(), 77);

    // The deletion is deferred to the event loop, so the pointer is polled and not checked at
    // once.
    QTRY_VERIFY(run.download.isNull());
}

// Each row names a list that must fail as a whole, with the text the user gets. The URL in the
// text is the one that failed in the end, which differs from the requested one after a redirect.
void TestImageListDownload::listErrors_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // exact text, or a prefix ending in "*"

    const QString s1 = m_server1->url();
    QTest::newRow("404") << s1 + "status/404/list.json"
                         << QStringLiteral("Error downloading image list: *\nURL: %1\nPlease try again.")
                                .arg(s1 + "status/404/list.json");
    QTest::newRow("500") << s1 + "status/500/list.json"
                         << QStringLiteral("Error downloading image list: *\nURL: %1\nPlease try again.")
                                .arg(s1 + "status/500/list.json");
    QTest::newRow("404 behind a redirect names the target")
        << s1 + "absredirect/302/status/404/list.json"
        << QStringLiteral("Error downloading image list: *\nURL: %1\nPlease try again.")
               .arg(s1 + "status/404/list.json");
    // The file exists and holds a good list. It is refused because a file URL has no HTTP status,
    // which counts as 0, and the text then does not ask to try again.
    const QString fileUrl = QStringLiteral("file://") + m_root1 + QStringLiteral("/feeds/image_list.json");
    QTest::newRow("no HTTP status") << fileUrl
                                    << QStringLiteral("Error downloading image list: HTTP status code 0\nURL: %1")
                                           .arg(fileUrl);
    QTest::newRow("not JSON") << s1 + "feeds/notjson.json"
                              << QStringLiteral("Error parsing list JSON downloaded from server");
    // A 204 is a success for the transfer. The empty body gets as far as the parser and is
    // reported as a parse error.
    QTest::newRow("204 without body") << s1 + "status/204/list.json"
                                      << QStringLiteral("Error parsing list JSON downloaded from server");
    QTest::newRow("config format 2") << s1 + "feeds/cf2.json" << QStringLiteral("Image list config format not supported!");
    QTest::newRow("too many entries")
        << s1 + "feeds/toomany.json"
        << QStringLiteral("Error downloading image list: the list names 1001 images, more than the 1000 "
                          "accepted\nURL: %1")
               .arg(s1 + "feeds/toomany.json");
    QTest::newRow("list over the size cap")
        << s1 + "feeds/big.json"
        << QStringLiteral("Error downloading image list: The file is larger than 1048576 bytes\nURL: %1\nPlease try "
                          "again.")
               .arg(s1 + "feeds/big.json");
    QTest::newRow("redirect loop")
        << s1 + "absloop/list.json"
        << QStringLiteral("Error downloading image list: More than 20 redirects\nURL: %1\nPlease try again.")
               .arg(s1 + "absloop/list.json");
}

// Checks that a refused list gives its error first, then an empty delivery, then finished(). A
// receiver that waits for either of the last two therefore gets them after an error as well.
void TestImageListDownload::listErrors()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);

    const int before = requests(QStringLiteral("/feeds/imageA/image.json"));
    const Run run = runList(url);
    QCOMPARE(run.events,
             (QStringList{QStringLiteral("error"), QStringLiteral("newImagesToAdd:0"), QStringLiteral("finished")}));
    const QString msg = run.errors.first();
    // A star stands for text from the network layer, which is not compared word by word. What
    // comes before it must be the start of the message and what follows must be the end.
    const int star = expected.indexOf(QLatin1Char('*'));
    if (star < 0) {
        QCOMPARE(msg, expected);
    } else {
        QVERIFY2(msg.startsWith(expected.left(star)), qPrintable(msg));
        QVERIFY2(msg.endsWith(expected.mid(star + 1)), qPrintable(msg));
        // The star itself counts as one character in expected. The message is longer only if at
        // least two characters stand in its place, so an empty reason does not pass.
        QVERIFY2(msg.size() > expected.size(), qPrintable(msg)); // the network layer's text is in it
    }
    // A refused list fetches no descriptions.
    QCOMPARE(requests(QStringLiteral("/feeds/imageA/image.json")) - before, 0);
    // No folder may be left behind by a list that failed.
    QCOMPARE(volatileEntries(), QStringList());
    QTRY_VERIFY(run.download.isNull());
}

// Lists that deliver few or no images but must not raise an error. The last column is the number
// of fetches of imageA's description, which shows whether the entries were followed.
void TestImageListDownload::listsWithoutErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("images");
    QTest::addColumn<int>("descriptionRequests");

    QTest::newRow("no config_format") << QStringLiteral("feeds/nocf.json") << 1 << 1;
    QTest::newRow("root is an array") << QStringLiteral("feeds/array.json") << 0 << 0;
    QTest::newRow("empty images") << QStringLiteral("feeds/empty.json") << 0 << 0;
    // All 1000 entries point to a description that does not exist, so the list is accepted and
    // still delivers nothing.
    QTest::newRow("exactly the entry cap") << QStringLiteral("feeds/atcap.json") << 0 << 0;
}

void TestImageListDownload::listsWithoutErrors()
{
    QFETCH(QString, path);
    QFETCH(int, images);
    QFETCH(int, descriptionRequests);

    const int before = requests(QStringLiteral("/feeds/imageA/image.json"));
    const int missingBefore = requests(QStringLiteral("/feeds/missing/image.json"));
    const Run run = runList(m_server1->url(path));
    QCOMPARE(run.events,
             (QStringList{QStringLiteral("newImagesToAdd:%1").arg(images), QStringLiteral("finished")}));
    QCOMPARE(requests(QStringLiteral("/feeds/imageA/image.json")) - before, descriptionRequests);
    // The same address is named 1000 times, and each entry gets its own request. Failed
    // descriptions raise no error for the list.
    if (path.endsWith(QLatin1String("atcap.json")))
        QCOMPARE(requests(QStringLiteral("/feeds/missing/image.json")) - missingBefore, ImageListDownload::MaxListEntries);
}

// Both rows go through two redirects before they reach the list, once with absolute targets and
// once with relative ones.
void TestImageListDownload::redirectedListResolvesAgainstTarget_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("absolute") << QStringLiteral("absredirect/301/absredirect/302/feeds/image_list.json");
    QTest::newRow("relative") << QStringLiteral("up/302/redirect/301/feeds/image_list.json");
}

// Relative entries must be resolved against the address the list finally came from. Against the
// requested one, "imageA/image.json" would lead below the redirecting path and the base URL would
// not be "feeds/imageA/".
void TestImageListDownload::redirectedListResolvesAgainstTarget()
{
    QFETCH(QString, path);
    const Run run = runList(m_server1->url(path));
    QCOMPARE(run.events, (QStringList{QStringLiteral("newImagesToAdd:2"), QStringLiteral("finished")}));
    QCOMPARE(run.delivered().first().value(QStringLiteral("baseurl")),
             QVariant(m_server1->url(QStringLiteral("feeds/imageA/"))));
}

// One list with all the ways an entry can go wrong. A failed description costs its image, a failed
// icon costs only the icon, and neither raises an error.
void TestImageListDownload::descriptionAndIconFailures()
{
    const int emptyIconRequests = requests(QStringLiteral("/feeds/emptyicon/"));
    const Run run = runList(m_server1->url(QStringLiteral("feeds/mixed.json")));
    // Eight entries less the missing and the oversized description make six.
    QCOMPARE(run.events, (QStringList{QStringLiteral("newImagesToAdd:6"), QStringLiteral("finished")}));
    const QListVariantMap images = run.delivered();

    // The missing and the oversized description are left out; the rest keep
    // the list's order.
    QList<int> indexes;
    for (const QVariantMap &m : images)
        indexes << m.value(QStringLiteral("index")).toInt();
    // The index is the entry's place in the list, not in the delivery, so the gaps at 1 and 2
    // remain.
    QCOMPARE(indexes, (QList<int>{0, 3, 4, 5, 6, 7}));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/var/volatile/imageBig")));

    // Not a JSON object: only the keys the download sets.
    QStringList keys = images.at(1).keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"baseurl", "feedindex", "folder", "image_info", "index", "nominal_size", "source"}));
    // The file is saved as it came, even though nothing in it could be used.
    QCOMPARE(readAll(QStringLiteral("/var/volatile/notobject/image.json")), QByteArray("[1,2,3]"));

    QVERIFY(!iconOf(images.at(0)).isNull());
    // Index 0 has an icon and index 1 is the description that is not an object. The other four
    // name an icon that cannot be used, and the key must then be absent instead of holding an
    // empty value.
    for (int i = 2; i < images.size(); ++i)
        QVERIFY2(!images.at(i).contains(QStringLiteral("iconimage")),
                 qPrintable(images.at(i).value(QStringLiteral("name")).toString()));
    // An empty icon text fetches the base URL itself.
    QCOMPARE(requests(QStringLiteral("/feeds/emptyicon/")) - emptyIconRequests, 1);
    // A null icon counts as no icon, unlike the empty text, and causes no request.
    QCOMPARE(requests(QStringLiteral("/feeds/nullicon/")), 0);
}

// An icon that claims 12000 x 12000 pixels (420 KB, within the download's
// cap) is refused by its header, never decoded: the image comes without an
// icon, and the list shows the default one; the test's peak memory stays far
// below the 570 MB of a whole decode. So is a picture format that decodes
// more than it shows.
void TestImageListDownload::hostileIconsAreRefused()
{
    // The log and the memory measurement have to start before the download, because they are about
    // what happens while it runs.
    MessageLog log;
    PeakMemory peak;
    const Run run = runList(m_server1->url(QStringLiteral("feeds/hostile.json")));
    QVERIFY2(peak.growth() < notDecodedWholeLimit(QSize(12000, 12000)), qPrintable(peak.describe()));
    QCOMPARE(run.events, (QStringList{QStringLiteral("newImagesToAdd:3"), QStringLiteral("finished")}));
    const QListVariantMap images = run.delivered();
    // The two images with refused icons are still delivered, in the list's order.
    QCOMPARE(names(images), (QStringList{QStringLiteral("hostile"), QStringLiteral("notpicture"), QStringLiteral("fine")}));
    QVERIFY(!images.at(0).contains(QStringLiteral("iconimage")));
    QVERIFY(!images.at(1).contains(QStringLiteral("iconimage")));
    QCOMPARE(iconOf(images.at(2)).size(), QSize(32, 32));
    QVERIFY2(log.contains(QStringLiteral("Refused icon %1: 12000 x 12000 pixels")
                              .arg(m_server1->url(QStringLiteral("feeds/hostile/icon.png")))),
             qPrintable(log.lines().join('\n')));
    QVERIFY(log.contains(QStringLiteral("the format \"svg\" is not read")));
}

// Two lists of heavy descriptions load at once: together they keep no more
// than the one budget allows (each description counted at what its map
// takes), the rest is left out with a log line, and every byte is back once
// both have delivered. The first list has all its descriptions but one when
// the second starts, and keeps what it holds while the second one loads: no
// more than one list's share, so the second list gets its own.
void TestImageListDownload::listsTogetherHoldNoMoreThanTheBudget()
{
    // A heavy description takes about 2,000,000 bytes as a map, so this capacity has room for six
    // of the twenty.
    const qint64 capacity = 12 * 1000 * 1000;
    DownloadBudget::shared().setCapacity(capacity);
    // Expects at least one such warning; without one the test fails. Which of the two texts comes
    // first depends on how the transfers overlap.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^(Left out .* of .*|Download of .* refused: Not enough)"));
    Run first;
    Run second;
    first.attach(new ImageListDownload(m_server1->url(QStringLiteral("feeds/heavy.json")), SOURCE_NETWORK, 0,
                                       &m_manager, &m_main));
    // Its list arrived (some folders are made) and only the held request is
    // left.
    const bool firstWaits = QTest::qWaitFor(
        [&] { return first.download && first.download->pendingDownloads == 1 && !volatileEntries().isEmpty(); }, 30000);
    second.attach(new ImageListDownload(m_server1->url(QStringLiteral("feeds/heavy2.json")), SOURCE_NETWORK, 1,
                                        &m_manager, &m_main));
    // The result is kept and checked later. A QVERIFY here would leave the function while the
    // first download still runs and its lambdas point to the local Run objects.
    const bool secondEnded = QTest::qWaitFor([&] { return second.events.contains(QStringLiteral("finished")); }, 30000);
    const QStringList firstBeforeAbort = first.events;
    // Ends the first list, which would otherwise wait for its held entry, before any check can
    // return from the test.
    emit m_main.abortAllDownloads();
    QVERIFY(firstWaits);
    QVERIFY(secondEnded);
    // Taken before the abort: the first list had delivered nothing yet, so it still held its
    // descriptions while the second one loaded.
    QVERIFY(firstBeforeAbort.isEmpty());
    // An abort gives finished() first, then what had arrived, then finished() again.
    QCOMPARE(first.events, (QStringList{"finished", QStringLiteral("newImagesToAdd:%1").arg(first.delivered().size()),
                                        "finished"}));
    const QListVariantMap images = first.delivered() + second.delivered();
    // A description of 1,000,000 bytes, a text of ASCII letters, takes about
    // twice that as a map.
    auto heldBy = [](const QListVariantMap &list) {
        qint64 held = 0;
        for (const QVariantMap &image : list)
            held += DownloadBudget::heldBy(image.value(QStringLiteral("pad")));
        return held;
    };
    const qint64 held = heldBy(images);
    QVERIFY2(held <= capacity, qPrintable(QStringLiteral("%1 images hold %2").arg(images.size()).arg(held)));
    // The share of one list is the capacity divided by BudgetShareDivisor. If the first list could
    // take more, the second might get nothing.
    QVERIFY2(heldBy(first.delivered()) <= capacity / ImageListDownload::BudgetShareDivisor,
             qPrintable(QStringLiteral("the first list kept %1").arg(heldBy(first.delivered()))));
    QVERIFY(!second.delivered().isEmpty());
    QVERIFY(images.size() >= 2);
    // 12,000,000 / 2,000,000 allows six images at most.
    QVERIFY(images.size() <= int(capacity / 2000000));
    // Each delivered image has its folder, and one that was left out must not leave its folder
    // behind.
    QCOMPARE(volatileEntries().size(), images.size());
    QCOMPARE(DownloadBudget::shared().inUse(), qint64(0));
}

// With the budget held by others, a list that cannot get its bytes ends at
// once with an error that says why, instead of waiting for them.
void TestImageListDownload::listThatCannotGetItsBytes()
{
    // With 99,000 of 100,000 bytes taken, 1000 are left, and the list needs 3022.
    DownloadBudget::shared().setCapacity(100000);
    BudgetShare others;
    others.setBudget(&DownloadBudget::shared());
    QVERIFY(others.growTo(99000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Download of .*feeds/padded.json refused: Not enough"));
    const Run run = runList(m_server1->url(QStringLiteral("feeds/padded.json")));
    QCOMPARE(run.events,
             (QStringList{QStringLiteral("error"), QStringLiteral("newImagesToAdd:0"), QStringLiteral("finished")}));
    QVERIFY2(run.errors.first().startsWith(QLatin1String("Error downloading image list: Not enough memory left for "
                                                         "downloads: the downloads in flight hold 99000 of the 100000")),
             qPrintable(run.errors.first()));
    // The failed list has given back whatever it had taken, and the other holder's bytes are
    // untouched.
    QCOMPARE(DownloadBudget::shared().inUse(), qint64(99000));
    // cleanup() waits for the budget to reach zero, so this share has to go first.
    others.release();
}

// A list or description that trickles, or takes too long, ends with a
// "timed out" text: in the error a list shows, in the log for a description
// (whose image is left out while the rest of the list is delivered).
void TestImageListDownload::slowTransfersTimeOut_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("message"); // the error, or the log line

    const QStringList failed{"error", "newImagesToAdd:0", "finished"};
    const QString s1 = m_server1->url();
    QTest::newRow("the list trickles")
        << "trickle/40/feeds/padded.json" << failed
        << "Error downloading image list: The transfer timed out: less than 1024 bytes a second over 0.5 seconds\nURL: "
               + s1 + "trickle/40/feeds/padded.json\nPlease try again.";
    // The file is a heavy description and no list, which does not matter: the transfer is cut off
    // before there is anything to parse. It flows fast enough for the rate limit, so the deadline
    // is what ends it.
    QTest::newRow("the list takes too long")
        << "throttle/20000/feeds/heavy0/image.json" << failed
        << "Error downloading image list: The transfer timed out: not complete after 1.5 seconds\nURL: " + s1
               + "throttle/20000/feeds/heavy0/image.json\nPlease try again.";
    // The good entry img0 is delivered and the slow one is left out without an error signal. The
    // pattern allows a quotation mark because qDebug() puts quotes around a QString.
    QTest::newRow("a description trickles")
        << "feeds/slowentry.json" << QStringList{"newImagesToAdd:1", "finished"}
        << "^Getting image JSON failed: \"?The transfer timed out: less than 1024 bytes a second over 0.5 seconds";
}

void TestImageListDownload::slowTransfersTimeOut()
{
    QFETCH(QString, path);
    QFETCH(QStringList, events);
    QFETCH(QString, message);

    ResourceDownload::Limits limits;
    // The stall limit is far beyond the deadline of 1.5 seconds, so it cannot be what ends a
    // transfer here. The rate is judged over half a second, so a trickling transfer fails well
    // before the deadline.
    limits.stallMs = 10000;
    limits.rateWindowMs = 500;
    limits.deadlineMs = 1500;
    // The expected log line has to be announced before the download can write it. Rows with an
    // error show their text through the signal instead.
    if (events.first() != QLatin1String("error"))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(message));
    Run run;
    auto *download = new ImageListDownload(m_server1->url(path), SOURCE_NETWORK, 0, &m_manager, &m_main);
    // This is why runList() is not used: the limits must be set between the construction and the
    // first turn of the event loop.
    download->setTransferLimits(limits);
    run.attach(download);
    QTRY_VERIFY_WITH_TIMEOUT(run.events.contains(QStringLiteral("finished")), 10000);
    QTest::qWait(50);
    QCOMPARE(run.events, events);
    if (events.first() == QLatin1String("error"))
        QCOMPARE(run.errors.first(), message);
}

// Folders are named after the last folder in the description's URL, with underscores appended
// while a name is taken or reserved.
void TestImageListDownload::folderNames()
{
    Run run = runList(m_server1->url(QStringLiteral("feeds/samename.json")));
    QCOMPARE(run.events, (QStringList{QStringLiteral("newImagesToAdd:3"), QStringLiteral("finished")}));
    QListVariantMap images = run.delivered();
    // Whichever of the two descriptions arrives first takes the plain name.
    QStringList demoFolders{images.at(0).value(QStringLiteral("folder")).toString(),
                            images.at(1).value(QStringLiteral("folder")).toString()};
    demoFolders.sort();
    QCOMPARE(demoFolders, (QStringList{"/var/volatile/demo", "/var/volatile/demo_"}));
    // The name alone does not tell which image got which folder, so the saved bytes are compared
    // with the file on the image's own server. Index 0 comes from the first server and index 1
    // from the second.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(readAll(images.at(i).value(QStringLiteral("folder")).toString() + QStringLiteral("/image.json")),
                 readAll((i == 0 ? m_root1 + QStringLiteral("/feeds/x") : m_root2 + QStringLiteral("/y")) +
                         QStringLiteral("/demo/image.json")));
    // Never one of the installer's own working names.
    QCOMPARE(images.at(2).value(QStringLiteral("folder")), QVariant(QStringLiteral("/var/volatile/marketing_")));

    // At the root of a server: named after host and port.
    Run single;
    // rootimage.json has no folder in its URL to take a name from, so the server's host and port
    // are used instead.
    single.attach(new ImageListDownload(m_server1->url(QStringLiteral("rootimage.json")), SOURCE_NETWORK, kPid8,
                                        &m_manager, &m_main));
    QTRY_VERIFY_WITH_TIMEOUT(single.events.contains(QStringLiteral("finished")), 20000);
    QCOMPARE(single.installs.size(), 1);
    const QString hostFolder = QStringLiteral("/var/volatile/127.0.0.1:%1").arg(m_server1->port());
    QCOMPARE(single.installs.first().value(QStringLiteral("folder")), QVariant(hostFolder));
    // The saved file keeps its own name from the URL; it is not renamed to image.json.
    QVERIFY(QFileInfo::exists(hostFolder + QStringLiteral("/rootimage.json")));
}

// Checks the folders together with the catalogue that removes them. The catalogue knows only the
// images added to it, so each run is added before the source is removed again.
void TestImageListDownload::reloadsCleanUpTheirFolders()
{
    ImageList catalogue(kPid8);
    const QString url = m_server1->url(QStringLiteral("feeds/samename.json"));
    Run first = runList(url);
    catalogue.addImages(first.delivered());
    QCOMPARE(volatileEntries(), (QStringList{"demo", "demo_", "marketing_"}));

    // What the main window does before it loads a source again.
    catalogue.removeImagesBySource(SOURCE_NETWORK);
    QCOMPARE(volatileEntries(), QStringList());
    // With the old folders gone, the names are free again. The second run gets the same three
    // instead of names with more underscores.
    Run second = runList(url);
    catalogue.addImages(second.delivered());
    QCOMPARE(volatileEntries(), (QStringList{"demo", "demo_", "marketing_"}));

    // The folder of an installation in progress survives a reload.
    catalogue.setFolderInUse(QStringLiteral("/var/volatile/demo_"));
    catalogue.removeImagesBySource(SOURCE_NETWORK);
    QCOMPARE(volatileEntries(), QStringList{"demo_"});
    QVERIFY(QFileInfo::exists(QStringLiteral("/var/volatile/demo_/image.json")));
    Run third = runList(url);
    catalogue.addImages(third.delivered());
    // One description takes the free "demo". The other finds "demo" and "demo_" taken and gets
    // "demo__", so the folder in use is not written to.
    QCOMPARE(volatileEntries(), (QStringList{"demo", "demo_", "demo__", "marketing_"}));
}

// Expected events for a description loaded on its own. If it fits the module it is offered through
// installImage(), and the delivery that follows is empty.
void TestImageListDownload::singleDescription_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("pid8");
    QTest::addColumn<QStringList>("events");

    const QStringList installed{"installImage:0", "newImagesToAdd:0", "finished"};
    const QStringList refused{"error", "newImagesToAdd:0", "finished"};
    QTest::newRow("fits the module") << QStringLiteral("single/ok/image.json") << kPid8 << installed;
    QTest::newRow("other product") << QStringLiteral("single/other/image.json") << kPid8 << refused;
    QTest::newRow("format too new") << QStringLiteral("single/cf6/image.json") << kPid8 << refused;
    // The same description as in the first row, but without a product number it cannot be shown to
    // fit, so it is refused.
    QTest::newRow("no product number known") << QStringLiteral("single/ok/image.json") << QString() << refused;
    // This one is delivered like an image of a list and not through installImage(), so the request
    // for automatic installation is left to the receiver of the list.
    QTest::newRow("asks for automatic installation") << QStringLiteral("single/auto/image.json") << kPid8
                                                     << QStringList{"newImagesToAdd:1", "finished"};
    // A failed fetch ends quietly here, while a list with the same status reports an error.
    QTest::newRow("cannot be fetched") << QStringLiteral("status/404/image.json") << kPid8
                                       << QStringList{"newImagesToAdd:0", "finished"};
}

void TestImageListDownload::singleDescription()
{
    QFETCH(QString, path);
    QFETCH(QString, pid8);
    QFETCH(QStringList, events);

    Run run;
    run.attach(new ImageListDownload(m_server1->url(path), SOURCE_NETWORK, pid8, &m_manager, &m_main));
    QTRY_VERIFY_WITH_TIMEOUT(run.events.contains(QStringLiteral("finished")), 20000);
    QTest::qWait(50);
    QCOMPARE(run.events, events);
    QTRY_VERIFY(run.download.isNull());

    if (events.first() == QLatin1String("error")) {
        QVERIFY(!run.errors.first().isEmpty());
        // The reason must name what did not fit, so that a general error does not pass for a
        // refusal.
        QVERIFY2(run.errors.first().contains(QLatin1String("module"))
                     || run.errors.first().contains(QLatin1String("format")),
                 qPrintable(run.errors.first()));
    }
    // Only the row that fits the module goes on from here; the others end with no installation to
    // look at.
    if (run.installs.isEmpty())
        return;
    const QVariantMap m = run.installs.first();
    // The image has no place in a list and gets -1. The 5 in the description is ignored.
    QCOMPARE(m.value(QStringLiteral("index")), QVariant(-1));
    QCOMPARE(m.value(QStringLiteral("baseurl")), QVariant(m_server1->url(QStringLiteral("single/ok/"))));
    QCOMPARE(m.value(QStringLiteral("image_info")), QVariant(QStringLiteral("image.json")));
    QCOMPARE(m.value(QStringLiteral("folder")), QVariant(QStringLiteral("/var/volatile/ok")));
    QCOMPARE(readAll(QStringLiteral("/var/volatile/ok/image.json")),
             readAll(m_root1 + QStringLiteral("/single/ok/image.json")));
}

// The folders expected before the abort also tell abort() when to send it. An empty list there
// means that nothing is saved before the abort.
void TestImageListDownload::abort_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("single");
    QTest::addColumn<QStringList>("foldersBeforeAbort");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("delivered");

    QTest::newRow("list still downloading") << QStringLiteral("hold/list.json") << false << QStringList()
                                            << QStringList{"finished", "newImagesToAdd:0", "finished"} << QStringList();
    QTest::newRow("three of five descriptions arrived")
        << QStringLiteral("feeds/five.json") << false << QStringList{"img0", "img2", "img4"}
        << QStringList{"finished", "newImagesToAdd:3", "finished"} << QStringList{"img0", "img2", "img4"};
    QTest::newRow("single description still downloading")
        << QStringLiteral("hold/image.json") << true << QStringList()
        << QStringList{"finished", "newImagesToAdd:0", "finished"} << QStringList();
}

// Aborts a download in the middle and checks that what had arrived is still delivered, between two
// finished() signals.
void TestImageListDownload::abort()
{
    QFETCH(QString, path);
    QFETCH(bool, single);
    QFETCH(QStringList, foldersBeforeAbort);
    QFETCH(QStringList, events);
    QFETCH(QStringList, delivered);

    Run run;
    if (single)
        run.attach(new ImageListDownload(m_server1->url(path), SOURCE_NETWORK, kPid8, &m_manager, &m_main));
    else
        run.attach(new ImageListDownload(m_server1->url(path), SOURCE_NETWORK, 0, &m_manager, &m_main));
    // With no folder to wait for, a fixed pause lets the request get under way. Otherwise the
    // expected folders show that the three answered descriptions have been saved.
    if (foldersBeforeAbort.isEmpty())
        QTest::qWait(300);
    else
        QTRY_COMPARE_WITH_TIMEOUT(volatileEntries(), foldersBeforeAbort, 20000);
    // Nothing may be delivered before the abort, not even the descriptions that are complete.
    QVERIFY(run.events.isEmpty());

    emit m_main.abortAllDownloads();
    // Everything happens inside the emission.
    QCOMPARE(run.events, events);
    QCOMPARE(names(run.delivered()), delivered);
    // Cancelled requests could still report back through the event loop. The second comparison
    // makes sure that this adds no further events.
    QTest::qWait(100);
    QCOMPARE(run.events, events);
    QTRY_VERIFY(run.download.isNull());
}

void TestImageListDownload::abortAfterTheEnd()
{
    // The Run is attached before the lambda below. Slots run in the order they were connected, so
    // the regular finished() is recorded before the abort is sent from within the same signal.
    Run run;
    run.attach(new ImageListDownload(m_server1->url(QStringLiteral("feeds/nocf.json")), SOURCE_NETWORK, 0, &m_manager,
                                     &m_main));
    // An abort that comes after the end stage but before the deferred
    // deletion: only the extra finished().
    bool aborted = false;
    // The abort makes the download emit finished() again, which calls this lambda a second time
    // while the first call is still running. The flag is set before the emission, so the nested
    // call returns at once instead of aborting without end.
    connect(run.download, &ImageListDownload::finished, this, [this, &aborted] {
        if (aborted)
            return;
        aborted = true;
        emit m_main.abortAllDownloads();
    });
    QTRY_VERIFY_WITH_TIMEOUT(aborted, 20000);
    // The image was delivered by the normal end; the late abort must not deliver it again.
    QCOMPARE(run.events, (QStringList{"newImagesToAdd:1", "finished", "finished"}));
    QTRY_VERIFY(run.download.isNull());
}

// The classes with Q_OBJECT are defined in this source file and not in a header, so the moc output
// has to be included after them.
ZARN_SANDBOX_TEST_MAIN(TestImageListDownload)
#include "tst_imagelistdownload.moc"
