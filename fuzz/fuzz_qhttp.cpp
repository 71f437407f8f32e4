// Pushes arbitrary bytes through the protocol of one HTTP server connection
// (qhttp/connectionprotocol.cpp, the code behind every socket of the
// installer's HTTP interface), in pieces of varying size and with handlers
// that answer at once, late, newest first or refuse.
//
// Checks beyond crashes, leaks and undefined behaviour:
// - what goes out parses as HTTP/1.1 answers, one per request in request
//   order (plus a closing 400 for a refused one, or a 408 for a head or a
//   body cut short by the end of the input, which stands for its deadline),
//   each with the body its handler gave;
// - how the bytes are cut into pieces and when and in which order handlers
//   answer changes nothing of what comes in or goes out ("100 Continue"
//   aside, which depends on when the body arrives);
// - the caps hold (body, pending requests, one complete request at a time),
//   a request in progress is always read on, the answers held behind an
//   earlier one are counted to the byte, input that stops always ends in a
//   closing answer, and a connection never waits on itself.
//
// The caps are made small here so that short inputs reach them.

#include "connectionprotocol.h"

#include <http_parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

using qhttp::detail::ConnectionProtocol;
using qhttp::detail::ParsedRequest;

namespace {

constexpr qint64 BodyCap = 300;
constexpr int PendingCap = 4;
constexpr unsigned HeaderCap = 600;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

const QByteArray continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

enum class Policy { AtOnce, NewestFirst, OldestFirstLate, Refusing };

struct Request
{
    quint64 id;
    int method;
    QByteArray url;
    QByteArray body;
    bool operator==(const Request &o) const
    {
        return id == o.id && method == o.method && url == o.url && body == o.body;
    }
};

struct Outcome
{
    std::vector<Request> requests;
    QByteArray output;
    bool expired = false;
    bool stopped = false;
    bool finished = false;
};

// Piece sizes from a small generator seeded by the input.
struct Pieces
{
    uint32_t state;
    size_t next()
    {
        if (state == 0)
            return SIZE_MAX; // all at once
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % 61;
    }
};

Outcome drive(const char *data, size_t size, Policy policy, Pieces pieces)
{
    ConnectionProtocol protocol(BodyCap, PendingCap);
    Outcome outcome;
    std::deque<quint64> held;
    quint64 lastId = 0;
    size_t pos = 0;

    auto answer = [&](quint64 id) {
        const qint64 before = protocol.heldAnswerBytes();
        if (policy == Policy::Refusing && id % 3 == 0)
            protocol.refuse(id);
        else
            protocol.respond(id, id % 2 ? 200 : 400, QByteArray::number(id));
        check(protocol.heldAnswerBytes() > before);
    };

    // Each round feeds one piece, then answers as the policy says (at most
    // one request per round except at once), then takes the output: answers
    // given out of order must wait for the earlier ones.
    for (;;) {
        const bool inputDone = pos == size || protocol.isStopped();
        if (!inputDone) {
            const size_t piece = std::min(pieces.next(), size - pos);
            const size_t taken = protocol.receive(data + pos, piece);
            check(taken <= piece);
            pos += taken;
        }
        // The deadline of a request the input leaves unfinished: its body's
        // runs only once no "100 Continue" is owed, which may be rounds later.
        if (pos == size && !protocol.isStopped()) {
            if (protocol.headInProgress()) {
                protocol.expireHead();
                outcome.expired = true;
            } else if (protocol.bodyInProgress()) {
                protocol.expireBody();
                outcome.expired = true;
            }
            if (outcome.expired)
                check(protocol.isStopped() && !protocol.inMessage());
        }
        // Nothing holds a request up but the client.
        if (protocol.inMessage())
            check(protocol.acceptsInput());

        int takenNow = 0;
        while (protocol.hasRequest()) {
            check(++takenNow == 1);
            const ParsedRequest r = protocol.takeRequest();
            check(r.id > lastId);
            lastId = r.id;
            check(r.body.size() <= BodyCap);
            check(r.url.isValid());
            outcome.requests.push_back({r.id, int(r.method), r.url.toEncoded(), r.body});
            held.push_back(r.id);
        }
        check(protocol.pendingCount() <= PendingCap + 1);

        const bool waiting = pos == size || protocol.isStopped() || !protocol.acceptsInput();
        if (!held.empty()) {
            switch (policy) {
            case Policy::AtOnce:
                for (quint64 id : held)
                    answer(id);
                held.clear();
                break;
            case Policy::NewestFirst:
            case Policy::Refusing:
                answer(held.back());
                held.pop_back();
                break;
            case Policy::OldestFirstLate:
                if (waiting) {
                    answer(held.front());
                    held.pop_front();
                }
                break;
            }
        }
        const qint64 heldBefore = protocol.heldAnswerBytes();
        const QByteArray out = protocol.takeOutput();
        outcome.output += out;
        // What went out was held, but for an interim answer; a closing
        // answer drops the rest.
        const qint64 interim = out.count(continueAnswer) * continueAnswer.size();
        check(protocol.heldAnswerBytes() == (protocol.isFinished() ? 0 : heldBefore - (out.size() - interim)));
        if (held.empty())
            check(protocol.heldAnswerBytes() == 0);

        const bool mayExpire = !protocol.isStopped() && (protocol.headInProgress() || protocol.bodyInProgress());
        if ((pos == size || protocol.isStopped()) && held.empty() && !mayExpire)
            break;
        // With every request answered, only a stop can keep input out.
        if (held.empty() && !protocol.acceptsInput())
            check(protocol.isStopped());
    }
    outcome.stopped = protocol.isStopped();
    outcome.finished = protocol.isFinished();
    // Whatever stopped the input is answered last, closing the connection.
    check(outcome.stopped == outcome.finished);
    if (outcome.finished) {
        check(protocol.receive("GET / HTTP/1.1\r\n\r\n", 18) == 0);
        check(protocol.takeOutput().isEmpty());
    }
    return outcome;
}

// Reads the answers of the reference run back with the parser in response
// mode: one per request, in order, then at most one 400 that closes.
struct AnswerReader
{
    const Outcome *outcome = nullptr;
    std::vector<bool> head;
    size_t finals = 0;
    bool interim = false;
    bool closing = false;
    QByteArray field;
    QByteArray body;
    bool inValue = false;

    static AnswerReader *self(http_parser *p) { return static_cast<AnswerReader *>(p->data); }

    void verify()
    {
        http_parser parser;
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = this;
        http_parser_settings settings;
        http_parser_settings_init(&settings);
        settings.on_message_begin = [](http_parser *p) {
            self(p)->body.clear();
            self(p)->field.clear();
            self(p)->inValue = false;
            return 0;
        };
        settings.on_header_field = [](http_parser *p, const char *at, size_t n) {
            AnswerReader *r = self(p);
            if (r->inValue)
                r->field.clear();
            r->inValue = false;
            r->field.append(at, int(n));
            return 0;
        };
        settings.on_header_value = [](http_parser *p, const char *at, size_t n) {
            AnswerReader *r = self(p);
            r->inValue = true;
            if (r->field == "Connection" && QByteArray(at, int(n)) == "close")
                r->closing = true;
            return 0;
        };
        settings.on_headers_complete = [](http_parser *p) {
            AnswerReader *r = self(p);
            check(!r->closing || p->status_code != 100);
            r->interim = p->status_code == 100;
            // A HEAD answer has its length but no body.
            return !r->interim && r->finals < r->head.size() && r->head[r->finals] ? 1 : 0;
        };
        settings.on_body = [](http_parser *p, const char *at, size_t n) {
            self(p)->body.append(at, int(n));
            return 0;
        };
        settings.on_message_complete = [](http_parser *p) {
            AnswerReader *r = self(p);
            if (r->interim)
                return 0;
            const size_t k = r->finals++;
            const auto &requests = r->outcome->requests;
            if (k < requests.size()) {
                const quint64 id = requests[k].id;
                check(int(p->status_code) == (id % 2 ? 200 : 400));
                check(r->body == (r->head[k] ? QByteArray() : QByteArray::number(id)));
            } else {
                check(k == requests.size() && p->status_code == (r->outcome->expired ? 408u : 400u)
                      && r->body.isEmpty() && r->closing);
            }
            return 0;
        };
        const QByteArray &out = outcome->output;
        const size_t n = http_parser_execute(&parser, &settings, out.constData(), size_t(out.size()));
        check(HTTP_PARSER_ERRNO(&parser) == HPE_OK && n == size_t(out.size()));
        check(finals == outcome->requests.size() || finals == outcome->requests.size() + 1);
        check(closing == outcome->finished);
    }
};

QByteArray withoutContinue(QByteArray output)
{
    return output.replace(continueAnswer, "");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The first protocol sets the parser's process-wide header cap to the
    // server's; make it small afterwards so that short inputs reach it.
    { ConnectionProtocol first; }
    http_parser_set_max_header_size(HeaderCap);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Policy policy = Policy(data[0] & 3);
    const Pieces pieces{uint32_t(data[1])};
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    size -= 2;

    const Outcome reference = drive(bytes, size, Policy::AtOnce, Pieces{0});
    AnswerReader reader;
    reader.outcome = &reference;
    for (const Request &r : reference.requests)
        reader.head.push_back(r.method == HTTP_HEAD);
    reader.verify();

    const Outcome run = drive(bytes, size, policy, pieces);
    if (policy != Policy::Refusing) {
        check(run.requests == reference.requests);
        check(withoutContinue(run.output) == withoutContinue(reference.output));
        check(run.finished == reference.finished);
        check(run.expired == reference.expired);
    }
    return 0;
}
