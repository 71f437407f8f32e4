#pragma once

#include "qhttptypes.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace qhttp::detail {
class Connection;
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
//
// Slots: at most MaxConnections sockets are open, at most
// MaxConnectionsPerPeer of them from one peer address. A new connection that
// finds no slot takes the one of the connection idle the longest (open, with
// no request in progress and nothing unsent), of its own address when that
// address is at its cap. A new connection from an address at its cap with no
// idle connection is closed at once; while every slot holds a busy
// connection, new ones wait in the kernel's queue until one closes or turns
// idle. A request head gets the head time-out from its first byte to its end
// (answered with 408, then closed), so a slot held by a slow head comes free
// within it.
class QHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(QHttpRequest *request, QHttpResponse *response)>;

    // What one open connection can make the server hold is bounded (its
    // unsent answers to the output cap and one answer more, its requests to
    // the one being received and one complete); this bounds the sum.
    static constexpr int MaxConnections = 100;
    // A tool uses one connection at a time; the load benchmark drives 16
    // from one host beside the request that runs the installation. Four
    // addresses then hold at most 96 slots: it takes five to take them all.
    static constexpr int MaxConnectionsPerPeer = 24;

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
    void setHeadTimeout(int msecs);
    int headTimeout() const { return m_headTimeoutMs; }

private:
    void acceptPending();
    void admit(int socket, const QHostAddress &peer);
    bool hasRoom() const;
    detail::Connection *idleLongest(const QHostAddress *peer) const;
    void resumeAccepting();

    int m_listenSocket = -1;
    quint16 m_port = 0;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_acceptRetry;
    Handler m_handler;
    QString m_error;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
    int m_headTimeoutMs = DefaultHeadTimeoutMs;
    // The connections whose socket is open, in the order they came.
    std::vector<detail::Connection *> m_open;
};

} // namespace qhttp::server
