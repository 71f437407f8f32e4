/*
 * Decides which feeds a list may hold and changes the list the caller passes in, keeping no state
 * between calls. A URL is checked in layers: isPeerUrl tests its form, feedUrlRefusal adds the
 * length, feedEntryRefusal adds the room in the list, and enterFeed acts on the verdict.
 * addCustomFeed builds on enterFeed, while zeroconfFeed only fills in a feed and leaves entering
 * it to its caller.
 */
#include "feedrules.h"

#include <QStringList>

#include <algorithm>

namespace {

// The maker's image server speaks plain HTTP; the host and the path are
// fixed, the query carries the product number.
QString defaultFeedUrl(const QString &host, const QString &path, const QString &pid8)
{
    // The parts are joined without percent-encoding, so each must already be fit for a URL.
    return QStringLiteral("http://") + host + path + QStringLiteral("?PID8=") + pid8;
}

// A TXT value read as a decimal integer; a text that is no number is 0.
int txtInt(const QMap<QString, QString> &txt, const QString &key, const QString &absent)
{
    // absent stands in for a missing key only: an "enabled" that is present but empty reads as 0,
    // while a missing one reads as 1.
    return txt.value(key, absent).toInt();
}

} // namespace

QList<FeedServer> defaultFeeds(const QString &imageServerHost, const QString &pid8)
{
    // Positions matter: disableDefaultFeed reaches the first two entries by index.
    return {
        {QStringLiteral("Kelvane Image Server"), defaultFeedUrl(imageServerHost, QStringLiteral("/image_list.json"), pid8),
         true, SOURCE_INTERNET},
        {QStringLiteral("Kelvane 3rd Party Image Server"),
         defaultFeedUrl(imageServerHost, QStringLiteral("/image_list_3rdparty.json"), pid8), true, SOURCE_INTERNET},
        {QStringLiteral("Kelvane Continuous Integration Server (testing)"),
         defaultFeedUrl(imageServerHost, QStringLiteral("/image_list_ci.json"), pid8), false, SOURCE_INTERNET},
    };
}

bool isPeerUrl(const QString &text)
{
    // StrictMode makes malformed text invalid, where the tolerant default would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString zeroconfFeedLabel(const QString &serviceName)
{
    return serviceName + QStringLiteral(" (zeroconf)");
}

bool zeroconfFeed(const ZeroconfService &service, FeedServer *feed, QString *why)
{
    // Returns false so that each failed check is a single return; *feed is written only after all
    // checks have passed.
    auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (service.ip.isEmpty() && service.host.isEmpty())
        return fail(QStringLiteral("it has neither a host name nor an address"));
    const QString pathKey = QStringLiteral("path");
    if (!service.txt.contains(pathKey))
        return fail(QStringLiteral("it has no TXT record \"path\""));

    QUrl url;
    url.setScheme(txtInt(service.txt, QStringLiteral("https"), QStringLiteral("0")) == 1 ? QStringLiteral("https")
                                                                                          : QStringLiteral("http"));
    // The host as a URL part: QUrl checks a name and puts an IPv6 address in
    // brackets, so no text of the peer can move the URL to another host.
    const QString host = service.host.isEmpty() ? service.ip : service.host;
    url.setHost(host, QUrl::StrictMode);
    // setHost returns nothing; a host it rejects shows up as an empty one.
    if (url.host().isEmpty())
        return fail(QStringLiteral("its host \"%1\" is no host name or address").arg(host));
    if (service.port != 0)
        url.setPort(service.port);

    QString path = service.txt.value(pathKey);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // Split before setPath, which would encode the "?" as part of the path: "/list.json?a=1" gives
    // the path "/list.json" and the query "a=1".
    const int query = path.indexOf(QLatin1Char('?'));
    if (query >= 0) {
        url.setQuery(path.mid(query + 1), QUrl::TolerantMode);
        path.truncate(query);
    }
    url.setPath(path, QUrl::TolerantMode);

    // The text itself is checked, since it is what the feed keeps and what enterFeed parses again.
    const QString text = url.toString(QUrl::FullyEncoded);
    if (!url.isValid() || !isPeerUrl(text))
        return fail(QStringLiteral("its parts make no valid URL: %1").arg(url.errorString()));

    feed->label = zeroconfFeedLabel(service.name);
    feed->url = text;
    feed->enabled = txtInt(service.txt, QStringLiteral("enabled"), QStringLiteral("1")) != 0;
    feed->source = SOURCE_NETWORK;
    return true;
}

QString feedUrlRefusal(const QString &url)
{
    // Tested before the parse, so an overlong text never reaches QUrl; exactly MaxFeedUrlLength
    // characters still pass.
    if (url.size() > MaxFeedUrlLength)
        return QStringLiteral("the URL has %1 characters, more than the %2 accepted")
            .arg(url.size())
            .arg(MaxFeedUrlLength);
    if (!isPeerUrl(url))
        return QStringLiteral("not an absolute http or https URL with a host");
    return QString();
}

QString feedEntryRefusal(const QList<FeedServer> &feeds, const QString &url)
{
    const QString refusal = feedUrlRefusal(url);
    if (!refusal.isEmpty())
        return refusal;
    // Compares exact text: the same address with an extra trailing slash counts as a new feed and
    // needs a free place.
    const bool listed = std::any_of(feeds.cbegin(), feeds.cend(), [&url](const FeedServer &f) { return f.url == url; });
    // A listed URL adds nothing: it may come again however full the list is.
    if (!listed && feeds.size() >= MaxFeeds)
        return QStringLiteral("the feed list holds %1 feeds already").arg(feeds.size());
    return QString();
}

FeedEntry enterFeed(QList<FeedServer> &feeds, const FeedServer &feed, QString *why)
{
    // The check comes before the lookup, so a URL that breaks the rules is Refused even if it is
    // listed.
    const QString refusal = feedEntryRefusal(feeds, feed.url);
    if (!refusal.isEmpty()) {
        if (why)
            *why = refusal;
        return FeedEntry::Refused;
    }
    if (feeds.contains(feed))
        return FeedEntry::Listed;
    feeds.append(feed);
    return FeedEntry::Appended;
}

QString feedUrlForLog(const QString &url)
{
    // Sticks and peers hand over URLs of any length; the log is kept in RAM.
    const int shown = 200;
    if (url.size() <= shown)
        return url;
    return url.left(shown) + QStringLiteral("... (%1 characters)").arg(url.size());
}

bool removeLastFeedLabelled(QList<FeedServer> &feeds, const QString &label)
{
    // Walks backwards, so of several feeds sharing a label the latest goes. Index 0 is reached
    // last, when no other feed matched.
    for (int i = feeds.size() - 1; i >= 0; --i) {
        if (feeds.at(i).label != label)
            continue;
        // Position 0 is the maker's own feed, whatever it is called.
        if (i == 0)
            return false;
        feeds.removeAt(i);
        return true;
    }
    return false;
}

bool disableDefaultFeed(QList<FeedServer> &feeds, const QString &feedName)
{
    // -1 marks an unknown name; the range test below catches it together with a list too short for
    // the position.
    int position = -1;
    if (feedName == QLatin1String("show_default_feed"))
        position = 0;
    else if (feedName == QLatin1String("show_3rdparty_feed"))
        position = 1;
    if (position < 0 || position >= feeds.size())
        return false;
    feeds[position].enabled = false;
    return true;
}

CustomFeedChange addCustomFeed(QList<FeedServer> &feeds, const QString &url, const QString &label, QString *why)
{
    const FeedServer feed{label, url, true, customFeedSource(url)};
    switch (enterFeed(feeds, feed, why)) {
    case FeedEntry::Appended:
        return CustomFeedChange::Added;
    case FeedEntry::Refused:
        return CustomFeedChange::Refused;
    case FeedEntry::Listed:
        break;
    }
    // Listed guarantees a match, so indexOf cannot give -1 here. feed serves only as the search
    // key; the listed entry keeps its label and source.
    const int existing = feeds.indexOf(feed);
    if (feeds.at(existing).enabled)
        return CustomFeedChange::None;
    feeds[existing].enabled = true;
    return CustomFeedChange::Reenabled;
}

QStringList enabledFeedUrls(const QList<FeedServer> &feeds, ImageSource source)
{
    QStringList urls;
    for (const FeedServer &feed : feeds) {
        // Skipped feeds leave no gap: with the second of three switched off, the third gets index
        // 1, so a switch can shift later indices.
        if (feed.source == source && feed.enabled)
            urls << feed.url;
    }
    return urls;
}
