#include "httpapi.h"

#include "httpapirules.h"
#include "mainwindow.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"

#include <QDebug>
#include <QMutexLocker>
#include <QUrl>

using qhttp::server::QHttpRequest;
using qhttp::server::QHttpResponse;
using qhttp::server::QHttpServer;

namespace {

// The window's state as the request rules read it: each read takes the lock
// of what it reads and gives it back before the rules go on, so no lock is
// held when the window is asked to act (its slots run nested event loops in
// which further requests take the same locks).
class WindowState : public httpapi::StateView
{
public:
    explicit WindowState(MainWindow *window)
        : w(window)
    {
    }
    QList<FeedServer> feeds() const override
    {
        QMutexLocker lock(&w->feedsMutex);
        return w->feeds;
    }
    QList<QVariantMap> images() const override
    {
        if (!w->imageList)
            return {};
        QMutexLocker lock(&w->imageList->mutex);
        return w->imageList->images;
    }
    bool imageAt(int index, QVariantMap *image) const override
    {
        if (!w->imageList)
            return false;
        QMutexLocker lock(&w->imageList->mutex);
        if (index < 0 || index >= w->imageList->images.size())
            return false;
        *image = w->imageList->images.at(index);
        return true;
    }
    int status() const override { return w->status; }
    bool flashBusy() const override { return w->flashGuard.isBusy(); }

private:
    MainWindow *w;
};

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
    , server(new QHttpServer(this))
{
}

HttpApi::~HttpApi() = default;

void HttpApi::start(const QString &listen, MainWindow *mainWindow)
{
    const bool listening = server->listen(listen, [this, mainWindow](QHttpRequest *request, QHttpResponse *response) {
        // The layer refuses a longer body with 400 and closes the connection
        // before end() would be emitted.
        request->collectData(MaxBodySize);
        connect(request, &QHttpRequest::end, request,
                [this, request, response, mainWindow] { handle(request, response, mainWindow); });
    });
    if (!listening)
        qWarning().noquote() << "HTTP interface not available on port" << listen << ":" << server->errorString();
}

void HttpApi::handle(QHttpRequest *request, QHttpResponse *response, MainWindow *mainWindow)
{
    httpapi::Request in;
    in.method = methodOf(request->method());
    in.path = request->url().path(QUrl::FullyDecoded);
    in.body = request->collectedData();
    const httpapi::Reply reply = httpapi::handle(in, WindowState(mainWindow), &m_imagesBody);

    // Delivered directly: each returns once the window has done what it was
    // asked, which for an installation can mean after the whole of it.
    if (reply.addFeed)
        emit newImageUrl(reply.feedUrl);
    if (reply.installById) {
        // The window takes the consent with the request as it enters the
        // installation; it belongs to that one alone.
        mainWindow->acceptAllLicenses = reply.acceptLicenses;
        emit httpApiInstallImageById(reply.image, false);
    }
    if (reply.installByUrl) {
        mainWindow->acceptAllLicenses = reply.acceptLicenses;
        emit httpApiInstallImageByUrl(reply.imageUrl, SOURCE_NETWORK);
    }
    if (reply.installById || reply.installByUrl)
        mainWindow->acceptAllLicenses = false;

    response->setStatusCode(reply.status == 200 ? qhttp::StatusCode::Ok : qhttp::StatusCode::BadRequest);
    response->end(reply.body);
}
