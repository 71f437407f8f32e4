#pragma once

#include "qhttptypes.h"

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <deque>
#include <memory>

struct http_parser;
struct http_parser_settings;

namespace qhttp::detail {

// One request that has fully arrived, body included.
struct ParsedRequest
{
    quint64 id = 0;
    HttpMethod method = HttpMethod::Get;
    QUrl url;
    QByteArray body;
};

// The HTTP/1.x protocol of one server connection, without the socket: bytes
// go in, complete requests come out, answers go in under their request's id
// and leave in request order. The socket side (qhttpconnection.cpp) and the
// fuzz target both drive it.
//
// What it holds is bounded: a request head by the parser's MaxHeaderSize, a
// body by MaxBodySize, the requests that wait for their answer (or for an
// earlier one) by MaxPendingRequests, beyond which it takes no input until
// answers have been taken out, and the complete requests not yet taken out to
// one: the next is not begun before it has been taken, so that a connection
// that takes requests only as it can answer them holds no more. A malformed or
// oversized request is answered with 400 after the answers before it, and
// nothing after it is read; so is a request that asks to close the connection,
// or to switch protocols. A head that takes too long is answered with 408 in
// the same way (expireHead(); the clock is the caller's).
class ConnectionProtocol
{
public:
    static constexpr int MaxPendingRequests = 8;

    // The caps can be made smaller (the fuzz target does, to reach them).
    explicit ConnectionProtocol(qint64 maxBodySize = MaxBodySize, int maxPending = MaxPendingRequests);
    ~ConnectionProtocol();
    ConnectionProtocol(const ConnectionProtocol &) = delete;
    ConnectionProtocol &operator=(const ConnectionProtocol &) = delete;

    // Parses as much of data as it takes now and returns how many bytes that
    // was: less than size when it does not accept input (acceptsInput()).
    size_t receive(const char *data, size_t size);
    // False while the pending cap is reached or a complete request waits to
    // be taken out, and for good once stopped. Always true while a head or a
    // body is being received: how long a request takes to arrive is up to
    // the client alone.
    bool acceptsInput() const;
    // True once no more input is read (an error, a close, an upgrade).
    bool isStopped() const { return m_stopped; }

    // The head being received, numbered from 1 in the order heads begin
    // (leading empty lines do not begin one); 0 between heads.
    quint64 headInProgress() const { return m_inHead ? m_headsBegun : 0; }
    // A head or a body is being received.
    bool inMessage() const { return m_inHead || m_hasSlot; }
    // Answers the head in progress with 408 after the answers before it and
    // stops reading; nothing without a head in progress.
    void expireHead();
    // The request whose body is being received, once its client has been
    // asked for the body (no "100 Continue" is owed it any more); 0 else.
    quint64 bodyInProgress() const;
    // As expireHead(), for the body in progress.
    void expireBody();
    // Nothing received, pending or held: nothing is lost when it is dropped.
    bool isIdle() const { return !m_stopped && !inMessage() && m_slots.empty() && m_ready.empty(); }

    bool hasRequest() const { return !m_ready.empty(); }
    ParsedRequest takeRequest();

    // Answers request id with status and body. Unknown ids (and requests
    // already answered, or dropped after a closing answer) are ignored.
    void respond(quint64 id, int status, const QByteArray &body);
    // Answers request id with 400 and closes the connection after it.
    void refuse(quint64 id);

    // The answers that may go out now, in request order, with "100 Continue"
    // for a request that asked for it once it is first in line.
    QByteArray takeOutput();
    // True once the answer that closes the connection has been taken out.
    bool isFinished() const { return m_finished; }
    // Requests parsed (or being received after their head) and not yet taken out.
    int pendingCount() const { return int(m_slots.size()); }
    // Bytes of the answers given and not yet taken out (held behind an
    // earlier request's).
    qint64 heldAnswerBytes() const { return m_heldAnswerBytes; }

    static QByteArray encodeAnswer(int status, const QByteArray &body, bool head, bool keepAlive,
                                   bool http10);

private:
    struct Slot
    {
        quint64 id = 0;
        bool complete = false;
        bool answered = false;
        bool head = false;
        bool keepAlive = false;
        bool http10 = false;
        bool expectsContinue = false;
        QByteArray answer;
    };

    static int onMessageBegin(http_parser *parser);
    static int onUrl(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);

    Slot *findSlot(quint64 id);
    void setAnswer(Slot &slot, QByteArray answer);
    void failCurrentMessage(int status);

    std::unique_ptr<http_parser> m_parser;
    std::unique_ptr<http_parser_settings> m_settings;
    std::deque<Slot> m_slots;
    std::deque<ParsedRequest> m_ready;
    const qint64 m_maxBodySize;
    const int m_maxPending;
    quint64 m_nextId = 1;
    quint64 m_headsBegun = 0;
    qint64 m_heldAnswerBytes = 0;
    bool m_stopped = false;
    bool m_finished = false;

    // The message being parsed.
    ParsedRequest m_current;
    QByteArray m_target;
    QByteArray m_field;
    QByteArray m_expect;
    bool m_inValue = false;
    bool m_inHead = false;
    bool m_hasSlot = false;
};

} // namespace qhttp::detail
