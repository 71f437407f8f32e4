#pragma once

#include "connectionprotocol.h"
#include "qhttpserver.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <map>

class QSocketNotifier;

namespace qhttp::detail {

// How long a connection's client may take, each in ms (qhttptypes.h).
struct Deadlines
{
    int idleMs = DefaultIdleTimeoutMs;
    int headMs = DefaultHeadTimeoutMs;
    int bodyMs = DefaultBodyTimeoutMs;
    int sendMs = DefaultSendTimeoutMs;
    // The server's to choose, from its slow grace.
    int newcomerMs = 0;
};

// One accepted TCP connection: moves bytes between the socket and its
// ConnectionProtocol, hands complete requests to the server's handler and
// keeps each request and response alive until the handler is done with them.
//
// The socket is driven directly (non-blocking, with socket notifiers) rather
// than through QTcpSocket: a client may close its sending side after its
// request and still wait for the answer, which QTcpSocket cannot serve (it
// drops the connection at the first end of input), and every byte held is
// held here, where the caps see it. Input is read only while the protocol
// takes it; what it does not take yet stays in the kernel, where TCP holds
// the client back.
//
// What a client that does not read can make it hold: a request goes to the
// handler, and a new one is begun, only while the answers not yet sent are
// under MaxUnsentOutput, so they stay under it plus one answer; the protocol
// holds at most one complete request besides the one being received.
//
// How long it can make it hold that: its head and its body each have a
// deadline that a byte now and then does not extend (answered with 408); an
// answer of which it takes nothing for the send deadline is dropped with the
// connection. Until then the server may give its slot to a newcomer once it
// has been slow (slowSince()) for long, unless a handler holds one of its
// requests.
//
// Lifetimes, because handlers run nested event loops: the handler is called
// (and end() emitted) from a queued call, never from inside the socket
// handling or the parser, so a nested loop there goes on serving this and
// other connections. A request and its response are deleted only once the
// handler has returned and the response has been ended. This object outlives
// the socket until its last exchange is done.
class Connection : public QObject
{
    Q_OBJECT
public:
    // A connection that closes after its last answer keeps reading (and
    // dropping) what the client still sends for this long, so that the client
    // reads the answer before the close; without it unread input makes the
    // kernel reset the connection and the answer may be lost.
    static constexpr int LingerMs = 2000;
    static constexpr int ReadChunk = 16 * 1024;
    // No request is handed to the handler, and no new one is read, while
    // this much of the answers waits for the client.
    static constexpr qint64 MaxUnsentOutput = 1024 * 1024;
    // The kernel's send buffer of a connection, which it doubles for its
    // own book-keeping. Left to itself it grows to 4 MiB for a client that
    // does not read: on top of MaxUnsentOutput, a hundred such clients held
    // 400 MB of the module's memory in the kernel, and the answers that
    // filled it cost the GUI thread the time other clients waited.
    static constexpr int KernelSendBuffer = 128 * 1024;

    // Takes over the accepted socket descriptor. A newcomer is one let in
    // beyond the server's caps: it reads its first request, but it is not
    // served before admit(), and it is dropped when newcomerMs pass first.
    Connection(qintptr socket, const QHostAddress &peer, const server::QHttpServer::Handler &handler,
               const Deadlines &deadlines, bool newcomer, QObject *parent);
    ~Connection() override;

    // From QHttpResponse::end().
    void answer(quint64 id, StatusCode status, const QByteArray &body);

    const QHostAddress &peer() const { return m_peer; }
    // The socket is still open.
    bool isOpen() const { return m_state != State::Dead; }
    // Open, with no request in progress (being received, waiting or with its
    // handler) and nothing unsent: closing it loses nothing.
    bool isIdle() const { return m_idle; }
    // Orders idle connections: the smaller, the longer it has been idle.
    quint64 idleSince() const { return m_idleSince; }
    // A handler holds one of its requests and has not answered it yet.
    bool isServing() const { return handlerBusy(); }
    // Since when (on the steady clock, in ms) its request has been arriving
    // or its answer has been waiting to be read, whichever is longer; -1 for
    // neither.
    qint64 slowSince() const;
    // Since when it has been open without sending a byte: a client connects
    // to send a request, which is on its way for a moment. -1 once it has
    // sent anything.
    qint64 silentSince() const { return m_heardFrom ? -1 : m_openedAt; }
    // Let in beyond the caps and not yet admitted.
    bool isNewcomer() const { return m_newcomer; }
    // A newcomer's first request has arrived whole.
    bool hasShownRequest() const { return m_protocol.hasRequest(); }
    // Gives a newcomer its slot: its requests are served from now on.
    void admit();
    // Closes the socket now, and drops the requests that have arrived but
    // have not gone to the handler: its client is cut off, and what it asked
    // for is not done behind its back. Handlers still running keep their
    // objects.
    void drop();

    // The steady clock slowSince() counts on.
    static qint64 now();

signals:
    void socketClosed();
    void becameIdle();
    // A handler has answered the last request it held.
    void servingEnded();
    // A newcomer's first request has arrived whole.
    void requestShown();

private:
    enum class State {
        Open,      // reading requests, writing answers
        Closing,   // the last answer is out of the protocol, not yet sent
        Lingering, // sent, sending side shut down, dropping input
        Dead       // socket closed
    };

    struct Exchange
    {
        server::QHttpRequest *request = nullptr;
        server::QHttpResponse *response = nullptr;
        bool inHandler = false;
        bool ended = false;
    };

    void update();
    bool canTakeInput() const;
    bool outputRoom() const;
    void readInput();
    void discardInput();
    void writeOutput();
    bool flush();
    void updateNotifiers();
    void timeRequest();
    void noteOutput();
    void scheduleDispatch();
    void dispatchNext();
    void retireIfDone(quint64 id);
    void touch();
    bool handlerBusy() const;
    bool doneWithAll() const;
    void noteIdle();
    void startLinger();
    void closeSocket();

    int m_fd;
    QHostAddress m_peer;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    server::QHttpServer::Handler m_handler;
    ConnectionProtocol m_protocol;
    QByteArray m_input;
    QByteArray m_output;
    int m_outputSent = 0;
    bool m_inputEnded = false;
    std::map<quint64, Exchange> m_exchanges;
    QTimer m_idleTimer;
    QTimer m_lingerTimer;
    QTimer m_headTimer;
    QTimer m_bodyTimer;
    QTimer m_sendTimer;
    QTimer m_newcomerTimer;
    quint64 m_timedHead = 0;
    quint64 m_timedBody = 0;
    quint64 m_stampedHead = 0;
    qint64 m_requestSince = -1;
    qint64 m_outputSince = -1;
    const qint64 m_openedAt = now();
    quint64 m_idleSince = 0;
    State m_state = State::Open;
    bool m_idle = false;
    bool m_newcomer = false;
    bool m_dropUnserved = false;
    bool m_outputTaken = false;
    bool m_heardFrom = false;
    bool m_dispatchQueued = false;
    bool m_updating = false;
    bool m_updateAgain = false;
};

} // namespace qhttp::detail
