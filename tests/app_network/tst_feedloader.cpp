// The feed loader without a window: a scripted host records what the loader
// asks of the application (the background-task indicator, Refresh, error
// boxes, installations, look-ups of the image server), a real catalogue takes
// the images, and feeds come from memory on loopback (GatedServer), some
// answers held back. What each entry into the feed list asks for (a reload,
// images dropped), the load generations that drop what an older load still
// brings, the caps, and the image server's look-up chain with its pacing.

#include "feedloader.h"
#include "feedloaderaccess.h"
#include "imagelist.h"
#include "imagemapkeys.h"
#include "installroad.h"
#include "networktest.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QUrl>

#include <functional>
#include <memory>

using namespace zarn::test;

namespace {

const QString kPid8 = QStringLiteral("00271100");

class ScriptedFeedHost : public FeedHost
{
public:
    ImageList *catalogue = nullptr;
    QNetworkAccessManager manager;

    // "busy: <text>", "idle", "error: <text>", "look up <host>"
    QStringList events;
    bool refreshEnabled = true;
    QList<InstallRequest> installs;
    int lookUps = 0;
    int openBoxes = 0;
    int peakBoxes = 0;
    // Runs inside the error box, where the real one runs a nested loop.
    std::function<void(const QString &)> onError;

    ImageList *imageList() override { return catalogue; }
    QNetworkAccessManager *networkManager() override { return &manager; }
    void setBackgroundTask(bool active, const QString &text) override
    {
        events << (active ? QStringLiteral("busy: ") + text : QStringLiteral("idle"));
    }
    void setRefreshEnabled(bool enabled) override { refreshEnabled = enabled; }
    void showDownloadError(const QString &text) override
    {
        events << QStringLiteral("error: ") + text;
        peakBoxes = qMax(peakBoxes, ++openBoxes);
        if (onError)
            onError(text);
        --openBoxes;
    }
    void installImage(const InstallRequest &request) override { installs << request; }
    void lookUpHost(const QString &host) override
    {
        ++lookUps;
        events << QStringLiteral("look up ") + host;
    }
};


QHostInfo failedLookUp()
{
    QHostInfo info;
    info.setError(QHostInfo::HostNotFound);
    info.setErrorString(QStringLiteral("Host not found"));
    return info;
}

} // namespace

class TestFeedLoader : public QObject
{
    Q_OBJECT

    std::unique_ptr<MessageLog> m_log;
    std::unique_ptr<GatedServer> m_gate;
    std::unique_ptr<ImageList> m_catalogue;
    std::unique_ptr<ScriptedFeedHost> m_host;
    std::unique_ptr<FeedLoader> m_loader;

    FeedLoader &loader() { return *m_loader; }

    // The catalogue's images of source, by name, in its order.
    QStringList listed(ImageSource source) const
    {
        QStringList names;
        for (const QVariantMap &image : qAsConst(m_catalogue->images))
            if (image.value(ImageKey::Source).toInt() == source)
                names << image.value(ImageKey::Name).toString();
        return names;
    }
    QStringList listedNames() const
    {
        QStringList names;
        for (const QVariantMap &image : qAsConst(m_catalogue->images))
            names << image.value(ImageKey::Name).toString();
        names.sort();
        return names;
    }
    // An image of source for this module in the catalogue (the catalogue
    // leaves out a maker's image made for other modules).
    void list(const QString &name, ImageSource source)
    {
        m_catalogue->addImages({QVariantMap{{ImageKey::Name, name},
                                            {ImageKey::Source, int(source)},
                                            {ImageKey::SupportedProductIds, QStringList{QStringLiteral("0027")}}}});
    }
    // "<label> <on|off> <source>" of the feed of url; empty when none has it.
    QString feedOf(const QString &url)
    {
        for (const FeedServer &feed : loader().feeds())
            if (feed.url == url)
                return QStringLiteral("%1 %2 %3")
                    .arg(feed.label, feed.enabled ? QStringLiteral("on") : QStringLiteral("off"))
                    .arg(int(feed.source));
        return QString();
    }
    void addFeed(const QString &url, bool enabled, ImageSource source)
    {
        QMutexLocker lock(loader().feedsMutex());
        loader().feedList()->append({QStringLiteral("Test Feed"), url, enabled, source});
    }
    bool waitForLoads(int ms = 15000)
    {
        return waitUntil([this] { return loader().pendingListDownloads() == 0; }, ms);
    }

private slots:
    void initTestCase() { m_log = std::make_unique<MessageLog>(); }
    void cleanupTestCase() { m_log.reset(); }

    void init()
    {
        Sandbox::instance().reset();
        m_gate = std::make_unique<GatedServer>();
        m_catalogue = std::make_unique<ImageList>(kPid8);
        m_host = std::make_unique<ScriptedFeedHost>();
        m_host->catalogue = m_catalogue.get();
        // The maker's server is the test's: its default feeds load from it.
        const QString imageServer = QUrl(m_gate->url(QString())).authority();
        m_loader = std::make_unique<FeedLoader>(m_host.get(), imageServer);
        loader().addDefaultFeeds(kPid8);
        LoaderAccess::clearReloadFlags(loader());
        m_log->clear();
    }
    void cleanup()
    {
        m_loader.reset();
        m_host.reset();
        m_catalogue.reset();
        m_gate.reset();
    }

    // Each way into the feed list, from a list that holds the maker's
    // feeds, a custom network feed that is on, a feed of the RNDIS host
    // that is off and a zeroconf peer's feed, with one image of each server
    // source listed: what it changes in the list, which source's reload it
    // asks for, and which images go at once.
    void entries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("url");     // the feed to look at afterwards
        QTest::addColumn<QString>("feed");    // feedOf(url) afterwards
        QTest::addColumn<int>("count");       // feeds afterwards
        QTest::addColumn<bool>("reloadNetwork");
        QTest::addColumn<bool>("reloadRndis");
        QTest::addColumn<QStringList>("left"); // images still listed

        const QString custom = QStringLiteral("Custom Server from Media");
        const QString network = QString::number(SOURCE_NETWORK);
        const QString rndis = QString::number(SOURCE_RNDIS);
        const QStringList all{"Host", "Maker", "Net"};

        QTest::newRow("new network URL")
            << "url" << "http://new.example/list.json" << "http://new.example/list.json"
            << custom + " on " + network << 7 << true << false << QStringList{"Host", "Maker"};
        QTest::newRow("new URL of the RNDIS host")
            << "url" << "http://192.168.11.7/list.json" << "http://192.168.11.7/list.json"
            << custom + " on " + rndis << 7 << false << true << QStringList{"Maker", "Net"};
        QTest::newRow("listed URL, on") << "url" << "http://lab.example/list.json" << "http://lab.example/list.json"
                                        << "Test Feed on " + network << 6 << false << false << all;
        QTest::newRow("listed URL, off: switched on")
            << "url" << "http://192.168.11.1/list.json" << "http://192.168.11.1/list.json"
            << "Test Feed on " + rndis << 6 << false << true << QStringList{"Maker", "Net"};
        QTest::newRow("URL of no server") << "url" << "file:///etc/passwd" << "file:///etc/passwd" << "" << 6
                                          << false << false << all;
        QTest::newRow("zeroconf service") << "service" << "Lab|lab.local|8080|/l.json"
                                          << "http://lab.local:8080/l.json" << "Lab (zeroconf) on " + network << 7
                                          << true << false << all;
        QTest::newRow("zeroconf service of a listed URL")
            << "service" << "Mirror|lab.example|0|/list.json" << "http://lab.example/list.json"
            << "Test Feed on " + network << 6 << false << false << all;
        QTest::newRow("zeroconf service without a path")
            << "service" << "Pathless|lab.local|8080|" << "http://lab.local:8080/" << "" << 6 << false << false << all;
        QTest::newRow("zeroconf service withdrawn") << "withdrawn" << "Peer" << "http://peer.local/p.json" << "" << 5
                                                    << true << false << all;
        QTest::newRow("unknown zeroconf service withdrawn")
            << "withdrawn" << "Nobody" << "http://peer.local/p.json" << "Peer (zeroconf) on " + network << 6 << false
            << false << all;
        QTest::newRow("default feed switched off by a medium")
            << "disable" << "show_default_feed" << "<default>" << "Kelvane Image Server off 4" << 6 << false << false
            << all;
    }
    void entries()
    {
        QFETCH(QString, entry);
        QFETCH(QString, value);
        QFETCH(QString, url);

        addFeed(QStringLiteral("http://lab.example/list.json"), true, SOURCE_NETWORK);
        addFeed(QStringLiteral("http://192.168.11.1/list.json"), false, SOURCE_RNDIS);
        ZeroconfService peer;
        peer.name = QStringLiteral("Peer");
        peer.host = QStringLiteral("peer.local");
        peer.txt.insert(QStringLiteral("path"), QStringLiteral("/p.json"));
        loader().addZeroconfService(peer);
        LoaderAccess::clearReloadFlags(loader());
        list(QStringLiteral("Net"), SOURCE_NETWORK);
        list(QStringLiteral("Maker"), SOURCE_INTERNET);
        list(QStringLiteral("Host"), SOURCE_RNDIS);
        const int eventsBefore = m_host->events.size();

        if (entry == QLatin1String("url")) {
            loader().addNewImageUrl(value);
        } else if (entry == QLatin1String("service")) {
            const QStringList parts = value.split(QLatin1Char('|'));
            ZeroconfService service;
            service.name = parts.at(0);
            service.host = parts.at(1);
            service.port = quint16(parts.at(2).toUInt());
            if (!parts.at(3).isEmpty())
                service.txt.insert(QStringLiteral("path"), parts.at(3));
            loader().addZeroconfService(service);
        } else if (entry == QLatin1String("withdrawn")) {
            loader().removeZeroconfService(value);
        } else {
            loader().disableFeed(value);
        }

        if (url == QLatin1String("<default>"))
            url = loader().feeds().first().url;
        QTEST(feedOf(url), "feed");
        QTEST(int(loader().feeds().size()), "count");
        QTEST(loader().reloadDue(FeedLoader::Link::Ethernet), "reloadNetwork");
        QTEST(loader().reloadDue(FeedLoader::Link::Rndis), "reloadRndis");
        QTEST(listedNames(), "left");
        // An entry loads nothing by itself: the links' polls do.
        QCOMPARE(loader().pendingListDownloads(), 0);
        QCOMPARE(m_host->events.size(), eventsBefore);
    }

    // The feed list holds MaxFeeds feeds whoever adds them: past that a URL
    // or a zeroconf service is ignored with a log line, asks for no reload
    // and drops no image; a listed URL may still come. A withdrawn service
    // makes room again.
    void entriesStopAtTheCap()
    {
        ZeroconfService peer;
        peer.name = QStringLiteral("Peer");
        peer.host = QStringLiteral("peer.local");
        peer.txt.insert(QStringLiteral("path"), QStringLiteral("/p.json"));
        loader().addZeroconfService(peer);
        for (int i = 0; loader().feeds().size() < MaxFeeds; ++i)
            loader().addNewImageUrl(QStringLiteral("http://filler.example/%1.json").arg(i));
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        LoaderAccess::clearReloadFlags(loader());
        list(QStringLiteral("Net"), SOURCE_NETWORK);
        list(QStringLiteral("Host"), SOURCE_RNDIS);

        loader().addNewImageUrl(QStringLiteral("http://one-more.example/list.json"));
        loader().addNewImageUrl(QStringLiteral("http://192.168.11.1/one-more.json"));
        ZeroconfService late;
        late.name = QStringLiteral("Late");
        late.host = QStringLiteral("late.local");
        late.txt.insert(QStringLiteral("path"), QStringLiteral("/l.json"));
        loader().addZeroconfService(late);
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Rndis));
        QCOMPARE(listedNames(), QStringList({"Host", "Net"}));
        const QString full = QStringLiteral("the feed list holds %1 feeds already").arg(MaxFeeds);
        QCOMPARE(m_log->count(QStringLiteral("Ignoring feed URL")), 2);
        QVERIFY(m_log->contains(QStringLiteral("Ignoring zeroconf service Late : ") + full));

        loader().addNewImageUrl(QStringLiteral("http://filler.example/3.json"));
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));

        loader().removeZeroconfService(QStringLiteral("Peer"));
        loader().addZeroconfService(late);
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QCOMPARE(loader().feeds().last().label, QStringLiteral("Late (zeroconf)"));
    }

    // A load starts one list download per switched-on feed of its source,
    // with feed indices counted over those alone; the indicator and Refresh
    // follow the downloads of every source in flight.
    void loadsAndTheirCount()
    {
        for (const char *name : {"one", "two", "off", "host"}) {
            const QString feed = QString::fromLatin1(name);
            m_gate->serve(feed + QStringLiteral("/list.json"), servedImageList({QStringLiteral("d/image.json")}));
            m_gate->serve(feed + QStringLiteral("/d/image.json"), servedDescription(feed.toUpper()));
        }
        addFeed(m_gate->url(QStringLiteral("one/list.json")), true, SOURCE_NETWORK);
        addFeed(m_gate->url(QStringLiteral("off/list.json")), false, SOURCE_NETWORK);
        addFeed(m_gate->url(QStringLiteral("host/list.json")), true, SOURCE_RNDIS);
        addFeed(m_gate->url(QStringLiteral("two/list.json")), true, SOURCE_NETWORK);

        // A source without switched-on feeds starts nothing, shows nothing.
        loader().disableFeed(QStringLiteral("show_default_feed"));
        loader().disableFeed(QStringLiteral("show_3rdparty_feed"));
        loader().loadFeeds(SOURCE_INTERNET);
        QCOMPARE(loader().pendingListDownloads(), 0);
        QCOMPARE(m_host->events, QStringList());

        loader().loadFeeds(SOURCE_NETWORK);
        QCOMPARE(loader().pendingListDownloads(), 2);
        QCOMPARE(m_host->events, QStringList{"busy: Reloading images from network..."});
        QVERIFY(!m_host->refreshEnabled);
        QVERIFY(waitForLoads());
        QCOMPARE(m_host->events.last(), QStringLiteral("idle"));
        QCOMPARE(m_host->events.count(QStringLiteral("idle")), 1);
        QVERIFY(m_host->refreshEnabled);
        QCOMPARE(listed(SOURCE_NETWORK), QStringList({"ONE", "TWO"}));
        for (const QVariantMap &image : qAsConst(m_catalogue->images))
            QCOMPARE(image.value(ImageKey::FeedIndex).toInt(),
                     image.value(ImageKey::Name).toString() == QLatin1String("ONE") ? 0 : 1);
        QVERIFY(!m_gate->requests().contains(QStringLiteral("/off/list.json")));
        QVERIFY(!m_gate->requests().contains(QStringLiteral("/host/list.json")));

        // A finished() too many never takes the count below 0.
        loader().onImageListDownloadFinished();
        QCOMPARE(loader().pendingListDownloads(), 0);
        QCOMPARE(m_host->events.last(), QStringLiteral("idle"));
        QVERIFY(m_host->refreshEnabled);
    }

    // A new load of a source stops that source's downloads still in flight:
    // what they had collected is dropped with its folders, so overlapping
    // loads list each image once and the RAM disk keeps only what the
    // catalogue lists. The load of another source goes on; a reload that a
    // link asks for starts afresh, and a link that goes down leaves nothing
    // of a load under way.
    void olderLoadsAreDropped()
    {
        m_gate->serve(QStringLiteral("lab/list.json"),
                      servedImageList({QStringLiteral("a/image.json"), QStringLiteral("b/image.json"),
                                 QStringLiteral("c/image.json")}));
        for (const char *name : {"a", "b", "c"})
            m_gate->serve(QStringLiteral("lab/%1/image.json").arg(QLatin1String(name)),
                          servedDescription(QStringLiteral("Lab ") + QString::fromLatin1(name).toUpper()));
        m_gate->hold(QStringLiteral("lab/c/image.json"));
        m_gate->serve(QStringLiteral("host/list.json"), servedImageList({QStringLiteral("r/image.json")}));
        m_gate->serve(QStringLiteral("host/r/image.json"), servedDescription(QStringLiteral("Host R")));
        m_gate->hold(QStringLiteral("host/r/image.json"));
        addFeed(m_gate->url(QStringLiteral("lab/list.json")), true, SOURCE_NETWORK);
        addFeed(m_gate->url(QStringLiteral("host/list.json")), true, SOURCE_RNDIS);
        auto asked = [this](const QString &path) { return m_gate->requests().count(QLatin1Char('/') + path); };
        auto labFolders = [] { return descriptionFolders("a") + descriptionFolders("b") + descriptionFolders("c"); };

        loader().loadFeeds(SOURCE_RNDIS);
        loader().loadFeeds(SOURCE_NETWORK);
        QVERIFY(waitUntil([&] { return asked(QStringLiteral("lab/c/image.json")) == 1 && descriptionFolders("b") == 1; }));
        QVERIFY(waitUntil([&] { return asked(QStringLiteral("host/r/image.json")) == 1; }));
        QCOMPARE(loader().pendingListDownloads(), 2);

        // Overlapping loads of the network's feeds.
        loader().loadFeeds(SOURCE_NETWORK);
        QVERIFY(waitUntil([&] { return asked(QStringLiteral("lab/c/image.json")) == 2; }));
        QVERIFY(waitUntil([&] { return descriptionFolders("a") == 1 && descriptionFolders("b") == 1; }));
        QCOMPARE(m_log->count(QStringLiteral("the source was reloaded or removed since")), 1);
        QCOMPARE(listed(SOURCE_NETWORK), QStringList());
        QCOMPARE(loader().pendingListDownloads(), 2);

        m_gate->release(QStringLiteral("host/r/image.json"));
        QVERIFY(waitUntil([&] { return listed(SOURCE_RNDIS) == QStringList{"Host R"}; }));
        m_gate->release(QStringLiteral("lab/c/image.json"));
        QVERIFY(waitForLoads());
        QCOMPARE(listed(SOURCE_NETWORK), QStringList({"Lab A", "Lab B", "Lab C"}));
        QCOMPARE(labFolders(), 3);

        // A reload the Ethernet link asks for: only when one is due, and
        // then the images go before they load again. A peer's feed asks for
        // one and drops nothing itself.
        loader().reloadIfDue(FeedLoader::Link::Ethernet);
        QCOMPARE(loader().pendingListDownloads(), 0);
        m_gate->serve(QStringLiteral("more/list.json"), servedImageList({}));
        const QUrl gate(m_gate->url(QString()));
        ZeroconfService peer;
        peer.name = QStringLiteral("Peer");
        peer.ip = gate.host();
        peer.port = quint16(gate.port());
        peer.txt.insert(QStringLiteral("path"), QStringLiteral("/more/list.json"));
        loader().addZeroconfService(peer);
        QCOMPARE(listed(SOURCE_NETWORK), QStringList({"Lab A", "Lab B", "Lab C"}));
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        loader().reloadIfDue(FeedLoader::Link::Ethernet);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));
        QCOMPARE(loader().pendingListDownloads(), 2);
        QVERIFY(waitForLoads());
        QCOMPARE(listed(SOURCE_NETWORK), QStringList({"Lab A", "Lab B", "Lab C"}));
        QCOMPARE(labFolders(), 3);

        // The link goes while a load is under way: nothing comes back.
        m_gate->hold(QStringLiteral("lab/b/image.json"));
        loader().loadFeeds(SOURCE_NETWORK);
        QVERIFY(waitUntil([&] { return asked(QStringLiteral("lab/b/image.json")) == 4; }));
        loader().linkWentDown(FeedLoader::Link::Ethernet);
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        QVERIFY(waitForLoads());
        QCOMPARE(listed(SOURCE_NETWORK), QStringList());
        QCOMPARE(listed(SOURCE_RNDIS), QStringList{"Host R"});
        QCOMPARE(labFolders(), 0);
    }

    // The window's abortAllDownloads reaches every list download through
    // the loader: those in flight end at once and hand on what they have.
    void abortStopsEveryLoad()
    {
        m_gate->serve(QStringLiteral("lab/list.json"),
                      servedImageList({QStringLiteral("a/image.json"), QStringLiteral("b/image.json")}));
        m_gate->serve(QStringLiteral("lab/a/image.json"), servedDescription(QStringLiteral("Lab A")));
        m_gate->serve(QStringLiteral("lab/b/image.json"), servedDescription(QStringLiteral("Lab B")));
        m_gate->hold(QStringLiteral("lab/b/image.json"));
        addFeed(m_gate->url(QStringLiteral("lab/list.json")), true, SOURCE_NETWORK);
        loader().loadFeeds(SOURCE_NETWORK);
        QVERIFY(m_gate->waitForRequest(QStringLiteral("lab/b/image.json")));
        QVERIFY(waitUntil([&] { return descriptionFolders("a") == 1; }));

        emit loader().abortAllDownloads();
        QVERIFY(waitForLoads(5000));
        QCOMPARE(listed(SOURCE_NETWORK), QStringList{"Lab A"});
        QCOMPARE(m_host->events.last(), QStringLiteral("idle"));
    }

    // Download errors open a box each, one on top of the other while they
    // are open, up to StackedBoxes::Max; the rest are only logged. Once
    // they are closed, the next error has its box again.
    void errorBoxesAreCapped()
    {
        const int errors = StackedBoxes::Max + 4;
        int raised = 1;
        m_host->onError = [&](const QString &) {
            // Errors that come while the boxes are open.
            while (raised < errors)
                loader().onImageListDownloadError(QStringLiteral("failure %1").arg(++raised));
        };
        loader().onImageListDownloadError(QStringLiteral("failure 1"));
        QCOMPARE(raised, errors);
        QCOMPARE(m_host->peakBoxes, int(StackedBoxes::Max));
        QCOMPARE(m_host->events.count(), int(StackedBoxes::Max));
        QCOMPARE(m_host->events.first(), QStringLiteral("error: failure 1"));
        QCOMPARE(m_log->count(QStringLiteral("Error:")), errors);
        QCOMPARE(m_log->count(QStringLiteral("download error boxes are open already")),
                 errors - StackedBoxes::Max);

        m_host->onError = nullptr;
        loader().onImageListDownloadError(QStringLiteral("later"));
        QCOMPARE(m_host->events.last(), QStringLiteral("error: later"));
        QCOMPARE(m_host->openBoxes, 0);
    }

    // The image server's look-up: one chain at a time, a failure retried
    // after delays that grow to their limit, a new reason to look (a link
    // up, Refresh) tries at once and starts the pacing again, and a success
    // reloads the maker's feeds.
    void imageServerLookUp()
    {
        m_gate->serve(QStringLiteral("image_list.json"), servedImageList({QStringLiteral("m/image.json")}));
        m_gate->serve(QStringLiteral("m/image.json"), servedDescription(QStringLiteral("Maker")));
        m_gate->serve(QStringLiteral("image_list_3rdparty.json"), servedImageList({}));
        LoaderAccess::lookupPacing(loader()).setLimits(50, 200);
        list(QStringLiteral("Stale"), SOURCE_INTERNET);

        loader().startImageHostLookup();
        loader().startImageHostLookup();
        QCOMPARE(m_host->lookUps, 1);
        QCOMPARE(m_host->events.last(), QStringLiteral("look up ") + QUrl(m_gate->url(QString())).authority());

        QStringList delays;
        for (int i = 0; i < 4; ++i) {
            const int before = m_host->lookUps;
            loader().imageHostLookupResults(failedLookUp());
            QVERIFY(LoaderAccess::lookupRetryTimer(loader()).isActive());
            delays << QString::number(LoaderAccess::lookupRetryTimer(loader()).interval());
            QVERIFY(waitUntil([&] { return m_host->lookUps == before + 1; }, 2000));
        }
        QCOMPARE(delays, QStringList({"50", "100", "200", "200"}));
        QCOMPARE(m_log->count(QStringLiteral("Host not found (next look-up in")), 4);

        // A chain waiting for its retry looks again at once.
        loader().imageHostLookupResults(failedLookUp());
        const int waiting = m_host->lookUps;
        loader().startImageHostLookup();
        QCOMPARE(m_host->lookUps, waiting + 1);
        QVERIFY(!LoaderAccess::lookupRetryTimer(loader()).isActive());
        loader().imageHostLookupResults(failedLookUp());
        QCOMPARE(LoaderAccess::lookupRetryTimer(loader()).interval(), 50);
        QVERIFY(waitUntil([&] { return m_host->lookUps == waiting + 2; }, 2000));

        QCOMPARE(listed(SOURCE_INTERNET), QStringList{"Stale"});
        loader().imageHostLookupResults(QHostInfo());
        QCOMPARE(m_log->count(QStringLiteral("Zarn Server lookup successfully")), 1);
        QVERIFY(!LoaderAccess::lookupRetryTimer(loader()).isActive());
        QCOMPARE(listed(SOURCE_INTERNET), QStringList());
        QVERIFY(waitForLoads());
        QCOMPARE(listed(SOURCE_INTERNET), QStringList{"Maker"});
        QVERIFY(m_gate->requests().contains(QStringLiteral("/image_list_3rdparty.json")));
        QVERIFY(!m_gate->requests().contains(QStringLiteral("/image_list_ci.json")));
        QCOMPARE(LoaderAccess::lookupPacing(loader()).nextDelay(), 50);
    }

    // A description fetched by URL asks for its installation with the
    // consent of the request that asked for it, in a folder made for that
    // request alone.
    void downloadByUrlCarriesItsConsent_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("licences accepted") << true;
        QTest::newRow("licences to be asked") << false;
    }
    void downloadByUrlCarriesItsConsent()
    {
        QFETCH(bool, accept);
        m_gate->serve(QStringLiteral("byurl/image.json"), servedDescription(QStringLiteral("By URL")));
        loader().downloadImage(m_gate->url(QStringLiteral("byurl/image.json")), SOURCE_NETWORK, accept);
        QCOMPARE(loader().pendingListDownloads(), 1);
        QVERIFY(waitUntil([&] { return m_host->installs.size() == 1; }));
        const InstallRequest request = m_host->installs.first();
        QCOMPARE(request.image.value(ImageKey::Name).toString(), QStringLiteral("By URL"));
        QCOMPARE(request.acceptLicenses, accept);
        QVERIFY(request.temporaryFolder);
        QVERIFY(!request.automatic);
        QVERIFY(waitForLoads());
        QCOMPARE(listed(SOURCE_NETWORK), QStringList());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestFeedLoader)
#include "tst_feedloader.moc"
