#pragma once

#include "httpapirules.h"
#include "imagesource.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace qhttp::server {
class QHttpServer;
class QHttpRequest;
class QHttpResponse;
} // namespace qhttp::server

// What the HTTP interface reads of the installer (the state its routes
// answer from, each read under the lock of what it reads) and what it passes
// on with a request besides the request itself: the request's consent to the
// licences, set just before the request's signal is emitted and cleared
// after it. The main window implements it.
class HttpApiHost : public httpapi::StateView
{
public:
    virtual void setAcceptAllLicenses(bool accept) = 0;
};

// The installer's HTTP interface: other tools list the feeds and the
// catalogue, read the status, add a feed and start installations. Every
// request is answered in the GUI thread from the host's state (the routes
// are in httpapirules.h); the requests that change something reach the main
// window through the signals below, delivered directly, and are answered
// only once the window's slot has returned.
class HttpApi : public QObject
{
    Q_OBJECT
public:
    // The TCP port other tools reach the installer on.
    static constexpr quint16 Port = 8080;
    // Request bodies are small JSON objects; a longer body is refused.
    static constexpr qint64 MaxBodySize = 1024 * 1024;

    explicit HttpApi(QObject *parent = nullptr);
    ~HttpApi() override;

    // Listens on the TCP port given as text, answering from host. Without
    // the port the installer runs on without the interface (a log line says
    // why).
    void start(const QString &listen, HttpApiHost *host);

signals:
    void httpApiInstallImageById(QVariantMap image, bool isAutoInstall);
    void httpApiInstallImageByUrl(QString url, ImageSource source);
    void newImageUrl(QString url);

private:
    void handle(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, HttpApiHost *host);

    qhttp::server::QHttpServer *m_server;
    httpapi::ImagesBodyCache m_imagesBody;
};
