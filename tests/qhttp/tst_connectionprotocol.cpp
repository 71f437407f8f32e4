// The protocol of one server connection without a socket: what requests come
// out of which bytes, which answers go out in which order, and the caps.

#include "connectionprotocol.h"

#include <QTest>

using qhttp::HttpMethod;
using qhttp::detail::ConnectionProtocol;
using qhttp::detail::ParsedRequest;

namespace {

// Drives a ConnectionProtocol directly with byte arrays and compares what it hands over and what
// it wants to send. The helpers build request text and feed it: receive() takes bytes,
// takeRequest() hands out a complete request, respond() or refuse() answers it by id, and
// takeOutput() collects what may be sent. receive() may take fewer bytes than offered, so a
// feeding loop goes on from the returned count and takes out the waiting request first. The
// table-driven tests pair a _data method with the method that runs its rows. The others walk
// through one sequence of calls and check the state between the steps.
const QByteArray ok200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The answer expected for a refused request. It carries "Connection: close", so rows that end with
// it also expect the protocol to be finished.
const QByteArray bad400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives "GET /feeds" for a request to /fe%65ds?x=%41: the path is decoded and the query is left
// out, so rows cannot check the query through this text.
QString describe(const ParsedRequest &r)
{
    // Indexed by the numeric value of HttpMethod, so the order must match the enum: 0 is DELETE, 1
    // is GET, 3 is POST. A value from 5 on is printed as a number instead of reading past the
    // table.
    static const char *const names[] = {"DELETE", "GET", "HEAD", "POST", "PUT"};
    const int m = int(r.method);
    const QString method = m < 5 ? QString::fromLatin1(names[m]) : QString::number(m);
    return method + QLatin1Char(' ') + r.url.path(QUrl::FullyDecoded);
}

// Feeds input in pieces of chunkSize (all at once for 0), answering each
// request with 200 "ok" as soon as it comes out, as a server with an instant
// handler would.
struct Run
{
    QStringList requests;
    QByteArrayList bodies;
    QByteArray output;
    bool finished = false;
};

// The result must not depend on chunkSize; requestsAndAnswers() relies on that and compares the
// runs for several sizes with the same expected values.
Run runAll(const QByteArray &input, int chunkSize)
{
    ConnectionProtocol protocol;
    Run run;
    int pos = 0;
    // Counts rounds in a row in which receive() took nothing. Three of them end the loop, so a
    // protocol that stops taking bytes gives a failed comparison and not an endless test.
    int idle = 0;
    while (pos < input.size() && idle < 3) {
        // The last piece may be shorter: 17 bytes at chunkSize 7 are offered as 7, 7 and 3,
        // provided each piece is taken whole.
        const int piece = chunkSize > 0 ? qMin(chunkSize, input.size() - pos) : input.size() - pos;
        const size_t taken = protocol.receive(input.constData() + pos, size_t(piece));
        // Advances by what was taken, not by what was offered. When a piece holds the end of one
        // request and the start of the next, the rest is offered again after the first has been
        // taken out.
        pos += int(taken);
        idle = taken == 0 ? idle + 1 : 0;
        // Must empty the protocol before the next receive(), which takes nothing while a complete
        // request waits.
        while (protocol.hasRequest()) {
            const ParsedRequest r = protocol.takeRequest();
            run.requests << describe(r);
            run.bodies << r.body;
            protocol.respond(r.id, 200, "ok");
        }
        // Collected before the check for isStopped(), since the round that stops the protocol is
        // also the one that yields the closing answer, such as the 400.
        run.output += protocol.takeOutput();
        if (protocol.isStopped())
            break;
    }
    run.finished = protocol.isFinished();
    return run;
}

// Feeds input from pos on as far as the protocol takes it, taking each
// request out as it comes (it holds one complete request at most), and
// returns where it stopped.
size_t receiveTaking(ConnectionProtocol &protocol, const QByteArray &input, size_t pos, QList<ParsedRequest> &taken)
{
    while (pos < size_t(input.size())) {
        const size_t n = protocol.receive(input.constData() + pos, size_t(input.size()) - pos);
        pos += n;
        // A receive() that took nothing may only have been blocked by a waiting request. Taking
        // that request out counts as progress, so the loop tries again and gives up only when
        // neither bytes nor requests moved.
        const int before = taken.size();
        while (protocol.hasRequest())
            taken << protocol.takeRequest();
        if (n == 0 && taken.size() == before)
            break;
    }
    // Less than the input's size when the protocol stopped early, for example at the cap on
    // pending requests; the caller can pass it back in as pos to go on.
    return pos;
}

// extra is put in front of the blank line that ends the head, so each header in it must bring its
// own "\r\n", as in "Connection: close\r\n".
QByteArray get(const QByteArray &path, const QByteArray &extra = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

QByteArray post(const QByteArray &body)
{
    return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray chunked(const QByteArrayList &chunks)
{
    QByteArray out = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hexadecimal: " world" becomes "6\r\n world\r\n". An empty element
    // would be written as "0\r\n\r\n", which ends the body early, so chunks must not be empty.
    for (const QByteArray &c : chunks)
        out += QByteArray::number(c.size(), 16) + "\r\n" + c + "\r\n";
    return out + "0\r\n\r\n";
}

} // namespace

// Each test method makes its own ConnectionProtocol, so no state passes from one test or row to
// the next. Qt Test calls a method once for each row of the _data slot with the same name.
class TestConnectionProtocol : public QObject
{
    Q_OBJECT
private slots:
    void requestsAndAnswers_data();
    void requestsAndAnswers();
    void answersGoOutInRequestOrder();
    void oneCompleteRequestAtATime();
    void pendingRequestsAreCapped();
    void continueWaitsForEarlierAnswers();
    void refuseClosesAfterEarlierAnswers();
    void strayAnswersAreIgnored();
    void heldAnswersAreCounted();
    void headsAreNumbered_data();
    void headsAreNumbered();
    void expiredHead_data();
    void expiredHead();
    void expiredBody_data();
    void expiredBody();
};

// Each row gives the whole input, the requests and bodies that must come out of it, the complete
// output, and whether the connection is over at the end. Requests to "/never" stand behind a point
// where reading must stop, so they may not appear among the requests.
void TestConnectionProtocol::requestsAndAnswers_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QByteArrayList>("bodies");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("finished");

    // Exactly as long as the largest body accepted. The rows at the cap send it as it is, and the
    // chunked row over the cap adds a single byte.
    const QByteArray mib(int(qhttp::MaxBodySize), 'b');

    QTest::newRow("get") << get("/status") << QStringList{"GET /status"} << QByteArrayList{""} << ok200 << false;
    QTest::newRow("percent-encoded path")
        << get("/fe%65ds?x=%41") << QStringList{"GET /feeds"} << QByteArrayList{""} << ok200 << false;
    QTest::newRow("post body") << post("{\"a\":1}") << QStringList{"POST /p"} << QByteArrayList{"{\"a\":1}"}
                               << ok200 << false;
    QTest::newRow("chunked body") << chunked({"hello", " world"}) << QStringList{"POST /c"}
                                  << QByteArrayList{"hello world"} << ok200 << false;
    // The three requests follow each other without a gap, so the end of the POST is known from its
    // Content-Length of 2 alone.
    QTest::newRow("pipelined") << get("/a") + post("xy") + get("/b")
                               << QStringList{"GET /a", "POST /p", "GET /b"} << QByteArrayList{"", "xy", ""}
                               << ok200 + ok200 + ok200 << false;
    // Content-Length still tells the size of "ok", but the two bytes themselves are left out. A
    // client would otherwise read them as the start of the next answer.
    QTest::newRow("head has no body")
        << QByteArray("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n") << QStringList{"HEAD /h"} << QByteArrayList{""}
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") << false;
    // HTTP/1.0 closes unless the client asks otherwise, so the request behind it is not read. The
    // next row asks for keep-alive and gets it confirmed in the answer.
    QTest::newRow("http/1.0 closes") << QByteArray("GET / HTTP/1.0\r\n\r\n") + get("/never")
                                     << QStringList{"GET /"} << QByteArrayList{""}
                                     << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                                     << true;
    QTest::newRow("http/1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << QStringList{"GET /"}
        << QByteArrayList{""} << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")
        << false;
    QTest::newRow("connection close ends reading")
        << get("/a", "Connection: close\r\n") + get("/never") << QStringList{"GET /a"} << QByteArrayList{""}
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") << true;
    // The bytes behind the head are not HTTP. They must be left unread: parsed as a request they
    // would add a 400 to the output.
    QTest::newRow("upgrade is answered, then closed")
        << get("/u", "Connection: Upgrade\r\nUpgrade: websocket\r\n") + "\x01\x02 not http"
        << QStringList{"GET /u"} << QByteArrayList{""}
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") << true;
    // Its body still belongs to the request, whatever pieces it comes in.
    QTest::newRow("upgrade with a body")
        << get("/u", "Connection: Upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: chunked\r\n")
               + "5\r\nhello\r\n0\r\n\r\n\x81\x05hello"
        << QStringList{"GET /u"} << QByteArrayList{"hello"}
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") << true;
    QTest::newRow("body of exactly the cap") << post(mib) << QStringList{"POST /p"} << QByteArrayList{mib}
                                             << ok200 << false;
    // Split into 1000 bytes and the rest, so that the sum of the chunks is what reaches the cap,
    // not the size of one of them.
    QTest::newRow("chunked body of exactly the cap")
        << chunked({mib.left(1000), mib.mid(1000)}) << QStringList{"POST /c"} << QByteArrayList{mib} << ok200
        << false;
    // A chunked body's trailer counts against its own request's head cap,
    // not the next one's, however the bytes are cut.
    const QByteArray nearCap(int(qhttp::MaxHeaderSize) - 1000, 'a');
    QTest::newRow("trailer, then a request with a long head")
        << QByteArray("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: ") + nearCap
               + "\r\n\r\n" + get("/" + nearCap)
        << QStringList{"POST /c", "GET /" + QString::fromLatin1(nearCap)} << QByteArrayList{"hello", ""}
        << ok200 + ok200 << false;
    // The input ends with the head, so the three body bytes are still missing: the interim answer
    // goes out, but no request is handed over and the connection stays open.
    QTest::newRow("expect 100-continue") << QByteArray("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
                                         << QStringList() << QByteArrayList()
                                         << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false;

    // Refused: 400, nothing handed over, nothing read after it.
    QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << QStringList() << QByteArrayList() << bad400 << true;
    QTest::newRow("no target") << QByteArray("GET  HTTP/1.1\r\n\r\n") << QStringList() << QByteArrayList()
                               << bad400 << true;
    QTest::newRow("space in target") << QByteArray("GET /a b HTTP/1.1\r\n\r\n") << QStringList()
                                     << QByteArrayList() << bad400 << true;
    QTest::newRow("bad percent escape") << get("/%zz") << QStringList() << QByteArrayList() << bad400 << true;
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << QStringList() << QByteArrayList() << bad400
                                << true;
    QTest::newRow("version 2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << QStringList() << QByteArrayList()
                               << bad400 << true;
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << QStringList()
                                          << QByteArrayList() << bad400 << true;
    // Digits followed by a letter are refused as a whole and not read as 12, which would put the
    // end of the body in the wrong place.
    QTest::newRow("bad content length") << get("/", "Content-Length: 12a\r\n") << QStringList()
                                        << QByteArrayList() << bad400 << true;
    // The two headers can disagree about where the body ends, so the request is refused and
    // neither of them is preferred.
    QTest::newRow("length and chunked") << get("/", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n")
                                        << QStringList() << QByteArrayList() << bad400 << true;
    // The head is valid here and the fault comes in the body. The request must not have been
    // handed over by then, so the list of requests stays empty.
    QTest::newRow("bad chunk size")
        << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << QStringList()
        << QByteArrayList() << bad400 << true;
    // A refusal does not take back what came before it: the first request keeps its answer, then
    // the 400 goes out and ends the connection.
    QTest::newRow("good then garbage") << get("/a") + "BLAH BLAH\r\n\r\n" + get("/never")
                                       << QStringList{"GET /a"} << QByteArrayList{""} << ok200 + bad400 << true;
    // Only the head is sent, so the 400 has to come from the announced length. A protocol that
    // waited for the body would leave the output empty.
    QTest::newRow("length over the cap, body not awaited")
        << get("/", "Content-Length: " + QByteArray::number(qhttp::MaxBodySize + 1) + "\r\n") << QStringList()
        << QByteArrayList() << bad400 << true;
    // Twenty nines do not fit in 64 bits, so this checks that an overflowing number is refused and
    // not wrapped round to a smaller length.
    QTest::newRow("huge length") << get("/", "Content-Length: 99999999999999999999\r\n") << QStringList()
                                 << QByteArrayList() << bad400 << true;
    // The first chunk alone is still allowed. The one byte after it goes over the cap, and then
    // nothing of the body is handed over.
    QTest::newRow("chunked over the cap") << chunked({mib, "x"}) << QStringList() << QByteArrayList() << bad400
                                          << true;
    QTest::newRow("header over the cap") << get("/", "X-Big: " + QByteArray(int(qhttp::MaxHeaderSize), 'h') + "\r\n")
                                         << QStringList() << QByteArrayList() << bad400 << true;
    QTest::newRow("target over the cap") << get("/" + QByteArray(int(qhttp::MaxHeaderSize), 't'))
                                         << QStringList() << QByteArrayList() << bad400 << true;
    // The rest of this head is 36 bytes: 16 for the request line, 9 for Host, 7 for "X-Big: " and
    // two line ends. With the value it comes to MaxHeaderSize - 164, inside the cap.
    QTest::newRow("header under the cap")
        << get("/", "X-Big: " + QByteArray(int(qhttp::MaxHeaderSize) - 200, 'h') + "\r\n") << QStringList{"GET /"}
        << QByteArrayList{""} << ok200 << false;
}

void TestConnectionProtocol::requestsAndAnswers()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, requests);
    QFETCH(QByteArrayList, bodies);
    QFETCH(QByteArray, output);
    QFETCH(bool, finished);

    // The same at once, in odd pieces and byte by byte (the big ones only at
    // once and in pieces, for time).
    QList<int> sizes{0, 7, 1000};
    // Byte by byte puts a cut at each position, also inside "\r\n" and in the middle of a chunk
    // size, where a parser has to remember where it was.
    if (input.size() < 4096)
        sizes << 1;
    for (int chunkSize : sizes) {
        const Run run = runAll(input, chunkSize);
        QCOMPARE(run.requests, requests);
        QCOMPARE(run.bodies, bodies);
        QCOMPARE(run.output, output);
        QCOMPARE(run.finished, finished);
    }
}

// Answers are given in the order 3, 1, 2 and must leave as 1, 2, 3, each as soon as no earlier
// request is still unanswered.
void TestConnectionProtocol::answersGoOutInRequestOrder()
{
    ConnectionProtocol protocol;
    const QByteArray input = get("/1") + get("/2") + get("/3");
    QList<ParsedRequest> taken;
    QCOMPARE(receiveTaking(protocol, input, 0, taken), size_t(input.size()));
    QList<quint64> ids;
    for (const ParsedRequest &r : taken)
        ids << r.id;
    QCOMPARE(ids.size(), 3);

    protocol.respond(ids[2], 200, "c");
    QCOMPARE(protocol.takeOutput(), QByteArray());
    // Lets out only its own answer: the second request is still open, so the third's answer stays
    // held although it was given first.
    protocol.respond(ids[0], 200, "a");
    QCOMPARE(protocol.takeOutput(), ConnectionProtocol::encodeAnswer(200, "a", false, true, false));
    // A status of 400 given through respond() is an ordinary answer: the third answer still
    // follows it and the connection stays open. Closing takes refuse().
    protocol.respond(ids[1], 400, "b");
    QCOMPARE(protocol.takeOutput(), ConnectionProtocol::encodeAnswer(400, "b", false, true, false)
                                        + ConnectionProtocol::encodeAnswer(200, "c", false, true, false));
    QCOMPARE(protocol.pendingCount(), 0);
    QVERIFY(!protocol.isFinished());
}

void TestConnectionProtocol::oneCompleteRequestAtATime()
{
    // Requests that are not taken out hold their bodies: the next is not
    // begun before the last has been taken.
    ConnectionProtocol protocol;
    const QByteArray input = post("first") + post("second") + get("/third");
    // The whole input is offered, but only the first request's bytes are taken. The count returned
    // is where the caller has to go on.
    const size_t first = protocol.receive(input.constData(), size_t(input.size()));
    QCOMPARE(first, size_t(post("first").size()));
    QVERIFY(protocol.hasRequest());
    QVERIFY(!protocol.acceptsInput());
    QCOMPARE(protocol.headInProgress(), quint64(0));
    // Zero here means "not now", not an error: the caller keeps the bytes and offers them again
    // later.
    QCOMPARE(protocol.receive(input.constData() + first, size_t(input.size()) - first), size_t(0));
    QCOMPARE(protocol.takeRequest().body, QByteArray("first"));
    // Taking the request out is enough to open the input again; no answer is given anywhere in
    // this test.
    QVERIFY(protocol.acceptsInput());
    const size_t second = protocol.receive(input.constData() + first, size_t(input.size()) - first);
    QCOMPARE(second, size_t(post("second").size()));
    QCOMPARE(protocol.takeRequest().body, QByteArray("second"));
}

void TestConnectionProtocol::pendingRequestsAreCapped()
{
    ConnectionProtocol protocol;
    QByteArray input;
    // The number must be above MaxPendingRequests, or the input would be used up before the cap is
    // met; the check on pos below would then fail.
    for (int i = 0; i < 20; ++i)
        input += get("/" + QByteArray::number(i));

    // It stops at the cap, in the middle of the buffer, and goes on only as
    // answers leave.
    QList<ParsedRequest> got;
    size_t pos = receiveTaking(protocol, input, 0, got);
    QVERIFY(pos < size_t(input.size()));
    QVERIFY(!protocol.acceptsInput());
    QCOMPARE(protocol.receive(input.constData() + pos, size_t(input.size()) - pos), size_t(0));
    // These requests have been taken out but not answered, so it is the missing answers that hold
    // a slot, not the requests waiting to be taken.
    QCOMPARE(got.size(), ConnectionProtocol::MaxPendingRequests);

    int answered = 0;
    // Answers one request per round, oldest first, and offers the input again from where it
    // stopped. got grows as the loop runs, which is what makes got[answered] valid for numbers
    // beyond the cap.
    while (answered < 20) {
        protocol.respond(got[answered].id, 200, "ok");
        ++answered;
        protocol.takeOutput();
        pos = receiveTaking(protocol, input, pos, got);
        QVERIFY(protocol.pendingCount() <= ConnectionProtocol::MaxPendingRequests);
    }
    QCOMPARE(got.size(), 20);
    // The input is used up and the last path is "/19", so the many stops and restarts neither lost
    // nor repeated a byte.
    QCOMPARE(pos, size_t(input.size()));
    QCOMPARE(got.last().url.path(), QStringLiteral("/19"));
}

void TestConnectionProtocol::continueWaitsForEarlierAnswers()
{
    ConnectionProtocol protocol;
    const QByteArray input = get("/first") + "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    QList<ParsedRequest> taken;
    receiveTaking(protocol, input, 0, taken);
    QCOMPARE(taken.size(), 1);
    const ParsedRequest first = taken.first();
    // The interim answer is owed already but must not leave yet: the client would take it for a
    // reply to /first.
    QCOMPARE(protocol.takeOutput(), QByteArray());

    protocol.respond(first.id, 200, "ok");
    QCOMPARE(protocol.takeOutput(), ok200 + "HTTP/1.1 100 Continue\r\n\r\n");
    // The interim answer goes out once; asking for output again must not repeat it.
    QCOMPARE(protocol.takeOutput(), QByteArray());

    protocol.receive("hi", 2);
    const ParsedRequest second = protocol.takeRequest();
    QCOMPARE(second.body, QByteArray("hi"));
    protocol.respond(second.id, 200, "ok");
    QCOMPARE(protocol.takeOutput(), ok200);
}

// Refuses the middle one of three open requests, to show what becomes of the answers on either
// side of it.
void TestConnectionProtocol::refuseClosesAfterEarlierAnswers()
{
    ConnectionProtocol protocol;
    const QByteArray input = get("/1") + get("/2") + get("/3");
    QList<ParsedRequest> taken;
    receiveTaking(protocol, input, 0, taken);
    QCOMPARE(taken.size(), 3);
    const quint64 one = taken[0].id;
    const quint64 two = taken[1].id;
    const quint64 three = taken[2].id;

    protocol.refuse(two);
    // Reading stops at once, while the 400 itself still waits for the first request's answer.
    // isFinished() is checked only after that output has been taken.
    QVERIFY(protocol.isStopped());
    QCOMPARE(protocol.takeOutput(), QByteArray());
    protocol.respond(one, 200, "ok");
    // Accepted without harm but never sent, since the 400 before it closes the connection.
    protocol.respond(three, 200, "ok");
    QCOMPARE(protocol.takeOutput(), ok200 + bad400);
    QVERIFY(protocol.isFinished());
    QCOMPARE(protocol.receive("GET", 3), size_t(0));
}

void TestConnectionProtocol::strayAnswersAreIgnored()
{
    ConnectionProtocol protocol;
    const QByteArray input = get("/1") + "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab";
    QList<ParsedRequest> taken;
    QCOMPARE(receiveTaking(protocol, input, 0, taken), size_t(input.size()));
    QCOMPARE(taken.size(), 1);
    const quint64 one = taken.first().id;
    // The test takes ids to count up by one, so one + 1 names the POST that has 2 of its 5 body
    // bytes. It may not be answered before it is complete.
    protocol.respond(one + 1, 200, "not yet complete");
    protocol.respond(one + 7, 200, "unknown");
    protocol.respond(one, 200, "ok");
    // Given before the output is taken, so the first answer could still be replaced; it must stand
    // as it is.
    protocol.respond(one, 400, "twice");
    QCOMPARE(protocol.takeOutput(), ok200);
    // Only the half-arrived POST is left, which shows that the early answer did not use up its
    // place.
    QCOMPARE(protocol.pendingCount(), 1);
}

void TestConnectionProtocol::heldAnswersAreCounted()
{
    // What a connection must count against its output cap: answers given
    // but held behind an earlier request's, until they are taken out.
    ConnectionProtocol protocol;
    const QByteArray input = get("/1") + get("/2") + get("/3");
    QList<ParsedRequest> taken;
    receiveTaking(protocol, input, 0, taken);
    QCOMPARE(taken.size(), 3);
    QCOMPARE(protocol.heldAnswerBytes(), qint64(0));
    const QByteArray big(5000, 'b');
    // The count covers encoded answers, so the expected size includes the status line and headers
    // and is more than the 5000 bytes of the body.
    const qint64 bigAnswer = ConnectionProtocol::encodeAnswer(200, big, false, true, false).size();
    protocol.respond(taken[1].id, 200, big);
    protocol.respond(taken[2].id, 200, big);
    QCOMPARE(protocol.heldAnswerBytes(), 2 * bigAnswer);
    QCOMPARE(protocol.takeOutput(), QByteArray());
    protocol.respond(taken[0].id, 200, "ok");
    // With the first answer given, nothing is held back any longer, yet the bytes count until
    // takeOutput() hands them over.
    QCOMPARE(protocol.heldAnswerBytes(), 2 * bigAnswer + ok200.size());
    QCOMPARE(protocol.takeOutput().size(), 2 * bigAnswer + ok200.size());
    QCOMPARE(protocol.heldAnswerBytes(), qint64(0));

    // A closing answer drops what was held behind it.
    receiveTaking(protocol, get("/4") + get("/5"), 0, taken);
    // receiveTaking() appends to the list, so "/4" is at index 3 and "/5" at index 4.
    QCOMPARE(taken.size(), 5);
    // Given first, so that there are held bytes for the refusal of "/4" to drop. If they stayed in
    // the count, it would not return to zero.
    protocol.respond(taken[4].id, 200, big);
    protocol.refuse(taken[3].id);
    QCOMPARE(protocol.takeOutput(), bad400);
    QVERIFY(protocol.isFinished());
    QCOMPARE(protocol.heldAnswerBytes(), qint64(0));
}

void TestConnectionProtocol::headsAreNumbered_data()
{
    QTest::addColumn<QByteArray>("input");
    // headInProgress() after the input, 0 for none; inMessage() then.
    QTest::addColumn<int>("head");
    QTest::addColumn<bool>("inMessage");

    QTest::newRow("nothing") << QByteArray() << 0 << false;
    QTest::newRow("empty lines begin no head") << QByteArray("\r\n\r\n\n") << 0 << false;
    QTest::newRow("first byte") << QByteArray("G") << 1 << true;
    QTest::newRow("request line") << QByteArray("GET / HTTP/1.1\r\n") << 1 << true;
    // The blank line is still missing, so the head counts as in progress even though its last
    // header is complete.
    QTest::newRow("all but the last line end") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << 1 << true;
    QTest::newRow("whole request") << get("/") << 0 << false;
    // The head is done and the body is not: headInProgress() goes back to 0 while inMessage()
    // stays true.
    QTest::newRow("in the body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab") << 0 << true;
    // The number goes on from the first request, so a caller can tell a new head from the one it
    // was already timing.
    QTest::newRow("second head") << get("/") + "GET /2 HTT" << 2 << true;
    QTest::newRow("after a body") << post("abc") + "POS" << 2 << true;
}

void TestConnectionProtocol::headsAreNumbered()
{
    QFETCH(QByteArray, input);
    QFETCH(int, head);
    QFETCH(bool, inMessage);
    ConnectionProtocol protocol;
    QList<ParsedRequest> taken;
    QCOMPARE(receiveTaking(protocol, input, 0, taken), size_t(input.size()));
    QCOMPARE(protocol.headInProgress(), quint64(head));
    QCOMPARE(protocol.inMessage(), inMessage);
    // A head in progress is always read on, whatever waits.
    if (head)
        QVERIFY(protocol.acceptsInput());
    for (const ParsedRequest &r : taken)
        protocol.respond(r.id, 200, "ok");
    protocol.takeOutput();
    // With the answers given and taken out, only a message still arriving can keep the connection
    // from being idle.
    QCOMPARE(protocol.isIdle(), !inMessage);
}

void TestConnectionProtocol::expiredHead_data()
{
    QTest::addColumn<QByteArray>("input");
    // How many of the requests taken are answered before the head expires;
    // the rest are answered after it.
    QTest::addColumn<int>("answeredBefore");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("finished");

    const QByteArray timeout408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\nHo") << 0 << timeout408 << true;
    QTest::newRow("after an answered request") << get("/1") + "GET /2" << 1 << ok200 + timeout408 << true;
    // Its answer waits for the one before it.
    QTest::newRow("behind a request in its handler") << get("/1") + "GET /2" << 0 << ok200 + timeout408 << true;
    // An empty line begins no head, so expireHead() has nothing to end and the connection stays
    // open.
    QTest::newRow("between requests") << get("/1") + "\r\n" << 1 << ok200 << false;
    QTest::newRow("in a body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab") << 0 << QByteArray()
                               << false;
}

// Output is taken before and after the expiry and joined, so rows that differ only in when the
// first request is answered expect the same bytes.
void TestConnectionProtocol::expiredHead()
{
    QFETCH(QByteArray, input);
    QFETCH(int, answeredBefore);
    QFETCH(QByteArray, output);
    QFETCH(bool, finished);
    ConnectionProtocol protocol;
    QList<ParsedRequest> taken;
    receiveTaking(protocol, input, 0, taken);
    QByteArray out;
    for (int i = 0; i < answeredBefore; ++i)
        protocol.respond(taken[i].id, 200, "ok");
    out += protocol.takeOutput();
    protocol.expireHead();
    for (int i = answeredBefore; i < taken.size(); ++i)
        protocol.respond(taken[i].id, 200, "ok");
    out += protocol.takeOutput();
    QCOMPARE(out, output);
    QCOMPARE(protocol.isFinished(), finished);
    QCOMPARE(protocol.isStopped(), finished);
    if (finished) {
        QCOMPARE(protocol.headInProgress(), quint64(0));
        // The bytes that would have carried a cut head further come too late and are not taken.
        QCOMPARE(protocol.receive("T/1.1\r\n\r\n", 9), size_t(0));
    }
}

void TestConnectionProtocol::expiredBody_data()
{
    QTest::addColumn<QByteArray>("input");
    // How many of the requests taken are answered before the body's time is
    // looked at; the rest are answered after it expires.
    QTest::addColumn<int>("answeredBefore");
    // Whether a body is timed then (the client has been asked for it).
    QTest::addColumn<bool>("timed");
    QTest::addColumn<QByteArray>("output");
    // A request is still arriving at the end.
    QTest::addColumn<bool>("arriving");

    const QByteArray timeout408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const QByteArray continue100 = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray postHead = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const QByteArray expecting = "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    const QByteArray chunkedStart = chunked({"hello"});
    QTest::newRow("in a body") << postHead + "ab" << 0 << true << timeout408 << false;
    // Cuts after "he", inside a chunk that announced five bytes, so the body is still open when it
    // expires.
    QTest::newRow("in a chunked body") << chunkedStart.left(chunkedStart.indexOf("hello") + 2) << 0 << true
                                       << timeout408 << false;
    // This client did not wait to be asked, so the interim answer still goes out, and the 408
    // follows it.
    QTest::newRow("body sent before its 100 Continue") << expecting + "ab" << 0 << true << continue100 + timeout408
                                                       << false;
    // Its head filled the last pending slot: its body is read on all the
    // same, and timed.
    QTest::newRow("behind the pending cap")
        << get("/1").repeated(ConnectionProtocol::MaxPendingRequests - 1) + postHead + "ab" << 0 << true
        << ok200.repeated(ConnectionProtocol::MaxPendingRequests - 1) + timeout408 << false;
    // The client waits for its "100 Continue", which waits for the answer
    // before it: not the client's time.
    QTest::newRow("100 Continue owed") << get("/1") + expecting << 0 << false << ok200 + continue100 << true;
    // The same input as the row before, but the first request is answered in time. That sends the
    // "100 Continue", and from then on the missing body is the client's to deliver.
    QTest::newRow("100 Continue sent") << get("/1") + expecting << 1 << true << ok200 + continue100 + timeout408
                                       << false;
    QTest::newRow("in a head") << QByteArray("POST / HTTP/1.1\r\nContent-Le") << 0 << false << QByteArray() << true;
    QTest::newRow("between requests") << postHead + "abcde" << 1 << false << ok200 << false;
}

void TestConnectionProtocol::expiredBody()
{
    QFETCH(QByteArray, input);
    QFETCH(int, answeredBefore);
    QFETCH(bool, timed);
    QFETCH(QByteArray, output);
    QFETCH(bool, arriving);
    ConnectionProtocol protocol;
    QList<ParsedRequest> taken;
    QCOMPARE(receiveTaking(protocol, input, 0, taken), size_t(input.size()));
    QByteArray out;
    for (int i = 0; i < answeredBefore; ++i)
        protocol.respond(taken[i].id, 200, "ok");
    out += protocol.takeOutput();
    // Checked after the output has been taken, because a body that waits for its "100 Continue" is
    // timed only once that has gone out.
    QCOMPARE(protocol.bodyInProgress() != 0, timed);
    // A message that has begun is read on even when it holds the last pending slot; otherwise its
    // time could run out through no delay of the client.
    if (protocol.inMessage())
        QVERIFY(protocol.acceptsInput());
    // What the caller does not time, it does not expire.
    if (timed)
        protocol.expireBody();
    for (int i = answeredBefore; i < taken.size(); ++i)
        protocol.respond(taken[i].id, 200, "ok");
    out += protocol.takeOutput();
    QCOMPARE(out, output);
    // In these rows nothing but the expiry ends the connection, so it is finished exactly when a
    // body was timed.
    QCOMPARE(protocol.isFinished(), timed);
    QCOMPARE(protocol.inMessage(), arriving);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestConnectionProtocol)
#include "tst_connectionprotocol.moc"
