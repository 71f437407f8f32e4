/*
 * Lays the dialog's edits over a copy of the current list: changed switches first, then typed
 * feeds, so a typed URL has the last word on a feed's state. Nothing here locks or stores; the
 * caller does both.
 */
#include "feedmerge.h"

#include "feedrules.h"

#include <QDebug>

bool isBlankFeedUrl(const QString &url)
{
    return url.trimmed().isEmpty();
}

QList<FeedServer> mergeFeedEdits(const QList<FeedServer> &current, const QList<FeedSwitch> &switches,
                                 const QList<FeedServer> &added)
{
    QList<FeedServer> result = current;
    auto setEnabled = [&result](const QString &url, bool enabled) {
        bool found = false;
        for (FeedServer &feed : result) {
            if (feed.url == url) {
                feed.enabled = enabled;
                found = true;
            }
        }
        return found;
    };
    for (const FeedSwitch &s : switches) {
        if (s.url.isEmpty() || s.enabled == s.wasEnabled)
            continue;
        setEnabled(s.url, s.enabled);
    }
    for (const FeedServer &feed : added) {
        if (isBlankFeedUrl(feed.url))
            continue;
        // setEnabled doubles as the lookup: true means the URL is listed, even if its state was
        // right already. A URL typed twice finds its first copy here.
        if (setEnabled(feed.url, feed.enabled))
            continue;
        // Typed feeds take the way every feed takes: a file: URL would be
        // opened by the network layer in the GUI thread.
        QString why;
        if (enterFeed(result, feed, &why) == FeedEntry::Refused)
            qDebug().noquote() << "Ignoring feed URL" << feedUrlForLog(feed.url) << ":" << why;
    }
    return result;
}
