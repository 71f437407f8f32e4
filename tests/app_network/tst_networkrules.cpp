// The network status's rules without interfaces: which address makes a link
// count as up, its label, and the pacing of look-up retries.
#include "linkaddress.h"
#include "retrypacing.h"

#include <QTest>

// Checks the address and pacing rules on values built in memory, so no network interface or timer
// is needed. One helper turns address strings into QNetworkAddressEntry objects for both the
// selection table and the label test, while the pacing tests call a RetryPacing object repeatedly.
// The test functions share no state.
class TestNetworkRules : public QObject
{
    Q_OBJECT

    static QNetworkAddressEntry entry(const QString &address, int prefix)
    {
        QNetworkAddressEntry e;
        e.setIp(QHostAddress(address));
        e.setPrefixLength(prefix);
        return e;
    }

private slots:
    void usableAddress_data()
    {
        QTest::addColumn<QStringList>("addresses");
        // The expected value is an index into the address list, or -1 when no entry qualifies.
        QTest::addColumn<int>("usable");
        QTest::newRow("none") << QStringList{} << -1;
        QTest::newRow("IPv4") << QStringList{"192.168.1.20"} << 0;
        QTest::newRow("loopback only") << QStringList{"127.0.0.1", "::1"} << -1;
        QTest::newRow("other loopback address counts") << QStringList{"127.0.0.2"} << 0;
        QTest::newRow("link-local IPv6 only") << QStringList{"fe80::1%eth0"} << -1;
        QTest::newRow("global IPv6 only") << QStringList{"2001:db8::1"} << -1;
        // Skipped entries still count, so the result indexes the list as it was passed in.
        QTest::newRow("IPv6 first") << QStringList{"2001:db8::1", "fe80::1%eth0", "10.1.2.3"} << 2;
        QTest::newRow("first IPv4 wins") << QStringList{"127.0.0.1", "10.1.2.3", "10.9.9.9"} << 1;
        QTest::newRow("IPv4-mapped IPv6 is no IPv4") << QStringList{"::ffff:10.1.2.3"} << -1;
    }
    void usableAddress()
    {
        QFETCH(QStringList, addresses);
        QFETCH(int, usable);
        QList<QNetworkAddressEntry> entries;
        for (const QString &a : addresses)
            entries << entry(a, 24);
        QCOMPARE(usableIPv4Entry(entries), usable);
    }

    void label()
    {
        QCOMPARE(linkAddressText(entry("10.1.2.3", 24)), QStringLiteral("10.1.2.3/24"));
        QCOMPARE(linkAddressText(entry("192.168.11.2", 30)), QStringLiteral("192.168.11.2/30"));
    }

    void pacingGrowsToItsLimit()
    {
        RetryPacing pacing;
        QList<int> delays;
        for (int i = 0; i < 8; ++i)
            delays << pacing.nextDelay();
        // Delays double until 16000 would give 32000, which is cut to 30000 and stays there.
        QCOMPARE(delays, QList<int>({1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
        pacing.reset();
        QCOMPARE(pacing.nextDelay(), 1000);
    }

    void pacingLimitsCanBeSet()
    {
        RetryPacing pacing(50, 120);
        QCOMPARE(QList<int>({pacing.nextDelay(), pacing.nextDelay(), pacing.nextDelay(), pacing.nextDelay()}),
                 QList<int>({50, 100, 120, 120}));
        // A maximum below the first delay is raised to it, so 100 becomes 300.
        pacing.setLimits(300, 100);
        QCOMPARE(pacing.maxMs(), 300);
        QCOMPARE(pacing.nextDelay(), 300);
        pacing.setLimits(0, 0);
        QCOMPARE(pacing.nextDelay(), 0);
        QCOMPARE(pacing.nextDelay(), 0);
        // No overflow near the top of int.
        pacing.setLimits(1 << 30, INT_MAX);
        // Doubling 1 << 30 gives 2147483648, one above INT_MAX, so the second call already tests
        // the cap.
        for (int i = 0; i < 4; ++i)
            QVERIFY(pacing.nextDelay() > 0);
    }
};

QTEST_GUILESS_MAIN(TestNetworkRules)
#include "tst_networkrules.moc"
