#pragma once

// Rules of the feed list that need no window: the maker's default feeds,
// the feed a zeroconf peer announces, the changes that zeroconf, removable
// media and the HTTP interface make to the list, and what a peer's URL must
// look like. The main window applies them under feedsMutex.

#include "feedserver.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

// The maker's three feeds, in their fixed order: the image server's lists
// with the module's 8-digit product number as the query "PID8".
QList<FeedServer> defaultFeeds(const QString &imageServerHost, const QString &pid8);

// An absolute http or https URL with a host, in strict form. What peers
// (the HTTP interface, zeroconf) hand over for the installer to fetch must
// be one.
bool isPeerUrl(const QString &text);

// Bounds of the feed list, whatever adds to it. Each feed is kept, listed
// and loaded again at every reload of its source for as long as the
// installer runs, and peers (the HTTP interface, zeroconf services, sticks)
// can add feeds as often as they like.
// The whole list, the maker's three feeds included: a production line or a
// lab uses a handful of servers, and every reload of a source loads each of
// its feeds at once.
constexpr int MaxFeeds = 32;
// Characters of one feed URL: what servers and clients commonly accept.
constexpr int MaxFeedUrlLength = 2048;

// Why url can be no feed: not an absolute http or https URL with a host
// (isPeerUrl), or longer than MaxFeedUrlLength. Empty when it can be one.
QString feedUrlRefusal(const QString &url);

// Why a feed of url cannot enter feeds: its URL is refused, or the list
// holds MaxFeeds feeds and none of them has url. Empty when it can enter,
// or when a feed of url is listed already.
QString feedEntryRefusal(const QList<FeedServer> &feeds, const QString &url);

// The zeroconf service type under which peers announce their feeds.
inline const QString ZeroconfServiceType = QStringLiteral("_zarn._tcp");

// A zeroconf service as the browser resolved it.
struct ZeroconfService {
    QString name;
    QString ip;
    QString host;
    quint16 port = 0;
    QMap<QString, QString> txt;
};

// The feed a service of ZeroconfServiceType announces: "https://" when its
// TXT "https" reads as the integer 1, else "http://"; the host name (its
// address when it announced none); the port when not 0; the TXT "path" as
// the URL's path (a leading "/" added when missing; a "?" starts the
// query). Labelled "<name> (zeroconf)", switched on unless TXT "enabled"
// reads as 0 (a text that is no number counts as 0), of SOURCE_NETWORK.
//
// False, with why set, when the service gives no feed: neither host name
// nor address, no TXT "path", or parts that make no well-formed URL (a host
// name with characters no host name has).
bool zeroconfFeed(const ZeroconfService &service, FeedServer *feed, QString *why);

// "<name> (zeroconf)"
QString zeroconfFeedLabel(const QString &serviceName);

// The one way into the feed list, for every source of feeds (the maker's
// defaults, zeroconf, removable media, the HTTP interface, the feeds
// dialog): Listed when a feed of the same URL is listed already (nothing is
// appended; what then changes is the caller's rule), Appended when
// feedEntryRefusal lets it in, else Refused with why set.
enum class FeedEntry { Appended, Listed, Refused };
FeedEntry enterFeed(QList<FeedServer> &feeds, const FeedServer &feed, QString *why = nullptr);

// A URL as a log line shows it: long ones cut short, with their length.
QString feedUrlForLog(const QString &url);

// Removes the last feed labelled label, except the feed at position 0;
// true when one went.
bool removeLastFeedLabelled(QList<FeedServer> &feeds, const QString &label);

// "show_default_feed" switches off the feed at position 0,
// "show_3rdparty_feed" the one at position 1; true when one of those texts
// named a listed feed.
bool disableDefaultFeed(QList<FeedServer> &feeds, const QString &feedName);

// A custom feed from removable media or the HTTP interface, labelled label,
// switched on, of customFeedSource(url): appended when its URL is not
// listed, the listed feed switched on when it is off, nothing when it is on.
// Refused (why set) when enterFeed refuses it.
enum class CustomFeedChange { None, Added, Reenabled, Refused };
CustomFeedChange addCustomFeed(QList<FeedServer> &feeds, const QString &url, const QString &label,
                               QString *why = nullptr);

// The URLs of the switched-on feeds of source, in list order; their
// positions here are their feed indices.
QStringList enabledFeedUrls(const QList<FeedServer> &feeds, ImageSource source);
