#include "qhttpserver.h"

#include "qhttpconnection.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qhttp::server {

namespace {

// Connections whose handshake is done and that wait to be accepted: where a
// new client waits while every slot is busy.
constexpr int ListenBacklog = 50;
// Accepts per round of the event loop, so that a flood of connections that
// are closed at once cannot hold the thread.
constexpr int AcceptsPerRound = 64;
// After the process ran out of descriptors (or memory) for a new socket.
constexpr int AcceptRetryMs = 1000;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The address a peer is counted under: an IPv4 client of a dual-stack socket
// arrives as an IPv4-mapped IPv6 address.
QHostAddress peerAddress(const sockaddr_storage &address)
{
    QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : peer;
}

} // namespace

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent)
{
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(AcceptRetryMs);
    connect(&m_acceptRetry, &QTimer::timeout, this, &QHttpServer::resumeAccepting);
    m_placeTimer.setSingleShot(true);
    connect(&m_placeTimer, &QTimer::timeout, this, &QHttpServer::reconsider);
}

QHttpServer::~QHttpServer()
{
    if (m_listenSocket >= 0) {
        delete m_acceptNotifier;
        ::close(m_listenSocket);
    }
    const auto connections = findChildren<detail::Connection *>(QString(), Qt::FindDirectChildrenOnly);
    for (detail::Connection *connection : connections) {
        connection->disconnect(this);
        delete connection;
    }
}

bool QHttpServer::listen(const QString &port, Handler handler)
{
    bool digits = !port.isEmpty() && port.size() <= 5;
    for (const QChar c : port)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const uint number = digits ? port.toUInt() : 0;
    if (!digits || number > 65535) {
        m_error = QStringLiteral("Not a TCP port: \"%1\"").arg(port);
        return false;
    }
    return listen(QHostAddress::Any, quint16(number), std::move(handler));
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, Handler handler)
{
    m_error.clear();
    if (m_listenSocket >= 0) {
        m_error = QStringLiteral("Already listening on port %1").arg(m_port);
        return false;
    }

    // The socket is made here rather than by QTcpServer, which accepts every
    // waiting connection in one go: this server accepts only while it has a
    // slot, and leaves the rest in the kernel's queue.
    sockaddr_storage storage{};
    socklen_t length = 0;
    // QHostAddress::Any: IPv6 and IPv4 on one socket, or IPv4 alone where
    // the kernel has no IPv6.
    const bool dualStack = address.protocol() == QAbstractSocket::AnyIPProtocol;
    auto setIPv4 = [&](quint32 ipv4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(ipv4);
        length = sizeof *in;
    };
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        setIPv4(address.toIPv4Address());
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol || dualStack) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (!dualStack) {
            const Q_IPV6ADDR ipv6 = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, ipv6.c, sizeof in6->sin6_addr);
            const QString scope = address.scopeId();
            if (!scope.isEmpty()) {
                bool numeric = false;
                const uint index = scope.toUInt(&numeric);
                in6->sin6_scope_id = numeric ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
            }
        }
        length = sizeof *in6;
    } else {
        m_error = QStringLiteral("Not an address to listen on: \"%1\"").arg(address.toString());
        return false;
    }

    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && dualStack && errno == EAFNOSUPPORT) {
        storage = sockaddr_storage{};
        setIPv4(INADDR_ANY);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        m_error = QStringLiteral("Cannot make a socket: %1").arg(systemError(errno));
        return false;
    }
    // A restarted installer takes its port back while connections of the
    // last run are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (storage.ss_family == AF_INET6) {
        const int v6Only = dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 || ::listen(fd, ListenBacklog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0) {
        m_error = QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(systemError(errno));
        ::close(fd);
        return false;
    }
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port
                                               : reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    m_listenSocket = fd;
    m_handler = std::move(handler);
    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &QHttpServer::acceptPending);
    return true;
}

bool QHttpServer::isListening() const
{
    return m_listenSocket >= 0;
}

quint16 QHttpServer::serverPort() const
{
    return m_listenSocket >= 0 ? m_port : 0;
}

QString QHttpServer::errorString() const
{
    return m_error;
}

void QHttpServer::setIdleTimeout(int msecs)
{
    m_idleTimeoutMs = msecs;
}

void QHttpServer::setHeadTimeout(int msecs)
{
    m_headTimeoutMs = msecs;
}

void QHttpServer::setBodyTimeout(int msecs)
{
    m_bodyTimeoutMs = msecs;
}

void QHttpServer::setSendTimeout(int msecs)
{
    m_sendTimeoutMs = msecs;
}

void QHttpServer::setSlowGrace(int msecs)
{
    m_slowGraceMs = msecs;
    reconsider();
}

bool QHttpServer::hasRoom() const
{
    if (int(m_open.size()) < MaxConnections)
        return true;
    if (idleLongest(nullptr, detail::Connection::now() - m_slowGraceMs))
        return true;
    if (!mayGiveWay(nullptr))
        return false;
    return int(m_newcomers.size()) < MaxNewcomers || silentNewcomer();
}

detail::Connection *QHttpServer::silentNewcomer() const
{
    // The oldest that has not shown a request in all this time: an honest
    // client's request is there before the next one comes.
    const auto found = std::find_if(m_newcomers.begin(), m_newcomers.end(),
                                    [](const detail::Connection *c) { return !c->hasShownRequest(); });
    return found == m_newcomers.end() ? nullptr : *found;
}

bool QHttpServer::roomForNewcomer()
{
    if (int(m_newcomers.size()) < MaxNewcomers)
        return true;
    detail::Connection *givesWay = silentNewcomer();
    if (givesWay)
        givesWay->drop();
    return givesWay;
}

int QHttpServer::openFrom(const QHostAddress &peer) const
{
    return int(std::count_if(m_open.begin(), m_open.end(),
                             [&peer](const detail::Connection *c) { return c->peer() == peer; }));
}

detail::Connection *QHttpServer::idleLongest(const QHostAddress *peer, qint64 before) const
{
    // One that has sent nothing since it connected, not long ago, is about
    // to: it is not idle yet.
    detail::Connection *found = nullptr;
    for (detail::Connection *c : m_open) {
        if (c->isIdle() && c->silentSince() <= before && (!peer || c->peer() == *peer)
            && (!found || c->idleSince() < found->idleSince()))
            found = c;
    }
    return found;
}

detail::Connection *QHttpServer::slowLongest(const QHostAddress *peer, qint64 before) const
{
    detail::Connection *found = nullptr;
    qint64 foundSince = 0;
    for (detail::Connection *c : m_open) {
        if (c->isServing() || (peer && c->peer() != *peer))
            continue;
        const qint64 since = c->slowSince();
        if (since >= 0 && since <= before && (!found || since < foundSince)) {
            found = c;
            foundSince = since;
        }
    }
    return found;
}

qint64 QHttpServer::nextGivingWay(const QHostAddress *peer) const
{
    // The earliest a connection that has been slow, or silent since it
    // connected, passes the grace; -1 for none.
    qint64 next = -1;
    for (const detail::Connection *c : m_open) {
        if (c->isServing() || (peer && c->peer() != *peer))
            continue;
        const qint64 since = c->slowSince() >= 0 ? c->slowSince() : c->isIdle() ? c->silentSince() : -1;
        if (since >= 0)
            next = next < 0 ? since + m_slowGraceMs : qMin(next, since + m_slowGraceMs);
    }
    return next;
}

bool QHttpServer::mayGiveWay(const QHostAddress *peer) const
{
    return std::any_of(m_open.begin(), m_open.end(), [peer](const detail::Connection *c) {
        return !c->isServing() && (!peer || c->peer() == *peer);
    });
}

void QHttpServer::acceptPending()
{
    for (int round = 0; round < AcceptsPerRound; ++round) {
        // Without a slot to give, the next connection is left waiting in
        // the kernel's queue; a slot that comes free brings it.
        if (!hasRoom()) {
            m_acceptNotifier->setEnabled(false);
            return;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(m_listenSocket, reinterpret_cast<sockaddr *>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, peerAddress(address));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the connection stays in the queue,
        // and asking again at once would only spin.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            m_acceptNotifier->setEnabled(false);
            m_acceptRetry.start();
            return;
        }
        // Anything else concerns that one connection (gone before it was
        // accepted, a network error on it): on to the next.
    }
}

void QHttpServer::admit(int fd, const QHostAddress &peer)
{
    if (!m_handler) {
        ::close(fd);
        return;
    }
    const bool peerFull = openFrom(peer) >= MaxConnectionsPerPeer;
    if (!peerFull && int(m_open.size()) < MaxConnections) {
        open(fd, peer, false);
        return;
    }
    // Where a slot can come from: the address's own connections when it
    // holds its share, else any.
    const QHostAddress *scope = peerFull ? &peer : nullptr;
    if (detail::Connection *idle = idleLongest(scope, detail::Connection::now() - m_slowGraceMs)) {
        idle->drop();
        open(fd, peer, false);
        return;
    }
    // Every one that could give way has its request with the handler, or
    // there is no room beyond the caps: it could only wait.
    if (!mayGiveWay(scope) || !roomForNewcomer()) {
        ::close(fd);
        return;
    }
    open(fd, peer, true);
}

void QHttpServer::open(int fd, const QHostAddress &peer, bool newcomer)
{
    detail::Deadlines deadlines;
    deadlines.idleMs = m_idleTimeoutMs;
    deadlines.headMs = m_headTimeoutMs;
    deadlines.bodyMs = m_bodyTimeoutMs;
    deadlines.sendMs = m_sendTimeoutMs;
    deadlines.newcomerMs = 2 * m_slowGraceMs;
    auto *connection = new detail::Connection(fd, peer, m_handler, deadlines, newcomer, this);
    (newcomer ? m_newcomers : m_open).push_back(connection);
    connect(connection, &detail::Connection::socketClosed, this, [this, connection] {
        m_open.erase(std::remove(m_open.begin(), m_open.end(), connection), m_open.end());
        m_newcomers.erase(std::remove(m_newcomers.begin(), m_newcomers.end(), connection), m_newcomers.end());
        reconsider();
    });
    // Queued: each comes from inside the connection's own handling, and a
    // slot given away closes another connection.
    for (auto signal : {&detail::Connection::becameIdle, &detail::Connection::servingEnded,
                        &detail::Connection::requestShown}) {
        connect(connection, signal, this, &QHttpServer::reconsider);
    }
}

void QHttpServer::reconsider()
{
    if (m_reconsiderQueued)
        return;
    m_reconsiderQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_reconsiderQueued = false;
            placeNewcomers();
            resumeAccepting();
        },
        Qt::QueuedConnection);
}

void QHttpServer::placeNewcomers()
{
    m_placeTimer.stop();
    const qint64 now = detail::Connection::now();
    qint64 nextLook = -1;
    const std::vector<detail::Connection *> newcomers = m_newcomers;
    for (detail::Connection *c : newcomers) {
        const bool peerFull = openFrom(c->peer()) >= MaxConnectionsPerPeer;
        const QHostAddress *scope = peerFull ? &c->peer() : nullptr;
        detail::Connection *gives = nullptr;
        if (peerFull || int(m_open.size()) >= MaxConnections) {
            // Only for a request shown whole: a peer that is cut off and
            // comes back at once takes nothing from anyone by coming back.
            if (!c->hasShownRequest())
                continue;
            gives = idleLongest(scope, now - m_slowGraceMs);
            if (!gives)
                gives = slowLongest(scope, now - m_slowGraceMs);
            if (!gives) {
                const qint64 at = nextGivingWay(scope);
                if (at >= 0)
                    nextLook = nextLook < 0 ? at : qMin(nextLook, at);
                continue;
            }
            gives->drop();
        }
        m_newcomers.erase(std::remove(m_newcomers.begin(), m_newcomers.end(), c), m_newcomers.end());
        m_open.push_back(c);
        c->admit();
    }
    if (nextLook >= 0)
        m_placeTimer.start(int(qBound<qint64>(0, nextLook - now + 1, m_slowGraceMs + 1)));
}

void QHttpServer::resumeAccepting()
{
    if (m_listenSocket >= 0 && !m_acceptNotifier->isEnabled() && !m_acceptRetry.isActive() && hasRoom())
        m_acceptNotifier->setEnabled(true);
}

} // namespace qhttp::server
