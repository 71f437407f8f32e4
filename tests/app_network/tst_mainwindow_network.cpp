// Network status of the real main window in the sandbox's own network
// namespace: veth links named "eth0", "eth1" and "usb0" whose addresses come
// and go, the labels, the up and down edges with their catalogue removals
// and reloads, the maker's image server found through the sandbox's own
// "/etc/hosts" (and served on port 80), a failing look-up retried with its
// pacing, and overlapping reloads that list each image once.
#include "feedrules.h"
#include "httptestserver.h"
#include "imagefixtures.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "networktest.h"
#include "runprogram.h"
#include "services.h"
#include "testhelpers.h"
#include "windowtest.h"

#include "buildsettings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>

#include <memory>

#include <sys/stat.h>

using namespace zarn::test;

namespace {

const QString kHost = QStringLiteral(ZARN_IMAGE_SERVER_HOST);

bool ip(const QStringList &args)
{
    return runTool(QStringLiteral("ip"), args);
}


} // namespace

class TestMainWindowNetwork : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> m_module;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<HttpTestServer> m_server;
    // The log lines of the code under test, kept beside the test's own output.
    std::unique_ptr<MessageLog> m_log;

    MainWindow &w() { return *m_window; }
    FeedLoader &loader() { return Access::feedLoader(w()); }
    QString label(const char *name) { return labelText(w(), name); }
    int logCount(const QString &part) const { return m_log->count(part); }

    void resolveImageServer(bool on)
    {
        QByteArray hosts = "127.0.0.1 localhost\n";
        if (on)
            hosts += "127.0.0.1 " + kHost.toUtf8() + "\n";
        Sandbox::instance().writeFile(QStringLiteral("/etc/hosts"), hosts);
    }

    void startWindow()
    {
        m_window = makeWindow(*m_module);
        QVERIFY(m_window->initialize());
        // Polling starts once the media poller has scanned once.
        QVERIFY(waitUntil([this] { return Access::pollTimer(w()).isActive(); }));
        QCOMPARE(Access::pollTimer(w()).interval(), 100);
    }

    // Waits until the window's network poll has looked n more times: what
    // a change of the links brings is seen by then (the poll's own slot runs
    // before this one at each tick).
    bool waitForPolls(int n)
    {
        int ticks = 0;
        const QMetaObject::Connection counting
            = connect(&Access::pollTimer(w()), &QTimer::timeout, this, [&ticks] { ++ticks; });
        const bool ok = waitUntil([&ticks, n] { return ticks >= n; });
        disconnect(counting);
        return ok;
    }

    // Waits until no list download is in flight any more.
    bool waitForLoads(int ms = 15000)
    {
        return waitUntil([this] { return loader().pendingListDownloads() == 0; }, ms);
    }

    // The description folders of the lab feed's images ("a", "b", "c" and
    // the names made free from them) in the RAM disk, and those the
    // catalogue lists for the lab feed's source.
    static QStringList labFolders()
    {
        QStringList folders;
        const QStringList names
            = QDir(WorkPath::Volatile).entryList({"a*", "b*", "c*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &name : names)
            folders << WorkPath::Volatile + QLatin1Char('/') + name;
        folders.sort();
        return folders;
    }
    QStringList listedFolders()
    {
        QStringList folders;
        QMutexLocker lock(&Access::imageList(w())->mutex);
        for (const QVariantMap &image : qAsConst(Access::imageList(w())->images))
            if (image.value(ImageKey::Source).toInt() == SOURCE_NETWORK)
                folders << QDir::cleanPath(image.value(ImageKey::Folder).toString());
        folders.sort();
        return folders;
    }

private slots:
    void initTestCase() { m_log = std::make_unique<MessageLog>(); }
    void cleanupTestCase() { m_log.reset(); }

    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_log->clear();
        // Names resolve through the sandbox's own files; a name that is not
        // there fails at once (nothing listens on the name server's port).
        sb.writeFile(QStringLiteral("/etc/nsswitch.conf"), "hosts: files dns\n");
        sb.writeFile(QStringLiteral("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        resolveImageServer(true);

        // The maker's server as the module finds it: port 80 of every address.
        m_server = std::make_unique<HttpTestServer>(sb.makeTempDir(QStringLiteral("served")),
                                                    sb.makeTempDir(QStringLiteral("log")) + QStringLiteral("/requests"),
                                                    80, QStringLiteral("0.0.0.0"));
        QVERIFY(m_server->isRunning());
        for (const char *list : {"image_list.json", "image_list_3rdparty.json"})
            m_server->serve(QLatin1String(list),
                            servedImageList({QString::fromLatin1(list).section(QLatin1Char('.'), 0, 0) + QStringLiteral("/image.json")}));
        m_server->serve(QStringLiteral("image_list/image.json"), servedDescription(QStringLiteral("Maker Image")));
        m_server->serve(QStringLiteral("image_list_3rdparty/image.json"), servedDescription(QStringLiteral("Third Party")));
        m_server->serve(QStringLiteral("lab/list.json"), servedImageList({QStringLiteral("a/image.json"), QStringLiteral("b/image.json")}));
        m_server->serve(QStringLiteral("lab/a/image.json"), servedDescription(QStringLiteral("Lab A")));
        m_server->serve(QStringLiteral("lab/b/image.json"), servedDescription(QStringLiteral("Lab B")));

        QVERIFY(addVethPair(QStringLiteral("eth0"), QString(), QStringLiteral("lab0"), QString()));
        QVERIFY(addVethPair(QStringLiteral("eth1"), QString(), QStringLiteral("lab1"), QString()));
        QVERIFY(addVethPair(QStringLiteral("usb0"), QString(), QStringLiteral("host0"), QString()));
        m_module = std::make_unique<SimulatedModule>();
    }

    void cleanup()
    {
        m_window.reset();
        m_module.reset();
        m_server.reset();
        for (const char *link : {"eth0", "eth1", "usb0"})
            ip({QStringLiteral("link"), QStringLiteral("del"), QString::fromLatin1(link)});
    }

    // A look-up that keeps failing is tried again, further apart each
    // time, one chain at a time; once the name resolves the maker's feeds
    // load. First: the toolkit keeps successful look-ups for a minute.
    void failingLookUpIsPaced()
    {
        resolveImageServer(false);
        startWindow();
        LoaderAccess::lookupPacing(loader()).setLimits(50, 200);
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return logCount(QStringLiteral("next look-up in 200 ms")) >= 2; }, 5000));
        QStringList delays;
        for (const QString &line : m_log->filter(QStringLiteral("next look-up in")))
            delays << line.section(QStringLiteral("next look-up in "), 1).section(QLatin1Char(' '), 0, 0);
        QCOMPARE(delays.mid(0, 4), QStringList({"50", "100", "200", "200"}));

        // Refresh while a chain waits or looks: still one chain. In 1 s at
        // 200 ms apart, a single chain fails about five times.
        const int before = logCount(QStringLiteral("next look-up in"));
        for (int i = 0; i < 5; ++i) {
            w().on_actionRefreshCloud_triggered();
            QTest::qWait(10);
        }
        QTest::qWait(1000);
        const int failures = logCount(QStringLiteral("next look-up in")) - before;
        QVERIFY2(failures <= 12, qPrintable(QString::number(failures)));
        QVERIFY(failures >= 3);
        QCOMPARE(imageNames(w(), SOURCE_INTERNET), QStringList());

        resolveImageServer(true);
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_INTERNET).size() == 2; }, 5000));
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 1);
        QVERIFY(!LoaderAccess::lookupRetryTimer(loader()).isActive());
        // The pacing starts again after a success.
        QCOMPARE(LoaderAccess::lookupPacing(loader()).nextDelay(), 50);
    }

    void ethernetComesAndGoes()
    {
        startWindow();
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));
        // Addresses that do not make the link usable.
        QVERIFY(ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"}));
        QVERIFY(waitForPolls(2));
        QVERIFY(!Access::networkUp(w()));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));

        // "eth1" counts when "eth0" has no usable address.
        QVERIFY(ip({"addr", "add", "192.168.1.20/24", "dev", "eth1"}));
        QVERIFY(waitUntil([&] { return Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("192.168.1.20/24"));
        QCOMPARE(logCount(QStringLiteral("Network up in")), 1);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));
        // The image server resolves: the maker's enabled feeds load.
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_INTERNET).size() == 2; }));
        QVERIFY(waitForLoads());
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 1);
        QStringList asked = m_server->requests();
        QVERIFY(asked.contains(QStringLiteral("/image_list.json?PID8=00271100")));
        QVERIFY(asked.contains(QStringLiteral("/image_list_3rdparty.json?PID8=00271100")));
        QVERIFY(!asked.contains(QStringLiteral("/image_list_ci.json?PID8=00271100")));
        QCOMPARE(int(Access::status(w())), int(STATUS_IDLE));

        // A custom network feed loads on the next tick.
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/lab/list.json"));
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_NETWORK) == QStringList({"Lab A", "Lab B"}); }));
        QVERIFY(waitForLoads());

        // "eth0" gets an address too; the link stays up as it was.
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(ip({"addr", "del", "192.168.1.20/24", "dev", "eth1"}));
        QVERIFY(waitForPolls(2));
        QVERIFY(Access::networkUp(w()));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("192.168.1.20/24"));

        // Down: both network sources leave the catalogue.
        QVERIFY(ip({"addr", "del", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return !Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));
        QCOMPARE(imageNames(w(), SOURCE_NETWORK), QStringList());
        QCOMPARE(imageNames(w(), SOURCE_INTERNET), QStringList());
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));

        // Up again: the network feeds at once, the maker's after the look-up.
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("10.1.2.3/24"));
        QVERIFY(waitUntil([&] {
            return imageNames(w(), SOURCE_NETWORK).size() == 2 && imageNames(w(), SOURCE_INTERNET).size() == 2;
        }));
        QCOMPARE(logCount(QStringLiteral("Network up in")), 2);
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 2);
    }

    void rndisComesAndGoes()
    {
        startWindow();
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("No address assigned"));
        w().addNewImageUrl(QStringLiteral("http://192.168.11.1/lab/list.json"));
        QCOMPARE(loader().feeds().last().source, SOURCE_RNDIS);
        QVERIFY(ip({"addr", "add", "192.168.11.1/24", "dev", "host0"}));
        QVERIFY(ip({"addr", "add", "192.168.11.2/24", "dev", "usb0"}));
        QVERIFY(waitUntil([&] { return Access::rndisUp(w()); }, 2000));
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("192.168.11.2/24"));
        QCOMPARE(logCount(QStringLiteral("RNDIS up in")), 1);
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_RNDIS) == QStringList({"Lab A", "Lab B"}); }));
        // The RNDIS link looks nothing up and leaves the Ethernet alone.
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 0);
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));

        QVERIFY(ip({"addr", "del", "192.168.11.2/24", "dev", "usb0"}));
        QVERIFY(waitUntil([&] { return !Access::rndisUp(w()); }, 2000));
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("No address assigned"));
        QCOMPARE(imageNames(w(), SOURCE_RNDIS), QStringList());
        QVERIFY(loader().reloadDue(FeedLoader::Link::Rndis));
    }

    // A reload of a source stops that source's loads still in flight and
    // removes the description folders they saved. Each POST /feeds with a
    // new URL reloads the network feeds; against a server that never
    // answers a list's last description, every earlier round used to keep
    // running and keep its folders in the RAM disk. The loads of another
    // source go on.
    void reloadStopsOnlyThatSourcesLoads()
    {
        startWindow();
        GatedServer gate;
        const QStringList entries{QStringLiteral("a/image.json"), QStringLiteral("b/image.json"),
                                  QStringLiteral("c/image.json")};
        gate.serve(QStringLiteral("lab/list.json"), servedImageList(entries));
        for (const char *name : {"a", "b", "c"})
            gate.serve(QStringLiteral("lab/%1/image.json").arg(QLatin1String(name)),
                       servedDescription(QStringLiteral("Lab ") + QString::fromLatin1(name).toUpper()));
        gate.hold(QStringLiteral("lab/c/image.json"));
        // "192.168.11" in its URL: a feed of the RNDIS host.
        gate.serve(QStringLiteral("192.168.11/list.json"),
                   servedImageList({QStringLiteral("r/image.json"), QStringLiteral("s/image.json")}));
        gate.serve(QStringLiteral("192.168.11/r/image.json"), servedDescription(QStringLiteral("Host R")));
        gate.serve(QStringLiteral("192.168.11/s/image.json"), servedDescription(QStringLiteral("Host S")));
        gate.hold(QStringLiteral("192.168.11/s/image.json"));
        auto asked = [&gate](const QString &path) { return gate.requests().count(QLatin1Char('/') + path); };

        // The RNDIS host's feed, loading until its last description comes.
        QCOMPARE(postFeed(gate.url(QStringLiteral("192.168.11/list.json"))), 200);
        QVERIFY(ip({"addr", "add", "192.168.11.2/24", "dev", "usb0"}));
        QVERIFY(waitUntil([&] { return asked(QStringLiteral("192.168.11/s/image.json")) == 1 && descriptionFolders("r") == 1; }));

        // The network feeds: one more per round, each round a reload.
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_INTERNET).size() == 2; }));
        // Each held description keeps a connection; the network layer opens
        // six at a time to a server, and the RNDIS load holds one.
        const int rounds = 4;
        int loads = 0;
        for (int round = 1; round <= rounds; ++round) {
            QCOMPARE(postFeed(gate.url(QStringLiteral("lab/list.json?feed=%1").arg(round))), 200);
            loads += round;
            QVERIFY(waitUntil([&] { return asked(QStringLiteral("lab/c/image.json")) == loads; }));
        }
        // Only the last round's descriptions are left: one each per feed.
        QVERIFY(waitUntil([&] { return descriptionFolders("a") == rounds && descriptionFolders("b") == rounds; }));
        QCOMPARE(loader().pendingListDownloads(), rounds + 1);
        QCOMPARE(imageNames(w(), SOURCE_NETWORK), QStringList());
        QCOMPARE(logCount(QStringLiteral("the source was reloaded or removed since")), loads - rounds);

        // The RNDIS load went on through all of it.
        QCOMPARE(descriptionFolders("r"), 1);
        gate.release(QStringLiteral("192.168.11/s/image.json"));
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_RNDIS) == QStringList({"Host R", "Host S"}); }));

        // The last round ends as a load does.
        gate.release(QStringLiteral("lab/c/image.json"));
        QVERIFY(waitForLoads());
        QCOMPARE(imageNames(w(), SOURCE_NETWORK).size(), 3 * rounds);
        QCOMPARE(descriptionFolders("c"), rounds);
        QCOMPARE(labFolders(), listedFolders());
    }

    // The URLs a stick's "zarn_config.json" names in "image_lists" take the
    // way every feed takes: only absolute http or https URLs with a host,
    // of a bounded length, and no more feeds than the list holds; the rest
    // is ignored with a log line. A file: URL naming a FIFO used to become a
    // feed whose load opened the FIFO in the GUI thread, which then waited
    // for a writer for good (a thread here opens the other end whenever
    // someone waits, so the test ends either way).
    void stickFeedUrlsAreChecked()
    {
        startWindow();
        const QString fifo = Sandbox::instance().makeTempDir(QStringLiteral("fifo")) + QStringLiteral("/list.json");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        FifoRescue rescue(fifo, 0);

        GatedServer gate;
        const QStringList hostile{QStringLiteral("file://") + fifo,
                                  QStringLiteral("FILE://") + fifo,
                                  QStringLiteral("file://localhost") + fifo,
                                  QStringLiteral("ftp://127.0.0.1/list.json"),
                                  QStringLiteral("http:///list.json"),
                                  QStringLiteral("list.json"),
                                  gate.url(QString(MaxFeedUrlLength, QLatin1Char('l')))};
        QStringList lists = hostile;
        const int fitting = MaxFeeds - loader().feeds().size();
        for (int i = 0; i < fitting + 4; ++i) {
            const QString path = QStringLiteral("l%1/list.json").arg(i);
            gate.serve(path, servedImageList({}));
            lists << gate.url(path);
        }
        const QByteArray config
            = QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("image_lists"), lists}}).toJson();
        QVariantMap image;
        std::unique_ptr<LoopDevice> stick = makeImageStick(
            QVariantMap{{QStringLiteral("name"), QStringLiteral("Stick Image")}}, {}, &image, {},
            {{QStringLiteral("zarn_config.json"), config}});
        QVERIFY(stick && stick->isValid());
        stick->addAlias(QStringLiteral("sdz"));
        Sandbox::instance().writeFile(QStringLiteral("/sys/block/sdz/removable"), "1\n");
        // The stick's images come after its URLs.
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_USB) == QStringList{"Stick Image"}; }, 15000));

        // Every feed the stick brought loads; none opens a file, none fails.
        ModalAnswer boxes(ModalAnswer::dismiss(), "QMessageBox");
        boxes.setAfterLast(ModalAnswer::dismiss());
        w().on_actionRefreshCloud_triggered();
        QVERIFY(waitForLoads(30000));
        QVERIFY2(rescue.rescues() == 0, "a feed URL from the stick opened the FIFO");
        QCOMPARE(boxes.count(), 0);

        QCOMPARE(loader().feeds().size(), MaxFeeds);
        for (int i = 3; i < MaxFeeds; ++i)
            QCOMPARE(loader().feeds().at(i).url, lists.at(hostile.size() + i - 3));
        for (int i = 0; i < fitting; ++i)
            QVERIFY(gate.requests().contains(QStringLiteral("/l%1/list.json").arg(i)));
        QCOMPARE(logCount(QStringLiteral("Ignoring feed URL")), int(hostile.size()) + 4);
        QCOMPARE(logCount(QStringLiteral("holds %1 feeds already").arg(MaxFeeds)), 4);
    }

    // Reloads of one source that overlap list each image once, and a load
    // still under way when its link goes down brings nothing back.
    void overlappingReloads()
    {
        startWindow();
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/lab/list.json"));
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return imageNames(w(), SOURCE_NETWORK).size() == 2; }));
        QVERIFY(waitForLoads());

        // Refresh three times in a row: each load of the lab feed stops the
        // one before it, so one is left in flight.
        for (int i = 0; i < 3; ++i)
            w().on_actionRefreshCloud_triggered();
        QCOMPARE(loader().pendingListDownloads(), 1);
        QVERIFY(waitForLoads());
        QTest::qWait(100);
        QCOMPARE(imageNames(w(), SOURCE_NETWORK), QStringList({"Lab A", "Lab B"}));
        QCOMPARE(logCount(QStringLiteral("the source was reloaded or removed since")), 2);
        // The loads that were dropped leave no description folders behind:
        // a peer that makes the installer reload again and again would fill
        // the RAM disk with them.
        QCOMPARE(labFolders().size(), 2);
        QCOMPARE(labFolders(), listedFolders());

        // A slow list whose link goes while it loads.
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/throttle/200/lab/list.json"));
        QVERIFY(waitUntil([&] { return loader().pendingListDownloads() > 0; }, 2000));
        QVERIFY(ip({"addr", "del", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return !Access::networkUp(w()); }, 2000));
        QVERIFY(waitForLoads(20000));
        QTest::qWait(100);
        QCOMPARE(imageNames(w(), SOURCE_NETWORK), QStringList());
        QCOMPARE(labFolders(), QStringList());
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowNetwork)
#include "tst_mainwindow_network.moc"
