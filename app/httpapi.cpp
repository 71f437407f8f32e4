#include "httpapi.h"

#include "httpapirules.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"

#include <QDebug>
#include <QUrl>

using qhttp::server::QHttpRequest;
using qhttp::server::QHttpResponse;
using qhttp::server::QHttpServer;

namespace {

httpapi::Method methodOf(qhttp::HttpMethod method)
{
    switch (method) {
    case qhttp::HttpMethod::Get:
        return httpapi::Method::Get;
    case qhttp::HttpMethod::Post:
        return httpapi::Method::Post;
    default:
        return httpapi::Method::Other;
    }
}

} // namespace

HttpApi::HttpApi(QObject *parent)
    : QObject(parent)
    , m_server(new QHttpServer(this))
{
}

HttpApi::~HttpApi() = default;

void HttpApi::start(const QString &listen, HttpApiHost *host)
{
    const bool listening = m_server->listen(listen, [this, host](QHttpRequest *request, QHttpResponse *response) {
        // The layer refuses a longer body with 400 and closes the connection
        // before end() would be emitted.
        request->collectData(MaxBodySize);
        connect(request, &QHttpRequest::end, request,
                [this, request, response, host] { handle(request, response, host); });
    });
    if (!listening)
        qWarning().noquote() << "HTTP interface not available on port" << listen << ":" << m_server->errorString();
}

void HttpApi::handle(QHttpRequest *request, QHttpResponse *response, HttpApiHost *host)
{
    httpapi::Request in;
    in.method = methodOf(request->method());
    in.path = request->url().path(QUrl::FullyDecoded);
    in.body = request->collectedData();
    const httpapi::Reply reply = httpapi::handle(in, *host, &m_imagesBody);

    // Delivered directly: each returns once the window has done what it was
    // asked, which for an installation can mean after the whole of it.
    if (reply.addFeed)
        emit newImageUrl(reply.feedUrl);
    if (reply.installById) {
        // The window takes the consent with the request as it enters the
        // installation; it belongs to that one alone.
        host->setAcceptAllLicenses(reply.acceptLicenses);
        emit httpApiInstallImageById(reply.image, false);
    }
    if (reply.installByUrl) {
        host->setAcceptAllLicenses(reply.acceptLicenses);
        emit httpApiInstallImageByUrl(reply.imageUrl, SOURCE_NETWORK);
    }
    if (reply.installById || reply.installByUrl)
        host->setAcceptAllLicenses(false);

    response->setStatusCode(reply.status == 200 ? qhttp::StatusCode::Ok : qhttp::StatusCode::BadRequest);
    response->end(reply.body);
}
