#pragma once

#include "imagesource.h"

#include <QList>
#include <QMetaType>
#include <QString>

// One image list on a server, as the feed list holds it. Two feeds are the
// same feed when their URLs are equal; the other fields take no part.
struct FeedServer {
    QString label;
    QString url;
    bool enabled = false;
    ImageSource source = ImageSource(0);

    bool operator==(const FeedServer &other) const { return url == other.url; }
    bool operator!=(const FeedServer &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(FeedServer)

// The source that a custom feed's URL gets: a host on the USB RNDIS link
// ("192.168.11" anywhere in the URL) or another network server.
inline ImageSource customFeedSource(const QString &url)
{
    return url.contains(QLatin1String("192.168.11")) ? SOURCE_RNDIS : SOURCE_NETWORK;
}
