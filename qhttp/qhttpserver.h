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
// Time: a request head gets the head time-out from its first byte to its end,
// its body the body time-out from then (each answered with 408, then
// closed); an answer the client takes nothing of for the send time-out is
// dropped with its connection; a connection without traffic and without a
// request in its handler's hands is closed after the idle time-out.
//
// Slots: at most MaxConnections connections hold a slot, at most
// MaxConnectionsPerPeer of them from one peer address. A new connection that
// finds no slot (the server's or its address's; in the address's own
// connections when that is at its cap) takes at once the slot of the
// connection idle the longest: open, with no request in progress and nothing
// unsent (and, if it has sent nothing since it connected, for more than the
// slow grace: its request is on its way). Without one, it is let in as one
// of at most MaxNewcomers beyond the caps, and must show a whole request
// within twice the slow grace; it then
// takes the slot of the connection whose request has been arriving, or whose
// answer has been waiting to be read, the longest, once that is more than the
// slow grace, and is served. A connection whose request a handler is working
// on never gives way: while every connection that could give way has its
// request with the handler, a new one from an address at its cap is closed at
// once, and the others wait in the kernel's queue. Newcomers that have not
// shown a request yet give way to later ones, the oldest first.
//
// So a slow client holds a slot only while nobody who is quick needs it, and
// a peer that reconnects as fast as it is cut off never takes a slot from
// anyone unless it sends whole requests, at once.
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
    // Connections beyond the caps, each until it has shown its first request
    // and taken a slot; each holds at most that request.
    static constexpr int MaxNewcomers = 16;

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
    void setBodyTimeout(int msecs);
    int bodyTimeout() const { return m_bodyTimeoutMs; }
    void setSendTimeout(int msecs);
    int sendTimeout() const { return m_sendTimeoutMs; }
    // Applies at once.
    void setSlowGrace(int msecs);
    int slowGrace() const { return m_slowGraceMs; }

private:
    void acceptPending();
    void admit(int socket, const QHostAddress &peer);
    void open(int socket, const QHostAddress &peer, bool newcomer);
    bool hasRoom() const;
    detail::Connection *silentNewcomer() const;
    bool roomForNewcomer();
    int openFrom(const QHostAddress &peer) const;
    detail::Connection *idleLongest(const QHostAddress *peer, qint64 before) const;
    detail::Connection *slowLongest(const QHostAddress *peer, qint64 before) const;
    qint64 nextGivingWay(const QHostAddress *peer) const;
    bool mayGiveWay(const QHostAddress *peer) const;
    void placeNewcomers();
    void reconsider();
    void resumeAccepting();

    int m_listenSocket = -1;
    quint16 m_port = 0;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_acceptRetry;
    Handler m_handler;
    QString m_error;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
    int m_headTimeoutMs = DefaultHeadTimeoutMs;
    int m_bodyTimeoutMs = DefaultBodyTimeoutMs;
    int m_sendTimeoutMs = DefaultSendTimeoutMs;
    int m_slowGraceMs = DefaultSlowGraceMs;
    // The connections that hold a slot, in the order they came; each leaves
    // it as its socket closes.
    std::vector<detail::Connection *> m_open;
    // The newcomers beyond the caps, oldest first.
    std::vector<detail::Connection *> m_newcomers;
    // When a slow connection will pass the grace that a newcomer waits for.
    QTimer m_placeTimer;
    bool m_reconsiderQueued = false;
};

} // namespace qhttp::server
