/*
 * Checks that browsing without a system bus returns quickly, logs the expected debug message,
 * gives an empty entry for a name and emits no added or removed signal.
 */
#include "testmain.h"
#include "zconfservicebrowser.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

class TestZConfNoBus : public QObject
{
    Q_OBJECT
private slots:
    void failsQuietlyWithoutBus()
    {
        // The sandbox's /run is empty: there is no system bus at all.
        QVERIFY(!QFile::exists("/run/dbus/system_bus_socket"));
        // Must be set before browse() is called. It also makes the message mandatory: the test
        // fails if it never arrives.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Zeroconf: no D-Bus system bus, not browsing for \"_zarn._tcp\""));
        auto *browser = new ZConfServiceBrowser(this);
        QSignalSpy added(browser, &ZConfServiceBrowser::serviceEntryAdded);
        QSignalSpy removed(browser, &ZConfServiceBrowser::serviceEntryRemoved);
        QElapsedTimer timer;
        timer.start();
        browser->browse("_zarn._tcp", ZConfServiceBrowser::AnyProtocol);
        // browse() has to return without waiting on a bus connection, since it would block its
        // caller meanwhile.
        QVERIFY(timer.elapsed() < 1000);
        const ZConfServiceEntry entry = browser->serviceEntry("Lab Server");
        QVERIFY(entry.ip.isEmpty() && entry.host.isEmpty());
        QCOMPARE(entry.port, quint16(0));
        QVERIFY(entry.txt.isEmpty());
        // The program goes on; nothing is ever reported.
        QTest::qWait(300);
        QCOMPARE(added.count(), 0);
        QCOMPARE(removed.count(), 0);
        delete browser;
    }
};

ZARN_SANDBOX_TEST_MAIN(TestZConfNoBus)
#include "tst_zconfnobus.moc"
