// Zeroconf feeds of the real main window with a real avahi-daemon and a
// private system bus in the sandbox's namespaces: services announced with
// avahi-publish become feeds "<name> (zeroconf)" with the URL their parts
// make, go when withdrawn, and are ignored without a "path". Then the feeds
// dialog opened from the window: Cancel changes nothing; Ok keeps a feed
// that zeroconf added while it was open and refreshes the server feeds.
//
// One bus and one daemon for the whole program (the toolkit's connection to
// the system bus is made once per process), so the test functions share one
// window and run in order.
#include "feedrules.h"
#include "feedsdialog.h"
#include "imagemapkeys.h"
#include "networktest.h"
#include "services.h"
#include "testhelpers.h"
#include "windowtest.h"
#include "zconfservicebrowser.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <memory>
#include <optional>

using namespace zarn::test;

class TestMainWindowZeroconf : public QObject
{
    Q_OBJECT

    std::unique_ptr<MessageLog> m_log;
    std::unique_ptr<ZeroconfDaemons> m_daemons;
    std::unique_ptr<SimulatedModule> m_module;
    std::unique_ptr<MainWindow> m_window;
    QMap<QString, std::shared_ptr<BackgroundProcess>> m_published;

    MainWindow &w() { return *m_window; }
    FeedLoader &loader() { return Access::feedLoader(w()); }

    std::optional<FeedServer> feed(const QString &label)
    {
        const QList<FeedServer> feeds = loader().feeds();
        for (const FeedServer &f : feeds)
            if (f.label == label)
                return f;
        return std::nullopt;
    }
    QStringList labels()
    {
        QStringList r;
        const QList<FeedServer> feeds = loader().feeds();
        for (const FeedServer &f : feeds)
            r << f.label;
        return r;
    }
    void publish(const QString &name, int port, const QStringList &txt)
    {
        m_published.insert(name, m_daemons->publishService(name, QStringLiteral("_zarn._tcp"), port, txt));
    }
    int networkImages() { return imageNames(w(), SOURCE_NETWORK).size(); }
    void listNetworkImage()
    {
        QVariantMap image;
        image.insert(ImageKey::Name, QStringLiteral("Listed"));
        image.insert(ImageKey::Source, int(SOURCE_NETWORK));
        Access::imageList(w())->addImages({image});
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<MessageLog>();
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        QVERIFY(addVethPair(QStringLiteral("zc0"), QStringLiteral("10.77.0.1/24"), QStringLiteral("zc1"),
                            QStringLiteral("10.77.0.2/24")));
        m_daemons = std::make_unique<ZeroconfDaemons>();
        if (!m_daemons->start(QStringLiteral("zarnpeer"), {QStringLiteral("zc0"), QStringLiteral("zc1")},
                              sb.makeTempDir(QStringLiteral("zeroconf-logs"))))
            QFAIL(qPrintable(m_daemons->error()));
        m_module = std::make_unique<SimulatedModule>();
        m_window = makeWindow(*m_module);
        QVERIFY(m_window->initialize());
        QCOMPARE(loader().feeds().size(), 3);
    }
    void cleanupTestCase()
    {
        m_published.clear();
        m_window.reset();
        m_module.reset();
        m_daemons.reset();
        m_log.reset();
    }

    void servicesBecomeFeeds()
    {
        LoaderAccess::clearReloadNetworkFeeds(loader());
        publish(QStringLiteral("Lab Server"), 8443, {QStringLiteral("path=/feeds/list.json"), QStringLiteral("https=1")});
        publish(QStringLiteral("Switched Off"), 0, {QStringLiteral("path=lists/off.json"), QStringLiteral("enabled=0")});
        publish(QStringLiteral("Plain"), 8080, {QStringLiteral("path=/p.json?x=1"), QStringLiteral("https=true")});
        publish(QStringLiteral("No Path"), 80, {QStringLiteral("paths=/x.json")});
        QVERIFY(waitUntil([&] { return feed("Lab Server (zeroconf)") && feed("Switched Off (zeroconf)") && feed("Plain (zeroconf)"); },
                          20000));

        const std::optional<FeedServer> lab = feed(QStringLiteral("Lab Server (zeroconf)"));
        QCOMPARE(lab->url, QStringLiteral("https://zarnpeer.local:8443/feeds/list.json"));
        QVERIFY(lab->enabled);
        QCOMPARE(lab->source, SOURCE_NETWORK);
        const std::optional<FeedServer> off = feed(QStringLiteral("Switched Off (zeroconf)"));
        QCOMPARE(off->url, QStringLiteral("http://zarnpeer.local/lists/off.json"));
        QVERIFY(!off->enabled);
        QCOMPARE(feed(QStringLiteral("Plain (zeroconf)"))->url, QStringLiteral("http://zarnpeer.local:8080/p.json?x=1"));
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        QVERIFY(waitUntil([&] { return !m_log->filter(QStringLiteral("Ignoring zeroconf service No Path :")).isEmpty(); },
                          5000));
        QVERIFY(!feed(QStringLiteral("No Path (zeroconf)")));
        QCOMPARE(m_log->filter(QStringLiteral("Adding zeroconf feed")).size(), 3);

        // The same URL under another name adds nothing.
        LoaderAccess::clearReloadNetworkFeeds(loader());
        publish(QStringLiteral("Lab Mirror"), 8443, {QStringLiteral("path=/feeds/list.json"), QStringLiteral("https=1")});
        QVERIFY(waitUntil([&] { return Access::browser(w())->serviceEntry(QStringLiteral("Lab Mirror")).port == 8443; },
                          20000));
        QTest::qWait(50);
        QVERIFY(!feed(QStringLiteral("Lab Mirror (zeroconf)")));
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));

        // Withdrawn: the feed goes and the network feeds are to be reloaded.
        m_published.remove(QStringLiteral("Lab Server"));
        QVERIFY(waitUntil([&] { return !feed(QStringLiteral("Lab Server (zeroconf)")); }, 20000));
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        QCOMPARE(m_log->filter(QStringLiteral("Removing zeroconf feed")).size(), 1);
        QCOMPARE(labels().mid(0, 3), QStringList({"Kelvane Image Server", "Kelvane 3rd Party Image Server",
                                                  "Kelvane Continuous Integration Server (testing)"}));
    }

    void feedsDialogCancelChangesNothing()
    {
        listNetworkImage();
        const QList<FeedServer> before = loader().feeds();
        ModalAnswer answer([](QWidget *dialog) {
            QTest::keyClick(dialog->findChild<QListWidget *>(QStringLiteral("serverListWidget")), Qt::Key_3);
            QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("newServerLineEdit")),
                             QStringLiteral("http://typed.example/list.json"));
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        }, "FeedsDialog");
        w().findChild<QAction *>(QStringLiteral("actionEditFeeds"))->trigger();
        QCOMPARE(answer.count(), 1);
        QCOMPARE(loader().feeds().size(), before.size());
        for (int i = 0; i < before.size(); ++i) {
            QCOMPARE(loader().feeds()[i].url, before[i].url);
            QCOMPARE(loader().feeds()[i].enabled, before[i].enabled);
        }
        // No refresh either: the listed image stays.
        QCOMPARE(networkImages(), 1);
    }

    void feedsDialogOkMergesAndRefreshes()
    {
        QCOMPARE(networkImages(), 1);
        // The refresh loads the switched-on network feeds, whose hosts
        // resolve nowhere here: each failure is shown in a box.
        QList<ModalAnswer::Action> oks;
        for (int i = 0; i < 8; ++i)
            oks << ModalAnswer::click(QMessageBox::Ok);
        ModalAnswer errors(oks, "QMessageBox");
        bool arrivedWhileOpen = false;
        ModalAnswer answer([&](QWidget *dialog) {
            // The CI feed on, a server typed in, and meanwhile a peer
            // announces itself.
            QTest::keyClick(dialog->findChild<QListWidget *>(QStringLiteral("serverListWidget")), Qt::Key_3);
            QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("newServerLineEdit")),
                             QStringLiteral("http://typed.example/list.json"));
            publish(QStringLiteral("Late Peer"), 0, {QStringLiteral("path=/late.json"), QStringLiteral("enabled=0")});
            arrivedWhileOpen = waitUntil([&] { return feed(QStringLiteral("Late Peer (zeroconf)")).has_value(); }, 20000);
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        }, "FeedsDialog");
        w().findChild<QAction *>(QStringLiteral("actionEditFeeds"))->trigger();
        QCOMPARE(answer.count(), 1);
        QVERIFY(arrivedWhileOpen);

        QVERIFY(loader().feeds()[2].enabled);
        QVERIFY(feed(QStringLiteral("Late Peer (zeroconf)")));
        QCOMPARE(feed(QStringLiteral("Late Peer (zeroconf)"))->url, QStringLiteral("http://zarnpeer.local/late.json"));
        QCOMPARE(feed(QStringLiteral("Custom Server"))->url, QStringLiteral("http://typed.example/list.json"));
        QVERIFY(feed(QStringLiteral("Custom Server"))->enabled);
        // Refresh followed Ok: the server images went for their reload, and
        // the switched-on network feeds were asked for.
        QCOMPARE(networkImages(), 0);
        QVERIFY(waitUntil([&] { return loader().pendingListDownloads() == 0; }, 30000));
        QStringList asked;
        for (const QString &line : m_log->lines())
            if (line.startsWith(QStringLiteral("Downloading image list from")))
                asked << line.section(QLatin1Char('"'), 1, 1);
        QVERIFY2(asked.contains(QStringLiteral("http://typed.example/list.json")), qPrintable(asked.join(' ')));
        QVERIFY(asked.contains(QStringLiteral("http://zarnpeer.local:8080/p.json?x=1")));
        QVERIFY(!asked.contains(QStringLiteral("http://zarnpeer.local/late.json")));
        for (const ModalAnswer::Seen &box : errors.seen())
            QCOMPARE(box.title, QStringLiteral("Error"));
    }

    // Services enter the feed list only while it has room: one more than
    // MaxFeeds feeds is ignored with a log line, and enters nothing nor asks
    // for a reload. A service withdrawn makes room again.
    void servicesBeyondTheCapAreIgnored()
    {
        for (int i = 0; loader().feeds().size() < MaxFeeds; ++i)
            w().addNewImageUrl(QStringLiteral("http://filler.example/%1.json").arg(i));
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        LoaderAccess::clearReloadNetworkFeeds(loader());
        publish(QStringLiteral("One Too Many"), 8080, {QStringLiteral("path=/many.json")});
        const QString ignored
            = QStringLiteral("Ignoring zeroconf service One Too Many : the feed list holds %1 feeds").arg(MaxFeeds);
        QVERIFY(waitUntil([&] { return m_log->contains(ignored); }, 20000));
        QVERIFY(!feed(QStringLiteral("One Too Many (zeroconf)")));
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));

        m_published.remove(QStringLiteral("Late Peer"));
        QVERIFY(waitUntil([&] { return !feed(QStringLiteral("Late Peer (zeroconf)")); }, 20000));
        publish(QStringLiteral("In Its Place"), 8080, {QStringLiteral("path=/place.json")});
        QVERIFY(waitUntil([&] { return feed(QStringLiteral("In Its Place (zeroconf)")).has_value(); }, 20000));
        QCOMPARE(loader().feeds().size(), MaxFeeds);
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowZeroconf)
#include "tst_mainwindow_zeroconf.moc"
