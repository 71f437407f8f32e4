// Network status of the real main window in the sandbox's own network
// namespace: veth links named "eth0", "eth1" and "usb0" whose addresses come
// and go, the labels, the up and down edges with their catalogue removals
// and reloads, the maker's image server found through the sandbox's own
// "/etc/hosts" (and served on port 80), a failing look-up retried with its
// pacing, and overlapping reloads that list each image once.
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "networktest.h"
#include "runprogram.h"
#include "services.h"
#include "windowtest.h"

#include "buildsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QMutexLocker>

#include <memory>

using namespace zarn::test;

struct MainWindowTestAccess {
    static QTimer &pollTimer(MainWindow &w) { return w.networkPollTimer; }
    static bool networkUp(MainWindow &w) { return w.networkUp; }
    static bool rndisUp(MainWindow &w) { return w.rndisUp; }
    static bool reloadNetworkFeeds(MainWindow &w) { return w.reloadNetworkFeeds; }
    static bool reloadRndisFeeds(MainWindow &w) { return w.reloadRndisFeeds; }
    static int pendingListDownloads(MainWindow &w) { return w.pendingListDownloads; }
    static RetryPacing &lookupPacing(MainWindow &w) { return w.m_lookupPacing; }
    static QTimer &lookupRetryTimer(MainWindow &w) { return w.m_lookupRetryTimer; }
};
using Access = MainWindowTestAccess;

namespace {

const QString kHost = QStringLiteral(ZARN_IMAGE_SERVER_HOST);

// The log lines of the code under test, kept beside the test's own output.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;
void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
int logCount(const QString &part)
{
    int n = 0;
    for (const QString &line : qAsConst(g_log))
        n += line.contains(part) ? 1 : 0;
    return n;
}

bool ip(const QStringList &args)
{
    return runTool(QStringLiteral("ip"), args);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray description(const QString &name)
{
    return QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("config_format"), 1},
                                                  {QStringLiteral("name"), name},
                                                  {QStringLiteral("description"), QStringLiteral("served")},
                                                  {QStringLiteral("version"), QStringLiteral("1.0")},
                                                  {QStringLiteral("supported_product_ids"),
                                                   QStringList{QStringLiteral("0027")}}})
        .toJson();
}

QByteArray imageList(const QStringList &entries)
{
    return QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("config_format"), 1},
                                                  {QStringLiteral("images"), entries}})
        .toJson();
}

} // namespace

class TestMainWindowNetwork : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> m_module;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<BackgroundProcess> m_server;
    QString m_served;
    QString m_requestLog;

    MainWindow &w() { return *m_window; }
    QString label(const char *name) { return w().findChild<QLabel *>(QString::fromLatin1(name))->text(); }

    QStringList imageNames(ImageSource source)
    {
        QStringList names;
        QMutexLocker lock(&w().imageList->mutex);
        for (const QVariantMap &image : qAsConst(w().imageList->images))
            if (image.value(ImageKey::Source).toInt() == source)
                names << image.value(ImageKey::Name).toString();
        return names;
    }

    QStringList requests()
    {
        QFile f(m_requestLog);
        QStringList r;
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (!line.isEmpty())
                    r << QString::fromUtf8(line.split(' ').value(1));
        return r;
    }

    void resolveImageServer(bool on)
    {
        QByteArray hosts = "127.0.0.1 localhost\n";
        if (on)
            hosts += "127.0.0.1 " + kHost.toUtf8() + "\n";
        Sandbox::instance().writeFile(QStringLiteral("/etc/hosts"), hosts);
    }

    void startWindow()
    {
        useSimulatedGadget(*m_module);
        m_window = std::make_unique<MainWindow>(nullptr, false, nullptr);
        QVERIFY(m_window->initialize());
        // Polling starts once the media poller has scanned once.
        QVERIFY(waitUntil([this] { return Access::pollTimer(w()).isActive(); }));
        QCOMPARE(Access::pollTimer(w()).interval(), 100);
    }

    // Waits until no list download is in flight any more.
    bool waitForLoads(int ms = 15000)
    {
        return waitUntil([this] { return Access::pendingListDownloads(w()) == 0; }, ms);
    }

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(keepLog); }

    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        g_log.clear();
        // Names resolve through the sandbox's own files; a name that is not
        // there fails at once (nothing listens on the name server's port).
        sb.writeFile(QStringLiteral("/etc/nsswitch.conf"), "hosts: files dns\n");
        sb.writeFile(QStringLiteral("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        resolveImageServer(true);

        m_served = sb.makeTempDir(QStringLiteral("served"));
        m_requestLog = sb.makeTempDir(QStringLiteral("log")) + QStringLiteral("/requests");
        for (const char *list : {"image_list.json", "image_list_3rdparty.json"})
            writeFile(m_served + QLatin1Char('/') + QLatin1String(list),
                      imageList({QString::fromLatin1(list).section(QLatin1Char('.'), 0, 0) + QStringLiteral("/image.json")}));
        writeFile(m_served + QStringLiteral("/image_list/image.json"), description(QStringLiteral("Maker Image")));
        writeFile(m_served + QStringLiteral("/image_list_3rdparty/image.json"), description(QStringLiteral("Third Party")));
        writeFile(m_served + QStringLiteral("/lab/list.json"), imageList({QStringLiteral("a/image.json"), QStringLiteral("b/image.json")}));
        writeFile(m_served + QStringLiteral("/lab/a/image.json"), description(QStringLiteral("Lab A")));
        writeFile(m_served + QStringLiteral("/lab/b/image.json"), description(QStringLiteral("Lab B")));
        m_server = std::make_unique<BackgroundProcess>(
            QStringLiteral("python3"),
            QStringList{QStringLiteral(ZARN_TESTBED_DIR "/httpserver.py"), QStringLiteral("--root"), m_served,
                        QStringLiteral("--bind"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"),
                        QStringLiteral("80"), QStringLiteral("--log"), m_requestLog});
        QVERIFY(waitUntil([] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, 80);
            return probe.waitForConnected(200);
        }));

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
        Access::lookupPacing(w()).setLimits(50, 200);
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return logCount(QStringLiteral("next look-up in 200 ms")) >= 2; }, 5000));
        const QStringList delays = [] {
            QStringList d;
            for (const QString &line : qAsConst(g_log))
                if (line.contains(QStringLiteral("next look-up in")))
                    d << line.section(QStringLiteral("next look-up in "), 1).section(QLatin1Char(' '), 0, 0);
            return d;
        }();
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
        QCOMPARE(imageNames(SOURCE_INTERNET), QStringList());

        resolveImageServer(true);
        QVERIFY(waitUntil([&] { return imageNames(SOURCE_INTERNET).size() == 2; }, 5000));
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 1);
        QVERIFY(!Access::lookupRetryTimer(w()).isActive());
        // The pacing starts again after a success.
        QCOMPARE(Access::lookupPacing(w()).nextDelay(), 50);
    }

    void ethernetComesAndGoes()
    {
        startWindow();
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));
        // Addresses that do not make the link usable.
        QVERIFY(ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"}));
        QTest::qWait(300);
        QVERIFY(!Access::networkUp(w()));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));

        // "eth1" counts when "eth0" has no usable address.
        QVERIFY(ip({"addr", "add", "192.168.1.20/24", "dev", "eth1"}));
        QVERIFY(waitUntil([&] { return Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("192.168.1.20/24"));
        QCOMPARE(logCount(QStringLiteral("Network up in")), 1);
        QVERIFY(!Access::reloadNetworkFeeds(w()));
        // The image server resolves: the maker's enabled feeds load.
        QVERIFY(waitUntil([&] { return imageNames(SOURCE_INTERNET).size() == 2; }));
        QVERIFY(waitForLoads());
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 1);
        QStringList asked = requests();
        QVERIFY(asked.contains(QStringLiteral("/image_list.json?PID8=00271100")));
        QVERIFY(asked.contains(QStringLiteral("/image_list_3rdparty.json?PID8=00271100")));
        QVERIFY(!asked.contains(QStringLiteral("/image_list_ci.json?PID8=00271100")));
        QCOMPARE(int(w().status), int(STATUS_IDLE));

        // A custom network feed loads on the next tick.
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/lab/list.json"));
        QVERIFY(waitUntil([&] { return imageNames(SOURCE_NETWORK) == QStringList({"Lab A", "Lab B"}); }));
        QVERIFY(waitForLoads());

        // "eth0" gets an address too; the link stays up as it was.
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(ip({"addr", "del", "192.168.1.20/24", "dev", "eth1"}));
        QTest::qWait(300);
        QVERIFY(Access::networkUp(w()));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("192.168.1.20/24"));

        // Down: both network sources leave the catalogue.
        QVERIFY(ip({"addr", "del", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return !Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));
        QCOMPARE(imageNames(SOURCE_NETWORK), QStringList());
        QCOMPARE(imageNames(SOURCE_INTERNET), QStringList());
        QVERIFY(Access::reloadNetworkFeeds(w()));

        // Up again: the network feeds at once, the maker's after the look-up.
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return Access::networkUp(w()); }, 2000));
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("10.1.2.3/24"));
        QVERIFY(waitUntil([&] {
            return imageNames(SOURCE_NETWORK).size() == 2 && imageNames(SOURCE_INTERNET).size() == 2;
        }));
        QCOMPARE(logCount(QStringLiteral("Network up in")), 2);
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 2);
    }

    void rndisComesAndGoes()
    {
        startWindow();
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("No address assigned"));
        w().addNewImageUrl(QStringLiteral("http://192.168.11.1/lab/list.json"));
        QCOMPARE(w().feeds.last().source, SOURCE_RNDIS);
        QVERIFY(ip({"addr", "add", "192.168.11.1/24", "dev", "host0"}));
        QVERIFY(ip({"addr", "add", "192.168.11.2/24", "dev", "usb0"}));
        QVERIFY(waitUntil([&] { return Access::rndisUp(w()); }, 2000));
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("192.168.11.2/24"));
        QCOMPARE(logCount(QStringLiteral("RNDIS up in")), 1);
        QVERIFY(waitUntil([&] { return imageNames(SOURCE_RNDIS) == QStringList({"Lab A", "Lab B"}); }));
        // The RNDIS link looks nothing up and leaves the Ethernet alone.
        QCOMPARE(logCount(QStringLiteral("Zarn Server lookup successfully")), 0);
        QCOMPARE(label("labelEthernetAddress"), QStringLiteral("No address assigned"));

        QVERIFY(ip({"addr", "del", "192.168.11.2/24", "dev", "usb0"}));
        QVERIFY(waitUntil([&] { return !Access::rndisUp(w()); }, 2000));
        QCOMPARE(label("labelRNDISAddress"), QStringLiteral("No address assigned"));
        QCOMPARE(imageNames(SOURCE_RNDIS), QStringList());
        QVERIFY(Access::reloadRndisFeeds(w()));
    }

    // Reloads of one source that overlap list each image once, and a load
    // still under way when its link goes down brings nothing back.
    void overlappingReloads()
    {
        startWindow();
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/lab/list.json"));
        QVERIFY(ip({"addr", "add", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return imageNames(SOURCE_NETWORK).size() == 2; }));
        QVERIFY(waitForLoads());

        // Refresh three times in a row: three loads of the lab feed at once.
        for (int i = 0; i < 3; ++i)
            w().on_actionRefreshCloud_triggered();
        QCOMPARE(Access::pendingListDownloads(w()), 3);
        QVERIFY(waitForLoads());
        QTest::qWait(100);
        QCOMPARE(imageNames(SOURCE_NETWORK), QStringList({"Lab A", "Lab B"}));
        QCOMPARE(logCount(QStringLiteral("the source was reloaded or removed since")), 2);

        // A slow list whose link goes while it loads.
        w().addNewImageUrl(QStringLiteral("http://127.0.0.1/throttle/200/lab/list.json"));
        QVERIFY(waitUntil([&] { return Access::pendingListDownloads(w()) > 0; }, 2000));
        QVERIFY(ip({"addr", "del", "10.1.2.3/24", "dev", "eth0"}));
        QVERIFY(waitUntil([&] { return !Access::networkUp(w()); }, 2000));
        QVERIFY(waitForLoads(20000));
        QTest::qWait(100);
        QCOMPARE(imageNames(SOURCE_NETWORK), QStringList());
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowNetwork)
#include "tst_mainwindow_network.moc"
