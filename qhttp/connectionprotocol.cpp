#include "connectionprotocol.h"

#include <http_parser.h>

#include <climits>
#include <mutex>

namespace qhttp::detail {

#define QHTTP_CHECK_METHOD(num, name, string) \
    static_assert(int(HTTP_##name) == num, "libhttp-parser renumbered its methods");
HTTP_METHOD_MAP(QHTTP_CHECK_METHOD)
#undef QHTTP_CHECK_METHOD
static_assert(int(HttpMethod::Source) == int(HTTP_SOURCE) && int(HttpMethod::MSearch) == int(HTTP_MSEARCH),
              "HttpMethod follows libhttp-parser's numbering");
static_assert(MaxHeaderSize == HTTP_MAX_HEADER_SIZE, "the header cap is the parser's");

namespace {

// Only "Expect" is looked at among the header fields; longer names and values
// need not be kept to tell it apart.
constexpr int KeptFieldLength = 16;
constexpr int KeptExpectLength = 32;

ConnectionProtocol *self(http_parser *parser)
{
    return static_cast<ConnectionProtocol *>(parser->data);
}

void appendCapped(QByteArray &to, const char *at, size_t length, int cap)
{
    const int room = cap - to.size();
    if (room > 0)
        to.append(at, int(qMin<size_t>(length, size_t(room))));
}

} // namespace

ConnectionProtocol::ConnectionProtocol(qint64 maxBodySize, int maxPending)
    : m_parser(new http_parser),
      m_settings(new http_parser_settings),
      m_maxBodySize(maxBodySize),
      m_maxPending(maxPending)
{
    // The parser's cap is process-wide; the library's default is the constant
    // this layer documents, set here in case the library was built otherwise.
    static std::once_flag headerCap;
    std::call_once(headerCap, [] { http_parser_set_max_header_size(MaxHeaderSize); });

    http_parser_init(m_parser.get(), HTTP_REQUEST);
    m_parser->data = this;
    http_parser_settings_init(m_settings.get());
    m_settings->on_message_begin = &ConnectionProtocol::onMessageBegin;
    m_settings->on_url = &ConnectionProtocol::onUrl;
    m_settings->on_header_field = &ConnectionProtocol::onHeaderField;
    m_settings->on_header_value = &ConnectionProtocol::onHeaderValue;
    m_settings->on_headers_complete = &ConnectionProtocol::onHeadersComplete;
    m_settings->on_body = &ConnectionProtocol::onBody;
    m_settings->on_message_complete = &ConnectionProtocol::onMessageComplete;
}

ConnectionProtocol::~ConnectionProtocol() = default;

bool ConnectionProtocol::acceptsInput() const
{
    // Neither cap can hold a request up once it has begun: a head begins
    // only while both are clear, the pending cap grows at the end of the
    // head, and the body that follows is read whatever it reached (it has
    // its own cap), so that its deadline measures the client alone.
    return !m_stopped && (m_hasSlot || (int(m_slots.size()) < m_maxPending && m_ready.empty()));
}

size_t ConnectionProtocol::receive(const char *data, size_t size)
{
    size_t taken = 0;
    // The parser pauses after each message, so that the caps are looked at
    // between requests and no bytes of a later request are parsed after a
    // closing one.
    while (taken < size && acceptsInput()) {
        const size_t n = http_parser_execute(m_parser.get(), m_settings.get(), data + taken, size - taken);
        taken += n;
        const auto error = HTTP_PARSER_ERRNO(m_parser.get());
        if (error == HPE_PAUSED) {
            http_parser_pause(m_parser.get(), 0);
            // A message has just ended. The parser does not always restart
            // its head count after a chunked body's trailer (it depends on
            // where the reads cut the trailer), which would count the
            // trailer against the next request's head cap.
            m_parser->nread = 0;
            continue;
        }
        if (error != HPE_OK) {
            failCurrentMessage(HTTP_STATUS_BAD_REQUEST);
            break;
        }
        // A request that asks to switch protocols (upgrade) stops the input
        // once it is complete, body included (its answer closes); the parser
        // flags it from its head on, so the flag alone says nothing here.
        if (n == 0)
            break;
    }
    return taken;
}

ParsedRequest ConnectionProtocol::takeRequest()
{
    ParsedRequest request = std::move(m_ready.front());
    m_ready.pop_front();
    return request;
}

ConnectionProtocol::Slot *ConnectionProtocol::findSlot(quint64 id)
{
    for (Slot &slot : m_slots) {
        if (slot.id == id)
            return &slot;
    }
    return nullptr;
}

void ConnectionProtocol::setAnswer(Slot &slot, QByteArray answer)
{
    slot.answered = true;
    slot.answer = std::move(answer);
    m_heldAnswerBytes += slot.answer.size();
}

void ConnectionProtocol::respond(quint64 id, int status, const QByteArray &body)
{
    Slot *slot = findSlot(id);
    if (!slot || slot->answered || !slot->complete)
        return;
    setAnswer(*slot, encodeAnswer(status, body, slot->head, slot->keepAlive, slot->http10));
}

void ConnectionProtocol::refuse(quint64 id)
{
    Slot *slot = findSlot(id);
    if (!slot || slot->answered || !slot->complete)
        return;
    slot->keepAlive = false;
    setAnswer(*slot, encodeAnswer(HTTP_STATUS_BAD_REQUEST, QByteArray(), slot->head, false, slot->http10));
    m_stopped = true;
}

void ConnectionProtocol::expireHead()
{
    if (m_inHead)
        failCurrentMessage(HTTP_STATUS_REQUEST_TIMEOUT);
}

quint64 ConnectionProtocol::bodyInProgress() const
{
    // A client that asked for "100 Continue" may hold its body back until it
    // has it, and that waits for the answers before it: until then the time
    // is not the client's.
    if (!m_hasSlot || m_slots.back().expectsContinue)
        return 0;
    return m_slots.back().id;
}

void ConnectionProtocol::expireBody()
{
    if (m_hasSlot)
        failCurrentMessage(HTTP_STATUS_REQUEST_TIMEOUT);
}

QByteArray ConnectionProtocol::takeOutput()
{
    QByteArray out;
    while (!m_slots.empty()) {
        Slot &first = m_slots.front();
        if (!first.answered) {
            // The client holds the body back until it sees this (or a final
            // answer); sending it earlier would put it before an earlier
            // request's answer.
            if (first.expectsContinue) {
                out += "HTTP/1.1 100 Continue\r\n\r\n";
                first.expectsContinue = false;
            }
            break;
        }
        out += first.answer;
        m_heldAnswerBytes -= first.answer.size();
        const bool closes = !first.keepAlive;
        m_slots.pop_front();
        if (closes) {
            m_stopped = true;
            m_finished = true;
            m_slots.clear();
            m_ready.clear();
            m_heldAnswerBytes = 0;
            break;
        }
    }
    return out;
}

QByteArray ConnectionProtocol::encodeAnswer(int status, const QByteArray &body, bool head, bool keepAlive,
                                            bool http10)
{
    const char *reason = http_status_str(static_cast<enum http_status>(status));
    QByteArray out;
    out.reserve(100 + (head ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += reason[0] == '<' ? "Unknown" : reason;
    out += "\r\nContent-Length: ";
    out += QByteArray::number(body.size());
    if (!keepAlive)
        out += "\r\nConnection: close";
    else if (http10)
        out += "\r\nConnection: keep-alive";
    out += "\r\n\r\n";
    // A HEAD answer carries the length its body would have, not the body.
    if (!head)
        out += body;
    return out;
}

void ConnectionProtocol::failCurrentMessage(int status)
{
    m_stopped = true;
    QByteArray answer = encodeAnswer(status, QByteArray(), false, false, false);
    if (m_hasSlot) {
        Slot &slot = m_slots.back();
        slot.keepAlive = false;
        slot.expectsContinue = false;
        setAnswer(slot, std::move(answer));
    } else {
        Slot slot;
        slot.id = m_nextId++;
        slot.complete = true;
        m_slots.push_back(std::move(slot));
        setAnswer(m_slots.back(), std::move(answer));
    }
    m_inHead = false;
    m_hasSlot = false;
    m_current = ParsedRequest();
    m_target.clear();
}

int ConnectionProtocol::onMessageBegin(http_parser *parser)
{
    ConnectionProtocol *p = self(parser);
    p->m_current = ParsedRequest();
    p->m_target.clear();
    p->m_field.clear();
    p->m_expect.clear();
    p->m_inValue = false;
    p->m_hasSlot = false;
    p->m_inHead = true;
    ++p->m_headsBegun;
    return 0;
}

int ConnectionProtocol::onUrl(http_parser *parser, const char *at, size_t length)
{
    // The parser counts the request line against its header cap.
    self(parser)->m_target.append(at, int(length));
    return 0;
}

int ConnectionProtocol::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    ConnectionProtocol *p = self(parser);
    if (p->m_inValue) {
        p->m_field.clear();
        p->m_inValue = false;
    }
    appendCapped(p->m_field, at, length, KeptFieldLength);
    return 0;
}

int ConnectionProtocol::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    ConnectionProtocol *p = self(parser);
    p->m_inValue = true;
    if (p->m_field.compare("expect", Qt::CaseInsensitive) == 0)
        appendCapped(p->m_expect, at, length, KeptExpectLength);
    return 0;
}

int ConnectionProtocol::onHeadersComplete(http_parser *parser)
{
    ConnectionProtocol *p = self(parser);
    const bool chunked = parser->flags & F_CHUNKED;
    const bool hasLength = (parser->flags & F_CONTENTLENGTH) && parser->content_length != ULLONG_MAX;
    // Refused before the body is read: the client need not send it.
    if (hasLength && parser->content_length > quint64(p->m_maxBodySize))
        return -1;

    // HTTP/1.0 and 1.1 only: the answers are written in HTTP/1.1 form, which
    // a HTTP/0.9 request (no version) cannot take.
    if (parser->http_major != 1)
        return -1;

    const QUrl url = QUrl::fromEncoded(p->m_target, QUrl::StrictMode);
    if (!url.isValid() || p->m_target.isEmpty())
        return -1;
    p->m_target.clear();

    p->m_current.id = p->m_nextId++;
    p->m_current.method = HttpMethod(parser->method);
    p->m_current.url = url;

    Slot slot;
    slot.id = p->m_current.id;
    slot.head = parser->method == HTTP_HEAD;
    // What follows an upgrade request is another protocol, which this server
    // does not speak.
    slot.keepAlive = http_should_keep_alive(parser) && !parser->upgrade;
    slot.http10 = parser->http_major == 1 && parser->http_minor == 0;
    const bool hasBody = chunked || (hasLength && parser->content_length > 0);
    slot.expectsContinue = hasBody && !slot.http10
                           && p->m_expect.trimmed().compare("100-continue", Qt::CaseInsensitive) == 0;
    p->m_slots.push_back(std::move(slot));
    p->m_inHead = false;
    p->m_hasSlot = true;
    return 0;
}

int ConnectionProtocol::onBody(http_parser *parser, const char *at, size_t length)
{
    ConnectionProtocol *p = self(parser);
    // A chunked body has no length up front; it is counted as it comes.
    if (quint64(p->m_current.body.size()) + length > quint64(p->m_maxBodySize))
        return -1;
    p->m_current.body.append(at, int(length));
    return 0;
}

int ConnectionProtocol::onMessageComplete(http_parser *parser)
{
    ConnectionProtocol *p = self(parser);
    if (!p->m_hasSlot)
        return -1;
    Slot &slot = p->m_slots.back();
    slot.complete = true;
    // Its body has arrived: no "100 Continue" is owed any more.
    slot.expectsContinue = false;
    if (!slot.keepAlive)
        p->m_stopped = true;
    p->m_ready.push_back(std::move(p->m_current));
    p->m_current = ParsedRequest();
    p->m_hasSlot = false;
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace qhttp::detail
