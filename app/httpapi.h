#pragma once

#include "httpapirules.h"
#include "imagesource.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class MainWindow;

namespace qhttp::server {
class QHttpServer;
class QHttpRequest;
class QHttpResponse;
} // namespace qhttp::server

// The installer's HTTP interface: other tools list the feeds and the
// catalogue, read the status, add a feed and start installations. Every
// request is answered in the GUI thread from the main window's state (the
// routes are in httpapirules.h); the requests that change something reach
// the window through the signals below, delivered directly, and are answered
// only once the window's slot has returned.
class HttpApi : public QObject
{
    Q_OBJECT
public:
    // Request bodies are small JSON objects; a longer body is refused.
    static constexpr qint64 MaxBodySize = 1024 * 1024;

    explicit HttpApi(QObject *parent = nullptr);
    ~HttpApi() override;

    // Listens on the TCP port given as text ("8080"), answering from
    // mainWindow. Without the port the installer runs on without the
    // interface (a log line says why).
    void start(const QString &listen, MainWindow *mainWindow);

signals:
    void httpApiInstallImageById(QVariantMap image, bool isAutoInstall);
    void httpApiInstallImageByUrl(QString url, ImageSource source);
    void newImageUrl(QString url);

private:
    void handle(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                MainWindow *mainWindow);

    qhttp::server::QHttpServer *server;
    httpapi::ImagesBodyCache m_imagesBody;
};
