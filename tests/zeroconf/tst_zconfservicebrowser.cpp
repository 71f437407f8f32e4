#include "runprogram.h"
#include "services.h"
#include "testhelpers.h"
#include "testmain.h"
#include "zconfservicebrowser.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <map>
#include <memory>

using namespace zarn::test;

namespace {

// A publish reaches a running browser in about 1 s, a removal about 1 s
// after the publisher ends; these bounds leave room for a loaded machine.
const int WaitMs = 10000;
// How long a report that should not come is waited for.
const int SettleMs = 1000;

const QString ServiceType = QStringLiteral("_zarn._tcp");
const QString HostName = QStringLiteral("zarnpeer");
// zc0 and zc1 are the two ends of one link, zc2 a link of its own (its peer
// zc2p stays outside avahi): every service is seen on three interfaces and
// two address families.
const QStringList Interfaces = {QStringLiteral("zc0"), QStringLiteral("zc1"), QStringLiteral("zc2")};

// avahi-browse writes "\032" for a space and other bytes likewise.
QString unescapeName(const QByteArray &escaped)
{
    auto isDigit = [&](int i) { return i < escaped.size() && escaped.at(i) >= '0' && escaped.at(i) <= '9'; };
    QByteArray out;
    for (int i = 0; i < escaped.size(); ++i) {
        if (escaped.at(i) != '\\' || i + 1 >= escaped.size()) {
            out += escaped.at(i);
        } else if (isDigit(i + 1) && isDigit(i + 2) && isDigit(i + 3)) {
            out += char(escaped.mid(i + 1, 3).toInt());
            i += 3;
        } else {
            out += escaped.at(++i);
        }
    }
    return QString::fromUtf8(out);
}

// How many instances (interface and family) of the service avahi holds in
// its cache.
int instanceCount(const QString &name)
{
    const QByteArray output = runProgram(QStringLiteral("avahi-browse"), {"-p", "-t", "-k", "-c", ServiceType});
    int count = 0;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.split(';');
        if (fields.size() >= 6 && fields.at(0) == "+" && unescapeName(fields.at(3)) == name)
            ++count;
    }
    return count;
}

// The browser as the main window uses it: each added service's entry is
// read in the slot, under a lock.
struct Watch {
    explicit Watch(ZConfServiceBrowser::Protocol protocol = ZConfServiceBrowser::AnyProtocol)
    {
        QObject::connect(&browser, &ZConfServiceBrowser::serviceEntryAdded, [this](const QString &name) {
            QMutexLocker lock(&mutex);
            added << name;
            entryWhenAdded.insert(name, browser.serviceEntry(name));
        });
        QObject::connect(&browser, &ZConfServiceBrowser::serviceEntryRemoved, [this](const QString &name) {
            QMutexLocker lock(&mutex);
            removed << name;
        });
        browser.browse(ServiceType, protocol);
    }
    ZConfServiceBrowser browser;
    QMutex mutex;
    QStringList added;
    QStringList removed;
    QMap<QString, ZConfServiceEntry> entryWhenAdded;
};

} // namespace

using TxtMap = QMap<QString, QString>;

class TestZConfServiceBrowser : public QObject
{
    Q_OBJECT
    ZeroconfDaemons daemons;
    std::unique_ptr<MessageLog> m_log;
    QString logDir;
    std::map<QString, std::unique_ptr<BackgroundProcess>> publishers;

    bool startAvahi() { return daemons.isAvahiRunning() || daemons.startAvahi(HostName, Interfaces, true); }

    // Publishes a service of this host; true once the daemon holds it.
    bool publish(const QString &name, quint16 port, const QStringList &txt)
    {
        auto publisher = daemons.publishService(name, ServiceType, port, txt);
        if (!publisher->isRunning())
            return false;
        publishers[name] = std::move(publisher);
        QElapsedTimer timer;
        timer.start();
        while (instanceCount(name) == 0 && timer.elapsed() < WaitMs)
            QTest::qWait(50);
        return instanceCount(name) > 0;
    }

    // Ends the publisher; avahi withdraws the service.
    bool unpublish(const QString &name)
    {
        const auto it = publishers.find(name);
        if (it == publishers.end())
            return false;
        publishers.erase(it);
        return true;
    }

    QString daemonLogs() const
    {
        QString text;
        for (const char *file : {"/dbus.log", "/avahi.log", "/avahi-publish.log"}) {
            QFile f(logDir + QLatin1String(file));
            if (f.open(QIODevice::ReadOnly))
                text += QStringLiteral("--- %1\n").arg(QLatin1String(file)) + QString::fromUtf8(f.readAll());
        }
        return text;
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<MessageLog>();
        logDir = Sandbox::instance().makeTempDir("zeroconf");
        // Link-local IPv6 addresses usable at once, not after duplicate
        // address detection.
        QFile dad("/proc/sys/net/ipv6/conf/default/accept_dad");
        QVERIFY(dad.open(QIODevice::WriteOnly) && dad.write("0") == 1);
        dad.close();
        QVERIFY(addVethPair("zc0", "10.77.0.1/24", "zc1", "10.77.0.2/24"));
        QVERIFY(addVethPair("zc2", "10.77.1.1/24", "zc2p", "10.77.1.2/24"));
        QVERIFY2(daemons.startBus(logDir), qPrintable(daemons.error()));
    }

    // Every test but the first finds the daemon running.
    void init()
    {
        if (QTest::currentTestFunction() != QLatin1String("startsBrowsingWhenTheDaemonAppears"))
            QVERIFY2(startAvahi(), qPrintable(daemons.error()));
    }

    void cleanup()
    {
        // A withdrawn service stays in the daemon's cache for about 1 s:
        // the next test must not find it there.
        while (!publishers.empty()) {
            const QString name = publishers.begin()->first;
            unpublish(name);
            QTRY_COMPARE_WITH_TIMEOUT(instanceCount(name), 0, WaitMs);
        }
        if (QTest::currentTestFailed())
            qWarning().noquote() << daemonLogs();
    }

    void cleanupTestCase()
    {
        publishers.clear();
        daemons.stop();
        // The sandbox's PID namespace holds only the test's own processes.
        for (const char *program : {"avahi-daemon", "dbus-daemon", "avahi-publish"})
            QVERIFY2(processesNamed(QString::fromLatin1(program)).isEmpty(), program);
        m_log.reset();
    }

    // Runs first: the bus is up, the daemon not yet.
    void startsBrowsingWhenTheDaemonAppears()
    {
        m_log->clear();
        Watch watch;
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains("Zeroconf: avahi-daemon is not running; browsing for \"_zarn._tcp\" starts when it appears"), WaitMs);
        QVERIFY2(startAvahi(), qPrintable(daemons.error()));
        QVERIFY(publish("Early Bird", 8080, {"path=/early.json"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added, QStringList{"Early Bird"}, WaitMs);
        QCOMPARE(watch.entryWhenAdded.value("Early Bird").txt.value("path"), QString("/early.json"));
    }

    void reportsEachServiceOnce_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<TxtMap>("txt");
        QTest::newRow("path, https, enabled")
            << "Lab Server" << quint16(8081) << QStringList{"path=/feeds/list.json", "https=1", "enabled=0"}
            << TxtMap{{"path", "/feeds/list.json"}, {"https", "1"}, {"enabled", "0"}};
        QTest::newRow("key without '=' and 'key=' give empty values")
            << "Bare Keys" << quint16(443) << QStringList{"path=/x.json", "https", "enabled="}
            << TxtMap{{"path", "/x.json"}, {"https", ""}, {"enabled", ""}};
        // The caller ignores it, but the browser reports what it sees.
        QTest::newRow("no path") << "No Path" << quint16(0) << QStringList{"https=0"} << TxtMap{{"https", "0"}};
        QTest::newRow("no TXT records at all") << "Silent" << quint16(80) << QStringList{} << TxtMap{};
        QTest::newRow("value with '=', UTF-8 name and value")
            << QString::fromUtf8("Labor Müller") << quint16(65535) << QStringList{"path=/a=b/Grüße.json"}
            << TxtMap{{"path", QString::fromUtf8("/a=b/Grüße.json")}};
    }
    void reportsEachServiceOnce()
    {
        QFETCH(QString, name);
        QFETCH(quint16, port);
        QFETCH(QStringList, records);
        QFETCH(TxtMap, txt);
        Watch watch;
        QVERIFY(publish(name, port, records));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added.size(), 1, WaitMs);
        QCOMPARE(watch.added.first(), name);

        // The entry was complete when the report came.
        const ZConfServiceEntry entry = watch.entryWhenAdded.value(name);
        QCOMPARE(entry.host, HostName + ".local");
        QCOMPARE(entry.port, port);
        QCOMPARE(entry.txt, txt);
        QVERIFY2(!QHostAddress(entry.ip).isNull(), qPrintable(entry.ip));
        const ZConfServiceEntry now = watch.browser.serviceEntry(name);
        QCOMPARE(now.host, entry.host);
        QCOMPARE(now.port, entry.port);
        QCOMPARE(now.txt, entry.txt);

        // Seen six times (three interfaces, two families), reported once.
        QTRY_COMPARE_WITH_TIMEOUT(instanceCount(name), 6, WaitMs);
        QTest::qWait(SettleMs);
        QCOMPARE(watch.added.size(), 1);
        QCOMPARE(watch.removed.size(), 0);

        QVERIFY(unpublish(name));
        QTRY_COMPARE_WITH_TIMEOUT(watch.removed.size(), 1, WaitMs);
        QCOMPARE(watch.removed.first(), name);
        const ZConfServiceEntry gone = watch.browser.serviceEntry(name);
        QVERIFY(gone.ip.isEmpty() && gone.host.isEmpty() && gone.txt.isEmpty());
        QCOMPARE(gone.port, quint16(0));
        QTest::qWait(SettleMs);
        QCOMPARE(watch.removed.size(), 1);
        QCOMPARE(watch.added.size(), 1);
    }

    void addressFamily_data()
    {
        QTest::addColumn<ZConfServiceBrowser::Protocol>("protocol");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("IPv4") << ZConfServiceBrowser::IPv4 << "^10\\.77\\.[01]\\.[12]$";
        QTest::newRow("IPv6: link-local with its interface") << ZConfServiceBrowser::IPv6 << "^fe80::[0-9a-f:]+%zc[0-2]$";
        QTest::newRow("any") << ZConfServiceBrowser::AnyProtocol << "^(10\\.77\\.[01]\\.[12]|fe80::[0-9a-f:]+%zc[0-2])$";
    }
    void addressFamily()
    {
        QFETCH(ZConfServiceBrowser::Protocol, protocol);
        QFETCH(QString, pattern);
        QCOMPARE(int(ZConfServiceBrowser::AnyProtocol), 2);
        Watch watch(protocol);
        QVERIFY(publish("Family", 8080, {"path=/f.json"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added.size(), 1, WaitMs);
        const QString ip = watch.entryWhenAdded.value("Family").ip;
        QVERIFY2(QRegularExpression(pattern).match(ip).hasMatch(), qPrintable(ip));
    }

    void twoServicesComeAndGoApart()
    {
        Watch watch;
        QVERIFY(publish("First", 1111, {"path=/one.json"}));
        QVERIFY(publish("Second", 2222, {"path=/two.json", "https=1"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added.size(), 2, WaitMs);
        QCOMPARE(QSet<QString>(watch.added.begin(), watch.added.end()), (QSet<QString>{"First", "Second"}));
        QCOMPARE(watch.browser.serviceEntry("First").port, quint16(1111));
        QCOMPARE(watch.browser.serviceEntry("Second").port, quint16(2222));
        QCOMPARE(watch.browser.serviceEntry("Second").txt, (TxtMap{{"path", "/two.json"}, {"https", "1"}}));

        QVERIFY(unpublish("First"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.removed, QStringList{"First"}, WaitMs);
        QCOMPARE(watch.browser.serviceEntry("First").host, QString());
        QCOMPARE(watch.browser.serviceEntry("Second").port, quint16(2222));
        QTest::qWait(SettleMs);
        QCOMPARE(watch.removed, QStringList{"First"});
        QCOMPARE(watch.added.size(), 2);
    }

    // One interface going away takes some of the service's instances, not
    // the service: it is still there on the others.
    void serviceStaysWhileSeenElsewhere()
    {
        Watch watch;
        QVERIFY(publish("Sturdy", 3333, {"path=/s.json"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added, QStringList{"Sturdy"}, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(instanceCount("Sturdy"), 6, WaitMs);

        QVERIFY(runTool("ip", {"link", "set", "zc2", "down"}));
        QTRY_COMPARE_WITH_TIMEOUT(instanceCount("Sturdy"), 4, WaitMs);
        QTest::qWait(SettleMs);
        QVERIFY(runTool("ip", {"link", "set", "zc2", "up"}));
        QCOMPARE(watch.removed, QStringList());
        QCOMPARE(watch.browser.serviceEntry("Sturdy").port, quint16(3333));
        QCOMPARE(watch.browser.serviceEntry("Sturdy").host, HostName + ".local");

        QTRY_COMPARE_WITH_TIMEOUT(instanceCount("Sturdy"), 6, WaitMs);
        QVERIFY(unpublish("Sturdy"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.removed, QStringList{"Sturdy"}, WaitMs);
        QCOMPARE(watch.added, QStringList{"Sturdy"});
    }

    // When the daemon goes, its services go with it; when it is back they
    // are found again.
    void followsADaemonRestart()
    {
        Watch watch;
        QVERIFY(publish("Phoenix", 4444, {"path=/p.json"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added, QStringList{"Phoenix"}, WaitMs);

        m_log->clear();
        daemons.stopAvahi();
        QTRY_COMPARE_WITH_TIMEOUT(watch.removed, QStringList{"Phoenix"}, WaitMs);
        QVERIFY(m_log->contains("Zeroconf: avahi-daemon went away"));
        QCOMPARE(watch.browser.serviceEntry("Phoenix").host, QString());

        // The publisher ended with the daemon; a new one announces the
        // service again.
        QVERIFY2(startAvahi(), qPrintable(daemons.error()));
        QVERIFY(publish("Phoenix", 4444, {"path=/p.json"}));
        QTRY_COMPARE_WITH_TIMEOUT(watch.added, (QStringList{"Phoenix", "Phoenix"}), WaitMs);
        QCOMPARE(watch.browser.serviceEntry("Phoenix").port, quint16(4444));
        QTest::qWait(SettleMs);
        QCOMPARE(watch.added.size(), 2);
        QCOMPARE(watch.removed.size(), 1);
    }

    void unknownNameGivesEmptyEntry()
    {
        Watch watch;
        const ZConfServiceEntry entry = watch.browser.serviceEntry("Nobody");
        QVERIFY(entry.ip.isEmpty() && entry.host.isEmpty() && entry.txt.isEmpty());
        QCOMPARE(entry.port, quint16(0));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestZConfServiceBrowser)
#include "tst_zconfservicebrowser.moc"
