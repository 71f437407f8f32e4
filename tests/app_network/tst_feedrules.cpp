// The feed list's rules without a window: default feeds, the feed a
// zeroconf peer announces, what a peer URL must be, and the changes that
// zeroconf, media and the HTTP interface make to the list.
#include "feedrules.h"

#include <QTest>

// Checks the feed list's rules by calling free functions on plain FeedServer lists, so no window,
// network or zeroconf daemon is needed. Most tests come in pairs: a _data slot lists named rows,
// and the slot of the same name runs once per row. A list is built anew inside the slot that uses
// it, so no row sees another row's changes and the rows can run in any order or alone. The checks
// cover the returned result, the list left behind and, where a function gives one, the reason for
// a refusal.
Q_DECLARE_METATYPE(CustomFeedChange)

namespace {

// The defaults describe an enabled feed from the network, so a call spells out the last two
// arguments where a test depends on them. feed(QString(), url) also serves as a search probe in
// customFeed().
FeedServer feed(const QString &label, const QString &url, bool enabled = true, ImageSource source = SOURCE_NETWORK)
{
    // Aggregate initialisation goes by position, so this line depends on FeedServer declaring
    // label, url, enabled and source in this order.
    return FeedServer{label, url, enabled, source};
}

// Turns "key=value" records into the map that ZeroconfService carries, so the rows can be written
// as short lists. A key given twice keeps its last value, because insert() replaces the earlier
// one.
QMap<QString, QString> txtOf(const QStringList &records)
{
    QMap<QString, QString> txt;
    for (const QString &r : records) {
        // The split is at the first equals sign, which leaves later ones in the value:
        // "path=/l.json?PID8=1&x=2" has eq 4 and gives the key "path" with "/l.json?PID8=1&x=2". A
        // record without the sign, such as "https", becomes a key with a null text, so the key is
        // present but has no value.
        const int eq = r.indexOf(QLatin1Char('='));
        txt.insert(eq < 0 ? r : r.left(eq), eq < 0 ? QString() : r.mid(eq + 1));
    }
    return txt;
}

} // namespace

class TestFeedRules : public QObject
{
    Q_OBJECT
private slots:
    void defaultFeedsCarryHostAndProductNumber()
    {
        // The position of the default feeds matters as well as their content: disableDefault()
        // expects the main feed at index 0 and the 3rd party feed at index 1. The product number
        // has leading zeros that must survive into the query, which is why it is passed as a text.
        const QList<FeedServer> feeds = defaultFeeds(QStringLiteral("images.example"), QStringLiteral("00271100"));
        QCOMPARE(feeds.size(), 3);
        QCOMPARE(feeds[0].label, QStringLiteral("Kelvane Image Server"));
        QCOMPARE(feeds[0].url, QStringLiteral("http://images.example/image_list.json?PID8=00271100"));
        QCOMPARE(feeds[1].label, QStringLiteral("Kelvane 3rd Party Image Server"));
        QCOMPARE(feeds[1].url, QStringLiteral("http://images.example/image_list_3rdparty.json?PID8=00271100"));
        QCOMPARE(feeds[2].label, QStringLiteral("Kelvane Continuous Integration Server (testing)"));
        QCOMPARE(feeds[2].url, QStringLiteral("http://images.example/image_list_ci.json?PID8=00271100"));
        // The testing feed starts switched off while the other two are on. The list of bools
        // compares the three flags at once and shows them together on a failure.
        QCOMPARE(QList<bool>({feeds[0].enabled, feeds[1].enabled, feeds[2].enabled}), QList<bool>({true, true, false}));
        for (const FeedServer &f : feeds)
            QCOMPARE(f.source, SOURCE_INTERNET);
    }

    // A peer URL has to be absolute, with http or https as its scheme and a host that parses. The
    // refused rows each break some part of that, so a change to the parsing shows up under the
    // name of the part it affects.
    void peerUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("http") << "http://lab.example/list.json" << true;
        QTest::newRow("https with port") << "https://10.0.0.1:8443/l.json?x=1" << true;
        QTest::newRow("IPv6 in brackets") << "http://[fd00::5]:8080/l.json" << true;
        // Scheme and host are accepted in capitals, so the scheme test must not be a
        // case-sensitive comparison with the raw text.
        QTest::newRow("scheme in capitals") << "HTTP://LAB.EXAMPLE/" << true;
        QTest::newRow("no path") << "http://lab.example" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("relative path") << "/image_list.json" << false;
        QTest::newRow("no host") << "http:///image_list.json" << false;
        QTest::newRow("scheme alone") << "http://" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://lab.example/l.json" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("space in host") << "http://lab example/l.json" << false;
        // 99999 lies above 65535, the largest TCP port, so the whole URL is refused rather than
        // the port being dropped.
        QTest::newRow("port out of range") << "http://lab.example:99999/l.json" << false;
        // Without brackets the colons of the address cannot be told from the one that introduces a
        // port, so this form is refused while the bracketed one above passes.
        QTest::newRow("IPv6 without brackets") << "http://fd00::5/l.json" << false;
        // With no scheme the text parses as a relative path, not as a host, even though it looks
        // like a server name to a reader.
        QTest::newRow("host without scheme") << "lab.example/l.json" << false;
    }
    void peerUrl()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(isPeerUrl(text), ok);
    }

    // The rows show how a service becomes a URL: the host name wins over the address when both are
    // given, "https" counts when its value is exactly 1, and a missing "enabled" means on. A
    // service without a path record, or without a usable host, gives no feed.
    void zeroconf_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("txt");
        QTest::addColumn<QString>("url"); // empty: ignored
        QTest::addColumn<bool>("enabled");

        QTest::newRow("https and port") << "10.0.0.5" << "lab.local" << 443
                                        << QStringList{"path=/feeds/list.json", "https=1"}
                                        << "https://lab.local:443/feeds/list.json" << true;
        // Port 0 stands for no port, so the URL has none. Other ports are written out even when
        // they are the scheme's default, as with 443 above and 80 below.
        QTest::newRow("port 0 leaves it out") << "10.0.0.5" << "lab.local" << 0 << QStringList{"path=/l.json"}
                                              << "http://lab.local/l.json" << true;
        QTest::newRow("https true is no 1") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "https=true"}
                                            << "http://lab.local:80/l.json" << true;
        QTest::newRow("https without value") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "https"}
                                             << "http://lab.local:80/l.json" << true;
        QTest::newRow("https 0") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "https=0"}
                                 << "http://lab.local:80/l.json" << true;
        QTest::newRow("enabled 0") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "enabled=0"}
                                   << "http://lab.local:80/l.json" << false;
        // The value is judged as a number. "yes" does not convert and counts as 0, which switches
        // the feed off, while 2 in the next row is not 0 and leaves it on.
        QTest::newRow("enabled no number") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "enabled=yes"}
                                           << "http://lab.local:80/l.json" << false;
        QTest::newRow("enabled 2") << "" << "lab.local" << 80 << QStringList{"path=/l.json", "enabled=2"}
                                   << "http://lab.local:80/l.json" << true;
        // A missing path record makes the service ignored, unlike the "empty path" row below,
        // where the record is there without a value and the URL ends in a single slash.
        QTest::newRow("no path") << "10.0.0.5" << "lab.local" << 80 << QStringList{"https=1"} << "" << false;
        QTest::newRow("neither host nor address") << "" << "" << 80 << QStringList{"path=/l.json"} << "" << false;
        QTest::newRow("address without host name") << "10.0.0.5" << "" << 8080 << QStringList{"path=/l.json"}
                                                    << "http://10.0.0.5:8080/l.json" << true;
        // An IPv6 address has to be bracketed before a port is appended; otherwise ":8080" would
        // read as one more group of the address.
        QTest::newRow("IPv6 address in brackets") << "fd00::5" << "" << 8080 << QStringList{"path=/l.json"}
                                                  << "http://[fd00::5]:8080/l.json" << true;
        QTest::newRow("path without its slash") << "" << "lab.local" << 0 << QStringList{"path=feeds/l.json"}
                                                << "http://lab.local/feeds/l.json" << true;
        QTest::newRow("empty path") << "" << "lab.local" << 0 << QStringList{"path="} << "http://lab.local/" << true;
        QTest::newRow("query kept") << "" << "lab.local" << 0 << QStringList{"path=/l.json?PID8=1&x=2"}
                                    << "http://lab.local/l.json?PID8=1&x=2" << true;
        QTest::newRow("space in path") << "" << "lab.local" << 0 << QStringList{"path=/my list.json"}
                                       << "http://lab.local/my%20list.json" << true;
        QTest::newRow("path cannot change the host") << "" << "lab.local" << 0
                                                     << QStringList{"path=//evil.example/l.json"}
                                                     << "http://lab.local//evil.example/l.json" << true;
        QTest::newRow("path with an at sign") << "" << "lab.local" << 0 << QStringList{"path=@evil.example/l.json"}
                                              << "http://lab.local/@evil.example/l.json" << true;
        // The host field must be a bare host name. A slash, a space, a user part or a port inside
        // it would shift the borders between the URL's parts, so the service is refused instead of
        // being repaired.
        QTest::newRow("host with a slash") << "" << "evil.example/x" << 0 << QStringList{"path=/l.json"} << "" << false;
        QTest::newRow("host with a space") << "" << "lab local" << 0 << QStringList{"path=/l.json"} << "" << false;
        QTest::newRow("host with user part") << "" << "me@lab.local" << 0 << QStringList{"path=/l.json"} << ""
                                             << false;
        QTest::newRow("host with a port of its own") << "" << "lab.local:99" << 0 << QStringList{"path=/l.json"}
                                                     << "" << false;
    }
    void zeroconf()
    {
        QFETCH(QString, ip);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QStringList, txt);
        QFETCH(QString, url);
        QFETCH(bool, enabled);

        ZeroconfService service;
        service.name = QStringLiteral("Lab Server");
        service.ip = ip;
        service.host = host;
        service.port = quint16(port);
        service.txt = txtOf(txt);
        FeedServer f;
        QString why;
        const bool ok = zeroconfFeed(service, &f, &why);
        // An empty url column means the row expects a refusal, so success and a non-empty
        // expectation must go together.
        QCOMPARE(ok, !url.isEmpty());
        if (!ok) {
            // A refusal has to explain itself. The row ends after this check, because the feed's
            // fields are of interest only when the call succeeded.
            QVERIFY(!why.isEmpty());
            return;
        }
        QCOMPARE(f.url, url);
        // What zeroconf builds must pass the same test as a URL that arrives by another way;
        // otherwise the feed list would refuse it later.
        QVERIFY(isPeerUrl(f.url));
        // The suffix is part of the label, and removeByLabel() below uses labels of this form to
        // find the feed again.
        QCOMPARE(f.label, QStringLiteral("Lab Server (zeroconf)"));
        QCOMPARE(f.enabled, enabled);
        QCOMPARE(f.source, SOURCE_NETWORK);
    }

    // The one way into the feed list: a URL of a server, not too long, and
    // room in the list for a URL that is not listed yet.
    void feedEntry_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("listSize"); // default feeds first, then custom ones
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("why"); // part of the refusal
        const QString longPath = QStringLiteral("http://lab/") + QString(MaxFeedUrlLength, QLatin1Char('x'));
        const QString atCap = longPath.left(MaxFeedUrlLength);
        const int appended = int(FeedEntry::Appended), listed = int(FeedEntry::Listed),
                  refused = int(FeedEntry::Refused);
        QTest::newRow("http") << "http://lab/l.json" << 3 << appended << "";
        QTest::newRow("https") << "https://lab:8443/l.json" << 3 << appended << "";
        QTest::newRow("file") << "file:///run/fifo" << 3 << refused << "absolute http or https";
        // This one has a host, so a test for a missing host would let it through; the scheme has
        // to be what refuses it.
        QTest::newRow("file with host") << "file://localhost/dev/zero" << 3 << refused << "absolute http or https";
        QTest::newRow("ftp") << "ftp://lab/l.json" << 3 << refused << "absolute http or https";
        QTest::newRow("relative") << "l.json" << 3 << refused << "absolute http or https";
        QTest::newRow("no host") << "http:///l.json" << 3 << refused << "absolute http or https";
        QTest::newRow("empty") << "" << 3 << refused << "absolute http or https";
        QTest::newRow("at the length cap") << atCap << 3 << appended << "";
        QTest::newRow("one past the length cap") << atCap + QLatin1Char('y') << 3 << refused
                                                 << QStringLiteral("%1 characters").arg(MaxFeedUrlLength + 1);
        // With MaxFeeds - 1 entries the new feed brings the list to exactly MaxFeeds. The next row
        // starts at that size and is refused, which fixes the border on both sides.
        QTest::newRow("last free place") << "http://lab/l.json" << MaxFeeds - 1 << appended << "";
        QTest::newRow("list full") << "http://lab/l.json" << MaxFeeds << refused
                                   << QStringLiteral("holds %1 feeds").arg(MaxFeeds);
        QTest::newRow("list full, URL listed") << "http://c/1.json" << MaxFeeds << listed << "";
        QTest::newRow("default feed listed") << "http://h/image_list.json?PID8=00000000" << MaxFeeds << listed << "";
        // Two reasons to refuse apply here, and the one about the URL must be reported, so the URL
        // is judged before the room in the list.
        QTest::newRow("list full, file URL") << "file:///run/fifo" << MaxFeeds << refused << "absolute http or https";
    }
    void feedEntry()
    {
        QFETCH(QString, url);
        QFETCH(int, listSize);
        QFETCH(int, entry);
        QFETCH(QString, why);
        QList<FeedServer> feeds = defaultFeeds(QStringLiteral("h"), QStringLiteral("00000000"));
        for (int i = feeds.size(); i < listSize; ++i)
            feeds << feed(QStringLiteral("c%1").arg(i), QStringLiteral("http://c/%1.json").arg(i - 2));
        const QList<FeedServer> before = feeds;

        // Asked before enterFeed() changes the list, so both judge the same state and have to
        // agree. Listed counts as no refusal here, just like Appended.
        QCOMPARE(feedEntryRefusal(feeds, url).isEmpty(), entry != int(FeedEntry::Refused));
        QString reason;
        QCOMPARE(int(enterFeed(feeds, feed(QStringLiteral("new"), url), &reason)), entry);
        QVERIFY2(reason.contains(why), qPrintable(reason));
        // contains() is true for an empty text whatever the reason says, so this line is needed to
        // catch a reason given for a feed that was not refused.
        QCOMPARE(reason.isEmpty(), why.isEmpty());
        if (entry == int(FeedEntry::Appended)) {
            QCOMPARE(feeds.size(), before.size() + 1);
            QCOMPARE(feeds.last().url, url);
            QCOMPARE(feeds.last().label, QStringLiteral("new"));
        } else {
            // Listed and Refused must both leave the list as it was, with the same length and the
            // same labels in the same order.
            QCOMPARE(feeds.size(), before.size());
            for (int i = 0; i < feeds.size(); ++i)
                QCOMPARE(feeds.at(i).label, before.at(i).label);
        }
        QVERIFY(feeds.size() <= MaxFeeds);
        // Never longer than a log line should be.
        QVERIFY(feedUrlForLog(url).size() < 260);
    }

    void appendOnceGoesByUrl()
    {
        QList<FeedServer> feeds{feed("a", "http://a/l.json")};
        // The URL alone decides whether a feed is listed. The existing entry wins whole: neither
        // the other label nor the disabled flag of the newcomer is taken over.
        QCOMPARE(enterFeed(feeds, feed("other label", "http://a/l.json", false)), FeedEntry::Listed);
        QCOMPARE(feeds.size(), 1);
        QCOMPARE(feeds[0].label, QStringLiteral("a"));
        QVERIFY(feeds[0].enabled);
        // URLs are compared as texts, so a host that differs in case makes a second entry although
        // both name the same server.
        QCOMPARE(enterFeed(feeds, feed("a", "http://A/l.json")), FeedEntry::Appended);
        QCOMPARE(feeds.size(), 2);
    }

    void removeByLabel_data()
    {
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QString>("remove");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("the later of two") << QStringList{"d", "x (zeroconf)", "y", "x (zeroconf)", "z"}
                                          << "x (zeroconf)" << QStringList{"d", "x (zeroconf)", "y", "z"};
        QTest::newRow("never added") << QStringList{"d", "y"} << "x (zeroconf)" << QStringList{"d", "y"};
        // Position 0 is left alone even when its label matches, so the search from the end has to
        // stop before it. The call then reports that nothing was removed.
        QTest::newRow("not position 0") << QStringList{"x (zeroconf)", "y"} << "x (zeroconf)"
                                        << QStringList{"x (zeroconf)", "y"};
    }
    void removeByLabel()
    {
        QFETCH(QStringList, labels);
        QFETCH(QString, remove);
        QFETCH(QStringList, left);
        QList<FeedServer> feeds;
        for (int i = 0; i < labels.size(); ++i)
            feeds << feed(labels[i], QStringLiteral("http://h/%1").arg(i));
        // The return value tells whether an entry went, which the row expresses as a difference in
        // length between the two lists.
        QCOMPARE(removeLastFeedLabelled(feeds, remove), left.size() != labels.size());
        QStringList after;
        for (const FeedServer &f : feeds)
            after << f.label;
        QCOMPARE(after, left);
        // Only the first row has five labels. The earlier of its two equal labels sat at index 1,
        // so finding that entry's URL still there shows that the later one was removed.
        if (labels.size() == 5)
            QCOMPARE(feeds[1].url, QStringLiteral("http://h/1"));
    }

    // The flags stand for the three default feeds and one custom feed. The third is false from the
    // start; a name that is not recognised, also one that differs only in case, leaves the four as
    // they were.
    void disableDefault_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<bool>>("enabled");
        QTest::newRow("default") << "show_default_feed" << QList<bool>{false, true, false, true};
        QTest::newRow("3rd party") << "show_3rdparty_feed" << QList<bool>{true, false, false, true};
        QTest::newRow("other text") << "show_ci_feed" << QList<bool>{true, true, false, true};
        QTest::newRow("case matters") << "Show_Default_Feed" << QList<bool>{true, true, false, true};
    }
    void disableDefault()
    {
        QFETCH(QString, name);
        QFETCH(QList<bool>, enabled);
        QList<FeedServer> feeds = defaultFeeds(QStringLiteral("h"), QStringLiteral("00000000"));
        feeds << feed("custom", "http://c/l.json");
        disableDefaultFeed(feeds, name);
        QList<bool> after;
        for (const FeedServer &f : feeds)
            after << f.enabled;
        QCOMPARE(after, enabled);
    }

    void customFeed_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("count");
        QTest::newRow("new") << "http://lab/l.json" << int(CustomFeedChange::Added) << int(SOURCE_NETWORK) << 4;
        QTest::newRow("RNDIS host") << "http://192.168.11.1/l.json" << int(CustomFeedChange::Added)
                                    << int(SOURCE_RNDIS) << 4;
        QTest::newRow("RNDIS text anywhere") << "http://lab/192.168.110.4/l.json" << int(CustomFeedChange::Added)
                                             << int(SOURCE_RNDIS) << 4;
        QTest::newRow("listed and on") << "http://on/l.json" << int(CustomFeedChange::None) << int(SOURCE_NETWORK)
                                       << 3;
        // A listed feed that is off is switched on in place, so the count stays 3 and the source
        // stays SOURCE_INTERNET, not the SOURCE_NETWORK that a new feed with this URL would get.
        QTest::newRow("listed and off") << "http://off/l.json" << int(CustomFeedChange::Reenabled)
                                        << int(SOURCE_INTERNET) << 3;
        QTest::newRow("file URL from a stick") << "file:///run/fifo" << int(CustomFeedChange::Refused)
                                               << int(SOURCE_NETWORK) << 3;
        QTest::newRow("RNDIS host, no server URL") << "ftp://192.168.11.1/l.json" << int(CustomFeedChange::Refused)
                                                   << int(SOURCE_RNDIS) << 3;
    }
    void customFeed()
    {
        QFETCH(QString, url);
        QFETCH(int, change);
        QFETCH(int, source);
        QFETCH(int, count);
        QList<FeedServer> feeds{feed("d", "http://d/l.json", true, SOURCE_INTERNET),
                                feed("on", "http://on/l.json", true, SOURCE_NETWORK),
                                feed("off", "http://off/l.json", false, SOURCE_INTERNET)};
        QString why;
        QCOMPARE(int(addCustomFeed(feeds, url, QStringLiteral("Custom Server from Media"), &why)), change);
        QCOMPARE(feeds.size(), count);
        QCOMPARE(why.isEmpty(), change != int(CustomFeedChange::Refused));
        // The probe has an empty label and the default flags, yet it must find entries with other
        // values, so this relies on FeedServer equality comparing the URL alone. A refused URL
        // must not be found.
        const int at = feeds.indexOf(feed(QString(), url));
        if (change == int(CustomFeedChange::Refused)) {
            QCOMPARE(at, -1);
            return;
        }
        QVERIFY(feeds[at].enabled);
        // A re-enabled feed keeps its label and source.
        QCOMPARE(int(feeds[at].source), source);
        if (change == int(CustomFeedChange::Added))
            QCOMPARE(feeds[at].label, QStringLiteral("Custom Server from Media"));
    }

    void enabledUrlsTakeIndicesInListOrder()
    {
        const QList<FeedServer> feeds{feed("0", "u0", true, SOURCE_INTERNET), feed("1", "u1", true, SOURCE_INTERNET),
                                      feed("2", "u2", false, SOURCE_NETWORK),  feed("3", "u3", true, SOURCE_NETWORK),
                                      feed("4", "u4", true, SOURCE_RNDIS),     feed("5", "u5", true, SOURCE_NETWORK)};
        // Both conditions count: "u2" has the right source but is off, and "u4" is on but has
        // another source. What remains keeps the order of the list, and a source without feeds
        // gives an empty list.
        QCOMPARE(enabledFeedUrls(feeds, SOURCE_NETWORK), QStringList({"u3", "u5"}));
        QCOMPARE(enabledFeedUrls(feeds, SOURCE_RNDIS), QStringList({"u4"}));
        QCOMPARE(enabledFeedUrls(feeds, SOURCE_USB), QStringList());
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// after it is needed because a class with Q_OBJECT is defined in this .cpp file and its
// meta-object code has to be compiled along with it.
QTEST_GUILESS_MAIN(TestFeedRules)
#include "tst_feedrules.moc"
