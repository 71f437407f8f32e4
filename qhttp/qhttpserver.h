#pragma once

#include "qhttptypes.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

namespace qhttp::detail {
class Listener;
}

namespace qhttp::server {

class QHttpRequest;
class QHttpResponse;

// An HTTP/1.1 server in the thread that creates it, driven by its event loop
// (nothing in it blocks). Each request is handed to the handler with its
// response once it has fully arrived; the handler connects to the request's
// end(), which is emitted right after it returns, and ends the response when
// it has the answer, maybe much later (nested event loops inside end() are
// fine: further requests, on this and other connections, are served there).
//
// A handler must end every response it is given: a request and its response
// are deleted only after that (and after the handler has returned).
class QHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(QHttpRequest *request, QHttpResponse *response)>;

    // Connections beyond this wait in the kernel's queue until one closes.
    static constexpr int MaxConnections = 100;

    // Destroying the server closes its connections and drops the requests
    // still waiting for an answer: only when no handler holds one.

    explicit QHttpServer(QObject *parent = nullptr);
    ~QHttpServer() override;

    // Listens on all addresses at the TCP port given as decimal text ("8080").
    // False when the text is no port number or the port cannot be bound
    // (errorString() says why).
    bool listen(const QString &port, Handler handler);
    bool listen(const QHostAddress &address, quint16 port, Handler handler);
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;

    // For connections accepted after the call.
    void setIdleTimeout(int msecs);
    int idleTimeout() const { return m_idleTimeoutMs; }

private:
    void accept(qintptr socket);

    detail::Listener *m_listener;
    Handler m_handler;
    QString m_error;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
    int m_connections = 0;
};

} // namespace qhttp::server
