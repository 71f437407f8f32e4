#include "feedmerge.h"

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
        if (!setEnabled(feed.url, feed.enabled))
            result.append(feed);
    }
    return result;
}
