#include "qhttpconnection.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qhttp::detail {

namespace {

quint64 nextIdleStamp()
{
    static std::atomic<quint64> stamp{0};
    return ++stamp;
}

} // namespace

qint64 Connection::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Connection::Connection(qintptr socket, const QHostAddress &peer, const server::QHttpServer::Handler &handler,
                       const Deadlines &deadlines, bool newcomer, QObject *parent)
    : QObject(parent), m_fd(int(socket)), m_peer(peer), m_handler(handler), m_newcomer(newcomer)
{
    // Answers are written whole; waiting to coalesce them only adds latency.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int sendBuffer = KernelSendBuffer;
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] {
        if (m_state == State::Lingering)
            discardInput();
        else
            update();
    });
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { update(); });

    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(deadlines.idleMs);
    m_lingerTimer.setSingleShot(true);
    m_lingerTimer.setInterval(LingerMs);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (!handlerBusy())
            closeSocket();
    });
    connect(&m_lingerTimer, &QTimer::timeout, this, &Connection::closeSocket);
    // From the head's first byte; what the client sends later does not
    // extend it, or a byte now and then would hold the connection for good.
    m_headTimer.setSingleShot(true);
    m_headTimer.setInterval(deadlines.headMs);
    connect(&m_headTimer, &QTimer::timeout, this, [this] {
        m_protocol.expireHead();
        update();
    });
    // From the end of the head (or from the "100 Continue" that asks for
    // the body), for the same reason.
    m_bodyTimer.setSingleShot(true);
    m_bodyTimer.setInterval(deadlines.bodyMs);
    connect(&m_bodyTimer, &QTimer::timeout, this, [this] {
        m_protocol.expireBody();
        update();
    });
    // From the last byte the client took: a client that takes nothing of
    // its answers holds them, and its slot, no longer.
    m_sendTimer.setSingleShot(true);
    m_sendTimer.setInterval(deadlines.sendMs);
    connect(&m_sendTimer, &QTimer::timeout, this, &Connection::drop);
    m_newcomerTimer.setSingleShot(true);
    m_newcomerTimer.setInterval(deadlines.newcomerMs);
    connect(&m_newcomerTimer, &QTimer::timeout, this, &Connection::drop);
    if (m_newcomer)
        m_newcomerTimer.start();
    touch();
    noteIdle();
}

Connection::~Connection()
{
    // Only reached before the last exchange is done when the server itself
    // goes; objects a handler is still running with are left to it.
    for (auto &entry : m_exchanges) {
        if (!entry.second.inHandler) {
            delete entry.second.request;
            delete entry.second.response;
        }
    }
    if (m_fd >= 0) {
        delete m_readNotifier;
        delete m_writeNotifier;
        ::close(m_fd);
    }
}

void Connection::update()
{
    // Nothing here runs a handler; re-entry would only come from a socket
    // error found while writing, and is folded into one more round.
    if (m_updating) {
        m_updateAgain = true;
        return;
    }
    m_updating = true;
    do {
        m_updateAgain = false;
        const bool blocked = !canTakeInput();
        readInput();
        writeOutput();
        // Answers that went out may have made room for input that is
        // already here, for which no notifier will fire.
        if (blocked && canTakeInput() && !m_input.isEmpty())
            m_updateAgain = true;
    } while (m_updateAgain);
    m_updating = false;

    timeRequest();
    noteOutput();
    scheduleDispatch();
    // A client that has stopped sending gets what it asked for, then the
    // close: once no handler works for it and its answers are out.
    if (m_inputEnded && (m_state == State::Open || m_state == State::Closing) && !handlerBusy()
        && !m_protocol.hasRequest() && m_outputSent == m_output.size()
        && (m_input.isEmpty() || !m_protocol.acceptsInput())) {
        closeSocket();
    }
    updateNotifiers();
    noteIdle();
    if (m_newcomer && m_state != State::Dead && m_protocol.hasRequest())
        emit requestShown();
}

void Connection::readInput()
{
    while (m_state == State::Open) {
        if (m_protocol.isStopped()) {
            discardInput();
            return;
        }
        if (!canTakeInput())
            return;
        if (m_input.isEmpty()) {
            if (m_inputEnded)
                return;
            m_input.resize(ReadChunk);
            const ssize_t n = ::recv(m_fd, m_input.data(), size_t(m_input.size()), 0);
            const int error = errno;
            m_input.resize(n > 0 ? int(n) : 0);
            if (n > 0) {
                m_heardFrom = true;
                touch();
            } else if (n == 0) {
                m_inputEnded = true;
                return;
            } else if (error == EINTR) {
                continue;
            } else {
                if (error != EAGAIN && error != EWOULDBLOCK)
                    closeSocket();
                return;
            }
        }
        const size_t taken = m_protocol.receive(m_input.constData(), size_t(m_input.size()));
        m_input.remove(0, int(taken));
        if (taken == 0 && m_protocol.acceptsInput())
            return;
    }
}

bool Connection::canTakeInput() const
{
    // A request already begun is read to its end whatever waits to go out:
    // its head's deadline measures the client alone.
    return m_state == State::Open && m_protocol.acceptsInput() && (m_protocol.inMessage() || outputRoom());
}

bool Connection::outputRoom() const
{
    // Answers held behind an earlier request's count as much as those
    // waiting for the socket.
    return m_protocol.heldAnswerBytes() + (m_output.size() - m_outputSent) < MaxUnsentOutput;
}

void Connection::discardInput()
{
    m_input.clear();
    if (m_state == State::Dead || m_inputEnded)
        return;
    char scratch[ReadChunk];
    // Bounded per call, so that a client sending without end cannot hold the
    // thread; the notifier brings the rest.
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            m_inputEnded = true;
        if (n == 0 && m_state == State::Lingering)
            closeSocket();
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            closeSocket();
        return;
    }
}

void Connection::writeOutput()
{
    const QByteArray out = m_protocol.takeOutput();
    if (m_state == State::Dead)
        return;
    if (!out.isEmpty()) {
        // What was sent is dropped before more is added, so that a client
        // that reads slowly holds no more than what it has not read.
        m_output.remove(0, m_outputSent);
        m_outputSent = 0;
        m_output += out;
    }
    if (!flush())
        return;
    if (m_protocol.isFinished() && m_state == State::Open)
        m_state = State::Closing;
    if (m_state == State::Closing && m_outputSent == m_output.size())
        startLinger();
}

bool Connection::flush()
{
    while (m_outputSent < m_output.size()) {
        const ssize_t n = ::send(m_fd, m_output.constData() + m_outputSent, size_t(m_output.size() - m_outputSent),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            m_outputSent += int(n);
            touch();
            m_outputTaken = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            // The client is gone (reset, or it closed and then refused data).
            closeSocket();
            return false;
        }
    }
    m_output.clear();
    m_outputSent = 0;
    return true;
}

void Connection::updateNotifiers()
{
    if (m_state == State::Dead)
        return;
    bool wantRead = false;
    if (m_state == State::Lingering)
        wantRead = !m_inputEnded;
    else if (m_state == State::Open && !m_inputEnded)
        wantRead = m_protocol.isStopped() || (canTakeInput() && m_input.isEmpty());
    m_readNotifier->setEnabled(wantRead);
    m_writeNotifier->setEnabled(m_outputSent < m_output.size());
}

void Connection::startLinger()
{
    // Everything is with the kernel now: send FIN, then drop what the client
    // still sends until it closes or the linger time is up.
    if (m_inputEnded || ::shutdown(m_fd, SHUT_WR) != 0) {
        closeSocket();
        return;
    }
    m_state = State::Lingering;
    m_idleTimer.stop();
    m_lingerTimer.start();
    // Until the client closes, the last answer counts as not yet read.
    m_outputSince = now();
    discardInput();
}

void Connection::timeRequest()
{
    // Each deadline runs from the start of its part of one request (a part
    // numbered 0 is none) to its end, whatever comes in between.
    const auto time = [](QTimer &timer, quint64 &timed, quint64 part) {
        if (part == 0)
            timer.stop();
        else if (part != timed)
            timer.start();
        timed = part;
    };
    const bool open = m_state == State::Open;
    const quint64 head = open ? m_protocol.headInProgress() : 0;
    time(m_headTimer, m_timedHead, head);
    time(m_bodyTimer, m_timedBody, open ? m_protocol.bodyInProgress() : 0);

    // A request arrives from its head's first byte to the end of its body.
    if (!open || !m_protocol.inMessage())
        m_requestSince = -1;
    else if (m_requestSince < 0 || (head != 0 && head != m_stampedHead))
        m_requestSince = now();
    if (head != 0)
        m_stampedHead = head;
}

void Connection::noteOutput()
{
    if (m_state == State::Dead || m_state == State::Lingering)
        return;
    if (m_outputSent == m_output.size()) {
        m_outputTaken = false;
        m_outputSince = -1;
        m_sendTimer.stop();
        return;
    }
    if (m_outputSince < 0)
        m_outputSince = now();
    // Whatever the client took, however little, starts the clock again.
    if (m_outputTaken || !m_sendTimer.isActive())
        m_sendTimer.start();
    m_outputTaken = false;
}

qint64 Connection::slowSince() const
{
    // Both are -1 once the socket is closed.
    if (m_requestSince < 0 || m_outputSince < 0)
        return qMax(m_requestSince, m_outputSince);
    return qMin(m_requestSince, m_outputSince);
}

void Connection::admit()
{
    if (!m_newcomer)
        return;
    m_newcomer = false;
    m_newcomerTimer.stop();
    if (m_state == State::Dead)
        return;
    scheduleDispatch();
    noteIdle();
}

void Connection::drop()
{
    // Set first: the close then counts the requests that never went to the
    // handler as done with.
    m_dropUnserved = true;
    closeSocket();
}

void Connection::closeSocket()
{
    if (m_state == State::Dead)
        return;
    m_state = State::Dead;
    m_idleTimer.stop();
    m_lingerTimer.stop();
    m_headTimer.stop();
    m_bodyTimer.stop();
    m_sendTimer.stop();
    m_newcomerTimer.stop();
    m_requestSince = -1;
    m_outputSince = -1;
    m_input.clear();
    m_output.clear();
    m_outputSent = 0;
    // The notifiers go before the descriptor they watch.
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_idle = false;
    emit socketClosed();
    if (doneWithAll())
        deleteLater();
    else
        scheduleDispatch();
}

bool Connection::doneWithAll() const
{
    return m_state == State::Dead && m_exchanges.empty() && (m_dropUnserved || !m_protocol.hasRequest());
}

void Connection::scheduleDispatch()
{
    // A request that has fully arrived is served even when its client has
    // gone meanwhile (only the answer is dropped); nothing waits to be sent
    // to a closed socket.
    if (m_dispatchQueued || m_newcomer || m_dropUnserved || !m_protocol.hasRequest()
        || (m_state != State::Dead && !outputRoom()))
        return;
    m_dispatchQueued = true;
    // Queued: a handler's nested event loop must not run inside this
    // object's socket handling, and it must let later requests through.
    QMetaObject::invokeMethod(this, [this] { dispatchNext(); }, Qt::QueuedConnection);
}

void Connection::dispatchNext()
{
    m_dispatchQueued = false;
    // Another answer may have taken the room meanwhile; update() asks again
    // once it is back.
    if (m_dropUnserved || !m_protocol.hasRequest() || (m_state != State::Dead && !outputRoom()))
        return;
    ParsedRequest parsed = m_protocol.takeRequest();
    const quint64 id = parsed.id;
    // std::map keeps this entry where it is while others come and go, and it
    // is not erased while inHandler is set.
    Exchange &exchange = m_exchanges[id];
    exchange.request = new server::QHttpRequest(parsed.method, std::move(parsed.url), std::move(parsed.body));
    exchange.response = new server::QHttpResponse(this, id);
    exchange.inHandler = true;
    touch();
    // The protocol reads on now that its request has been taken, and the
    // next one is queued, to be served while this handler runs a nested loop.
    update();

    server::QHttpRequest *request = exchange.request;
    server::QHttpResponse *response = exchange.response;
    if (m_handler)
        m_handler(request, response);
    if (!response->m_ended && request->exceedsCollectLimit()) {
        response->m_ended = true;
        exchange.ended = true;
        m_protocol.refuse(id);
        update();
    } else {
        emit request->end();
    }

    exchange.inHandler = false;
    retireIfDone(id);
}

void Connection::answer(quint64 id, StatusCode status, const QByteArray &body)
{
    auto it = m_exchanges.find(id);
    if (it == m_exchanges.end() || it->second.ended)
        return;
    it->second.ended = true;
    m_protocol.respond(id, int(status), body);
    touch();
    update();
    retireIfDone(id);
}

void Connection::retireIfDone(quint64 id)
{
    auto it = m_exchanges.find(id);
    if (it == m_exchanges.end() || it->second.inHandler || !it->second.ended)
        return;
    // Later, at the event-loop level this runs at: the code that ended the
    // response may still be using the pair on its way out.
    it->second.request->deleteLater();
    it->second.response->deleteLater();
    m_exchanges.erase(it);
    if (doneWithAll())
        deleteLater();
    touch();
    if (!handlerBusy())
        emit servingEnded();
    // The last busy handler is done: a client that stopped sending may now
    // be closed.
    if (m_state != State::Dead)
        update();
}

void Connection::noteIdle()
{
    const bool idle = m_state == State::Open && !m_newcomer && m_exchanges.empty() && m_protocol.isIdle()
                      && !m_dispatchQueued && m_input.isEmpty() && m_outputSent == m_output.size();
    if (idle == m_idle)
        return;
    m_idle = idle;
    if (idle) {
        m_idleSince = nextIdleStamp();
        emit becameIdle();
    }
}

bool Connection::handlerBusy() const
{
    for (const auto &entry : m_exchanges) {
        if (!entry.second.ended)
            return true;
    }
    return false;
}

void Connection::touch()
{
    // The idle time counts while no handler holds a request of this
    // connection; any traffic starts it again.
    if ((m_state == State::Open || m_state == State::Closing) && !handlerBusy())
        m_idleTimer.start();
    else
        m_idleTimer.stop();
}

} // namespace qhttp::detail
