#include "httpapirules.h"

#include "feedrules.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "json.h"
#include "util.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariantList>

#include <climits>
#include <cmath>

namespace httpapi {

namespace {

const QString kFeeds = QStringLiteral("/feeds");
const QString kImages = QStringLiteral("/images");
const QString kStatus = QStringLiteral("/status");

Reply badRequest()
{
    Reply reply;
    reply.status = 400;
    return reply;
}

Reply ok(const QByteArray &body = QByteArray())
{
    Reply reply;
    reply.body = body;
    return reply;
}

QByteArray feedsBody(const QList<FeedServer> &feeds)
{
    QVariantList list;
    for (const FeedServer &feed : feeds) {
        QVariantMap entry;
        entry.insert(QStringLiteral("label"), feed.label);
        entry.insert(QStringLiteral("url"), feed.url);
        // A text, not a JSON boolean: what peers have always parsed.
        entry.insert(QStringLiteral("enabled"), feed.enabled ? QStringLiteral("1") : QStringLiteral("0"));
        list << entry;
    }
    return serializeJson(list);
}

} // namespace

QByteArray imagesBody(const QList<QVariantMap> &images)
{
    static const QStringList keys{ImageKey::Name, ImageKey::Version, ImageKey::ReleaseDate, ImageKey::Uri};
    QVariantList list;
    for (const QVariantMap &image : images) {
        QVariantMap entry;
        for (const QString &key : keys)
            entry.insert(key, image.value(key).toString());
        list << entry;
    }
    return serializeJson(list);
}

QByteArray ImagesBodyCache::body(const QList<QVariantMap> &images)
{
    // Any change to the catalogue detaches its list from the copy kept here.
    if (!m_images.isSharedWith(images) || m_body.isNull()) {
        m_images = images;
        m_body = imagesBody(images);
    }
    return m_body;
}

namespace {

QByteArray serializeStatus(int status)
{
    QVariantMap object;
    object.insert(QStringLiteral("status"), installerStatusText(status));
    return serializeJson(object);
}

// A line polls the status many times a second; each status has one text.
QByteArray statusBody(int status)
{
    static const QList<QByteArray> bodies = [] {
        QList<QByteArray> b;
        for (int s = 0; s <= STATUS_FAILED; ++s)
            b << serializeStatus(s);
        return b;
    }();
    return status >= STATUS_IDLE && status <= STATUS_FAILED ? bodies.at(status) : bodies.at(0);
}

// The body as a JSON object; false when it is no JSON document. An array
// counts as an empty object.
bool parseBody(const QByteArray &body, QJsonObject *object)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isNull())
        return false;
    *object = doc.object();
    return true;
}

Reply postFeeds(const QByteArray &body, const StateView &state)
{
    QJsonObject object;
    if (!parseBody(body, &object))
        return badRequest();
    Reply reply = ok();
    const QString feedUrlKey = QStringLiteral("feed_url");
    if (object.contains(feedUrlKey)) {
        // The installer fetches what this names, again and again: it must
        // be a URL of a server, and the feed list has its bounds. The window
        // applies the same rule when it adds the feed.
        const QJsonValue value = object.value(feedUrlKey);
        if (!value.isString() || !feedEntryRefusal(state.feeds(), value.toString()).isEmpty())
            return badRequest();
        reply.addFeed = true;
        reply.feedUrl = value.toString();
    }
    return reply;
}

bool installable(const QVariantMap &image)
{
    return image.value(ImageKey::SupportedImage).toBool() && image.value(ImageKey::SupportedConfigFormat).toBool();
}

Reply postImages(const QByteArray &body, const StateView &state)
{
    QJsonObject object;
    if (!parseBody(body, &object))
        return badRequest();
    // Only an idle or scanning installer that nothing else holds installs;
    // the answer says so rather than pretending to start.
    if (state.status() > STATUS_SCANNING || state.flashBusy())
        return badRequest();

    Reply reply = ok();
    const QString idKey = QStringLiteral("image_id");
    const QString urlKey = QStringLiteral("image_url");
    // One request starts one installation: with both keys the second would
    // start behind the first, while it runs or once it has ended.
    if (object.contains(idKey) && object.contains(urlKey))
        return badRequest();
    if (object.contains(idKey)) {
        const QJsonValue value = object.value(idKey);
        int index = -1;
        // A fraction or a number out of range would otherwise turn into
        // entry 0, which would then be written to the flash.
        if (!value.isDouble() || !wholeInt(value.toDouble(), &index) || index < 0)
            return badRequest();
        QVariantMap image;
        if (!state.imageAt(index, &image) || !installable(image))
            return badRequest();
        reply.installById = true;
        reply.image = image;
    }
    if (object.contains(urlKey)) {
        const QJsonValue value = object.value(urlKey);
        if (!value.isString() || !isPeerUrl(value.toString()))
            return badRequest();
        reply.installByUrl = true;
        reply.imageUrl = value.toString();
    }
    reply.acceptLicenses = object.value(QStringLiteral("accept_all_licenses")).toBool(false);
    return reply;
}

} // namespace

QByteArray banner()
{
    return QStringLiteral("Kelvane Flashcraft %1 HTTP API").arg(installerVersion()).toUtf8();
}

bool wholeInt(double value, int *result)
{
    if (!std::isfinite(value) || std::floor(value) != value || value < double(INT_MIN) || value > double(INT_MAX))
        return false;
    *result = int(value);
    return true;
}

Reply handle(const Request &request, const StateView &state, ImagesBodyCache *cache)
{
    switch (request.method) {
    case Method::Get:
        if (request.path == kFeeds)
            return ok(feedsBody(state.feeds()));
        if (request.path == kImages)
            return ok(cache ? cache->body(state.images()) : imagesBody(state.images()));
        if (request.path == kStatus)
            return ok(statusBody(state.status()));
        return ok(banner());
    case Method::Post:
        if (request.path == kFeeds)
            return postFeeds(request.body, state);
        if (request.path == kImages)
            return postImages(request.body, state);
        return badRequest();
    case Method::Other:
        break;
    }
    return badRequest();
}

} // namespace httpapi
