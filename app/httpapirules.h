#pragma once

// What the HTTP interface answers, and what it asks of the main window, for
// one request: a plain function over the request and a view of the window's
// state, so that every route can be tried without a server or a window.

#include "feedserver.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace httpapi {

enum class Method { Get, Post, Other };

struct Request {
    Method method = Method::Get;
    // The request URL's path, fully percent-decoded.
    QString path;
    QByteArray body;
};

// The window's state as a request reads it. Each call takes and releases
// the lock of what it reads; none is held while the window is asked to act.
class StateView
{
public:
    virtual ~StateView() = default;
    // The feed list, read under feedsMutex.
    virtual QList<FeedServer> feeds() const = 0;
    // The catalogue, read under its mutex.
    virtual QList<QVariantMap> images() const = 0;
    // The catalogue entry at index, copied under the catalogue's mutex;
    // false when there is none.
    virtual bool imageAt(int index, QVariantMap *image) const = 0;
    virtual int status() const = 0;
    // An installation, an erase or the USB mass storage holds the flash.
    virtual bool flashBusy() const = 0;
};

struct Reply {
    int status = 200;
    QByteArray body;

    // What the window is asked to do, in this order, before the answer goes
    // out. acceptLicenses is the request's own consent, set for the
    // installation that installById or installByUrl starts.
    bool addFeed = false;
    QString feedUrl;
    bool installById = false;
    QVariantMap image;
    bool installByUrl = false;
    QString imageUrl;
    bool acceptLicenses = false;
};

// "Kelvane Flashcraft <version> HTTP API"
QByteArray banner();

// The answer to GET "/images" for this catalogue.
QByteArray imagesBody(const QList<QVariantMap> &images);

// The last answer to GET "/images", made again only when the catalogue has
// changed since: a peer that asks again and again (pipelined, unread) had
// the GUI thread build hundreds of large answers while other clients
// waited.
class ImagesBodyCache
{
public:
    QByteArray body(const QList<QVariantMap> &images);

private:
    QList<QVariantMap> m_images;
    QByteArray m_body;
};

// cache, when given, keeps the answer to GET "/images" between requests.
Reply handle(const Request &request, const StateView &state, ImagesBodyCache *cache = nullptr);

// A JSON number that is a whole number in int range.
bool wholeInt(double value, int *result);

} // namespace httpapi
