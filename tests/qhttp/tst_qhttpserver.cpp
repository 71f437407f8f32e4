// The HTTP server layer on real sockets in the sandbox's network namespace:
// curl for well-behaved clients, raw sockets for hostile ones, and handlers
// that answer late, out of order or from inside nested event loops.

#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"
#include "testmain.h"

#include <QEventLoop>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qhttp;
using namespace qhttp::server;

namespace {

struct Answer
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Takes the complete answers (interim ones included) from data starting at
// pos and returns where the first incomplete one starts.
int parseAnswers(const QByteArray &data, int pos, QList<Answer> &answers)
{
    for (;;) {
        const int headEnd = data.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return pos;
        const QList<QByteArray> lines = data.mid(pos, headEnd - pos).split('\n');
        Answer a;
        a.status = lines.value(0).split(' ').value(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            a.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const int length = a.headers.value("content-length", "0").toInt();
        if (data.size() < headEnd + 4 + length)
            return pos;
        a.body = data.mid(headEnd + 4, length);
        answers << a;
        pos = headEnd + 4 + length;
    }
}

// Runs an event loop until done() holds or ms have passed. Unlike
// QTest::qWaitFor it does not sleep between rounds, which would throttle
// big transfers; it is also the kind of nested loop the installer's dialogs
// run inside a handler.
bool loopUntil(const std::function<bool()> &done, int ms)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Loopback addresses other than 127.0.0.1 make peers of their own.
QHostAddress peer(int n)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(n));
}

// A client that writes exactly the bytes it is given, from a loopback address
// of its choice.
class RawClient : public QObject
{
public:
    // A receiveBuffer in bytes keeps the kernel and the socket from taking
    // in much more than that for a client that does not read.
    explicit RawClient(quint16 port, bool reading = true, const QHostAddress &from = QHostAddress::LocalHost,
                       int receiveBuffer = 0)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            if (this->reading)
                received += socket.readAll();
        });
        // Also a connection closed before the client saw it established.
        connect(&socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                closed = true;
        });
        this->reading = reading;
        socket.bind(from);
        if (receiveBuffer > 0) {
            socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
            socket.setReadBufferSize(receiveBuffer);
        }
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool waitConnected()
    {
        return loopUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }
    const QList<Answer> &answers()
    {
        parsed = parseAnswers(received, parsed, m_answers);
        return m_answers;
    }
    bool waitAnswers(int n, int ms = 10000)
    {
        return loopUntil([&] { return answers().size() >= n; }, ms);
    }
    bool waitClosed(int ms = 5000)
    {
        return loopUntil([this] { return closed; }, ms);
    }
    void startReading()
    {
        reading = true;
        socket.setReadBufferSize(0);
        received += socket.readAll();
    }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    bool reading = true;

private:
    int parsed = 0;
    QList<Answer> m_answers;
};

// A client that closes its sending side after the request, as "nc -N" and
// shell scripts do, and then reads the answer to its end.
class HalfClosingClient
{
public:
    HalfClosingClient(quint16 port, const QByteArray &request)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                    && ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()
                    && ::shutdown(m_fd, SHUT_WR) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~HalfClosingClient() { ::close(m_fd); }
    // Reads until the server closes; false on a time-out or a reset.
    bool readToEnd(int ms = 5000)
    {
        bool reset = false;
        const bool ended = loopUntil(
            [&] {
                char buffer[4096];
                for (;;) {
                    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        received.append(buffer, int(n));
                        continue;
                    }
                    reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                    return n == 0 || reset;
                }
            },
            ms);
        return ended && !reset;
    }
    bool connected = false;
    QByteArray received;

private:
    int m_fd;
};

struct CurlResult
{
    int exitCode = -1;
    QByteArray body;
    int status = 0;
    int connects = -1;
};

// curl, run asynchronously: the test's event loop (and so the server) keeps
// running while it waits. Every transfer writes its body followed by a
// marker line with its status and the number of new connections it made.
class Curl
{
public:
    explicit Curl(const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "20", "-w", marker} + args);
    }
    // After "--next", curl needs its options again.
    static QStringList next() { return {"--next", "-sS", "--max-time", "20", "-w", marker}; }
    static constexpr const char *marker = "\n@@%{http_code} %{num_connects}@@\n";
    QList<CurlResult> wait()
    {
        QList<CurlResult> results;
        if (!QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, 30000)) {
            process.kill();
            process.waitForFinished();
            return results;
        }
        QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        if (!err.isEmpty())
            qWarning("curl: %s", err.constData());
        int pos = 0;
        for (;;) {
            const int marker = out.indexOf("\n@@", pos);
            if (marker < 0)
                break;
            const int endMarker = out.indexOf("@@\n", marker + 3);
            const QList<QByteArray> fields = out.mid(marker + 3, endMarker - marker - 3).split(' ');
            CurlResult r;
            r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            r.body = out.mid(pos, marker - pos);
            r.status = fields.value(0).toInt();
            r.connects = fields.value(1).toInt();
            results << r;
            pos = endMarker + 3;
        }
        if (results.isEmpty()) {
            CurlResult r;
            r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            results << r;
        }
        return results;
    }
    QProcess process;
};

CurlResult curlOne(const QStringList &args)
{
    Curl curl(args);
    return curl.wait().value(0);
}

QByteArray get(const QByteArray &path, const QByteArray &extra = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

// Runs a nested event loop for ms, as the installer's dialogs do inside a
// handler.
void nestedLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

class TestQHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listensOnPortText();
    void refusesBadPortText_data();
    void refusesBadPortText();
    void curlGetAndPost_data();
    void curlGetAndPost();
    void curlKeepsConnectionAlive();
    void percentEncodedPathArrivesInUrl();
    void rawKeepAliveAndHead();
    void http10ClosesAfterAnswer();
    void pipelinedAnswersKeepRequestOrder();
    void laterRequestsServedDuringNestedLoop();
    void clientGoneWhileHandlerInNestedLoop();
    void clientGoneMidBody();
    void halfClosingClientGetsAnswers();
    void bodyCap_data();
    void bodyCap();
    void curlBodyCap();
    void continueBeforeBody();
    void headerCap_data();
    void headerCap();
    void malformedRequests_data();
    void malformedRequests();
    void idleConnectionsClose();
    void busyHandlerKeepsConnection();
    void pipeliningWithoutReadingIsBounded();
    void unreadAnswersHoldBackReading();
    void collectLimitRefuses();
    void manyConcurrentConnections();
    void connectionsBeyondTheLimitWait();
    void slowRequestIsCut_data();
    void slowRequestIsCut();
    void headInTimeIsServed();
    void stalledAnswerIsDropped();
    void peerAddressIsCapped();
    void idleConnectionGivesWay();
    void slowClientsGiveWay_data();
    void slowClientsGiveWay();
    void newcomersMustShowTheirRequest();
    void freshConnectionKeepsItsSlot();
    void expiredHeadsFreeTheirSlots();
    void answersBeyondTheOutputCapWait();
    void headBegunIsReadOnOverTheCap();
    void nextHeadWaitsForUnsentAnswers();

private:
    void startServer();
    QList<qhttp::detail::Connection *> connections() const
    {
        return server->findChildren<qhttp::detail::Connection *>(QString(), Qt::FindDirectChildrenOnly);
    }
    int connectionCount() const { return connections().size(); }
    // Connections that hold a slot (newcomers beyond the caps do not).
    int openCount(const QHostAddress &from = QHostAddress()) const
    {
        int open = 0;
        for (const qhttp::detail::Connection *c : connections())
            open += c->isOpen() && !c->isNewcomer() && (from.isNull() || c->peer() == from) ? 1 : 0;
        return open;
    }
    int newcomerCount() const
    {
        int newcomers = 0;
        for (const qhttp::detail::Connection *c : connections())
            newcomers += c->isOpen() && c->isNewcomer() ? 1 : 0;
        return newcomers;
    }
    // Every connection (from `from`) that has sent nothing since it connected
    // has been open past the server's grace: it counts as idle now.
    bool silentPastGrace(const QHostAddress &from = QHostAddress())
    {
        return loopUntil(
            [&] {
                for (const qhttp::detail::Connection *c : connections()) {
                    if (c->isOpen() && (from.isNull() || c->peer() == from) && c->silentSince() >= 0
                        && qhttp::detail::Connection::now() - c->silentSince() <= server->slowGrace())
                        return false;
                }
                return true;
            },
            10000);
    }
    // Every open connection with a slot is slow: its request is arriving or
    // its answer waits.
    bool allSlow() const
    {
        for (const qhttp::detail::Connection *c : connections()) {
            if (c->isOpen() && !c->isNewcomer() && c->slowSince() < 0)
                return false;
        }
        return true;
    }
    // The server has seen what every open connection sent.
    bool noneIdle() const
    {
        for (const qhttp::detail::Connection *c : connections()) {
            if (c->isIdle())
                return false;
        }
        return true;
    }
    // Opens count connections, the i-th from from(i), one after the other so
    // that they are accepted in this order; then each sends first, all at
    // once, and the server has seen it. Clients that do not read take in
    // little. Empty when that fails.
    std::vector<std::unique_ptr<RawClient>> openClients(int count, const std::function<QHostAddress(int)> &from,
                                                        const QByteArray &first, bool reading = true);
    // Fills every slot: MaxConnectionsPerPeer connections from each of the
    // peers 10, 11, ... (as the cap allows), each sending first.
    std::vector<std::unique_ptr<RawClient>> fillSlots(const QByteArray &first)
    {
        return openClients(QHttpServer::MaxConnections,
                           [](int i) { return peer(10 + i / QHttpServer::MaxConnectionsPerPeer); }, first);
    }

    std::unique_ptr<QHttpServer> server;
    quint16 port = 0;
    // What the handler does at end(); by default it echoes method, decoded
    // path and body.
    std::function<void(QHttpRequest *, QHttpResponse *)> onEnd;
    QStringList handled;
    int started = 0;
};

void TestQHttpServer::init()
{
    handled.clear();
    started = 0;
    onEnd = [this](QHttpRequest *request, QHttpResponse *response) {
        const QString path = request->url().path(QUrl::FullyDecoded);
        handled << path;
        response->setStatusCode(StatusCode::Ok);
        response->end(QByteArray::number(int(request->method())) + ' ' + path.toUtf8() + '\n'
                      + request->collectedData());
    };
    server.reset(new QHttpServer);
}

void TestQHttpServer::cleanup()
{
    server.reset();
}

std::vector<std::unique_ptr<RawClient>> TestQHttpServer::openClients(int count,
                                                                     const std::function<QHostAddress(int)> &from,
                                                                     const QByteArray &first, bool reading)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    const int before = openCount();
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new RawClient(port, reading, from(i), reading ? 0 : 4096));
        if (!clients.back()->waitConnected() || !loopUntil([&] { return openCount() == before + i + 1; }, 5000))
            return {};
    }
    // Sent only once all are in, so that whatever deadline it starts does
    // not count the time the others took to connect.
    if (!first.isEmpty()) {
        for (auto &c : clients)
            c->send(first);
        if (!loopUntil([&] { return noneIdle(); }, 5000))
            return {};
    }
    return clients;
}

void TestQHttpServer::startServer()
{
    QVERIFY(server->listen(QHostAddress::LocalHost, 0, [this](QHttpRequest *request, QHttpResponse *response) {
        ++started;
        request->collectData();
        connect(request, &QHttpRequest::end, request, [this, request, response] { onEnd(request, response); });
    }));
    port = server->serverPort();
    QVERIFY(port != 0);
}

void TestQHttpServer::listensOnPortText()
{
    // The installer's own port: fine here, in the sandbox's network namespace.
    QVERIFY(server->listen(QStringLiteral("8080"), [](QHttpRequest *request, QHttpResponse *response) {
        request->collectData();
        connect(request, &QHttpRequest::end, request, [response] { response->end("banner"); });
    }));
    QCOMPARE(server->serverPort(), quint16(8080));
    const CurlResult r = curlOne({"http://127.0.0.1:8080/"});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("banner"));

    QHttpServer second;
    QVERIFY(!second.listen(QStringLiteral("8080"), {}));
    QVERIFY(!second.errorString().isEmpty());
}

void TestQHttpServer::refusesBadPortText_data()
{
    QTest::addColumn<QString>("port");
    for (const char *text : {"", "80x", "-1", "65536", " 80", "+80", "0x50", "123456"})
        QTest::newRow(text) << QString::fromLatin1(text);
}

void TestQHttpServer::refusesBadPortText()
{
    QFETCH(QString, port);
    QVERIFY(!server->listen(port, {}));
    QVERIFY(!server->isListening());
    QVERIFY(server->errorString().contains(QStringLiteral("Not a TCP port")));
}

void TestQHttpServer::curlGetAndPost_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("data"); // sent from a file when not empty
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("get") << "/status" << QStringList() << QByteArray() << QByteArray("1 /status\n");
    QTest::newRow("post json") << "/images" << QStringList{"-H", "Content-Type: application/json"}
                               << QByteArray("{\"image_id\": 0}") << QByteArray("3 /images\n{\"image_id\": 0}");
    QTest::newRow("post empty") << "/feeds" << QStringList{"-X", "POST"} << QByteArray() << QByteArray("3 /feeds\n");
    QTest::newRow("put") << "/feeds" << QStringList{"-X", "PUT"} << QByteArray("x") << QByteArray("4 /feeds\nx");
    QTest::newRow("delete") << "/feeds" << QStringList{"-X", "DELETE"} << QByteArray() << QByteArray("0 /feeds\n");
    // Bodies over 1 KiB make curl ask for "100 Continue" first.
    QByteArray big(300000, 'q');
    for (int i = 0; i < big.size(); i += 1000)
        big[i] = char('a' + i / 1000 % 26);
    QTest::newRow("post 300 KB") << "/big" << QStringList() << big << QByteArray("3 /big\n") + big;
    QTest::newRow("chunked post") << "/c" << QStringList{"-H", "Transfer-Encoding: chunked"} << big
                                  << QByteArray("3 /c\n") + big;
}

void TestQHttpServer::curlGetAndPost()
{
    QFETCH(QString, path);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, body);
    startServer();
    QTemporaryFile file;
    if (!data.isEmpty()) {
        QVERIFY(file.open());
        file.write(data);
        file.flush();
        args << "--data-binary" << "@" + file.fileName();
    }
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    QElapsedTimer timer;
    timer.start();
    const CurlResult r = curlOne(args);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), body.size());
    QCOMPARE(r.body, body);
    // Not held up by a "100 Continue" that never came (curl waits 1 s).
    QVERIFY2(timer.elapsed() < 900, qPrintable(QString::number(timer.elapsed())));
}

void TestQHttpServer::curlKeepsConnectionAlive()
{
    startServer();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    Curl curl(QStringList{base + "/a"} + Curl::next() + QStringList{"--data-binary", "body", base + "/b"}
              + Curl::next() + QStringList{base + "/c"});
    const QList<CurlResult> results = curl.wait();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results[0].body, QByteArray("1 /a\n"));
    QCOMPARE(results[1].body, QByteArray("3 /b\nbody"));
    QCOMPARE(results[2].body, QByteArray("1 /c\n"));
    QCOMPARE(results[0].connects, 1);
    QCOMPARE(results[1].connects, 0);
    QCOMPARE(results[2].connects, 0);
}

void TestQHttpServer::percentEncodedPathArrivesInUrl()
{
    startServer();
    QUrl seen;
    onEnd = [&seen](QHttpRequest *request, QHttpResponse *response) {
        seen = request->url();
        response->end();
    };
    const CurlResult r = curlOne({QStringLiteral("http://127.0.0.1:%1/fe%65ds/a%20b%2Fc?x=%41").arg(port)});
    QCOMPARE(r.status, 200);
    QCOMPARE(seen.path(QUrl::FullyDecoded), QStringLiteral("/feeds/a b/c"));
    QCOMPARE(seen.query(QUrl::FullyDecoded), QStringLiteral("x=A"));
}

void TestQHttpServer::rawKeepAliveAndHead()
{
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(get("/one"));
    QVERIFY(client.waitAnswers(1));
    client.send(post("/two", "2"));
    QVERIFY(client.waitAnswers(2));
    client.send(get("/three"));
    QVERIFY(client.waitAnswers(3));
    const QList<Answer> answers = client.answers();
    QCOMPARE(answers[0].body, QByteArray("1 /one\n"));
    QCOMPARE(answers[1].body, QByteArray("3 /two\n2"));
    QCOMPARE(answers[2].body, QByteArray("1 /three\n"));
    QCOMPARE(answers[2].status, 200);
    QVERIFY(!answers[2].headers.contains("connection"));

    // HEAD: the length of the body it would have had, but no body.
    client.received.clear();
    client.send("HEAD /four HTTP/1.1\r\nHost: t\r\n\r\n");
    QVERIFY(QTest::qWaitFor([&] { return client.received.endsWith("\r\n\r\n"); }, 5000));
    QTest::qWait(50);
    QCOMPARE(client.received, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"));
    QVERIFY(!client.closed);
}

void TestQHttpServer::http10ClosesAfterAnswer()
{
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send("GET /old HTTP/1.0\r\n\r\n");
    QVERIFY(client.waitAnswers(1));
    QCOMPARE(client.answers()[0].headers.value("connection"), QByteArray("close"));
    QVERIFY(client.waitClosed());
}

void TestQHttpServer::pipelinedAnswersKeepRequestOrder()
{
    startServer();
    QStringList ended;
    onEnd = [&ended](QHttpRequest *request, QHttpResponse *response) {
        const QString path = request->url().path();
        const int delay = path == "/slow" ? 300 : path == "/mid" ? 100 : 0;
        QTimer::singleShot(delay, response, [&ended, path, response] {
            ended << path;
            response->end(path.toUtf8());
        });
    };
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(get("/slow") + post("/mid", "m") + get("/fast"));
    QVERIFY(client.waitAnswers(3));
    QCOMPARE(ended, (QStringList{"/fast", "/mid", "/slow"}));
    const QList<Answer> answers = client.answers();
    QCOMPARE(answers[0].body, QByteArray("/slow"));
    QCOMPARE(answers[1].body, QByteArray("/mid"));
    QCOMPARE(answers[2].body, QByteArray("/fast"));
}

void TestQHttpServer::laterRequestsServedDuringNestedLoop()
{
    startServer();
    QStringList events;
    RawClient same(port);
    std::unique_ptr<RawClient> other;
    bool otherServed = false;
    bool sameHeldBack = false;
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        const QString path = request->url().path();
        events << "start " + path;
        if (path == "/install") {
            // While the "installation" runs: the request behind it on the
            // same connection, and another connection, are served.
            other.reset(new RawClient(port));
            other->send(get("/status2"));
            otherServed = loopUntil([&] { return other->answers().size() == 1 && events.contains("end /status"); },
                                    5000);
            // The pipelined answer waits for the one before it.
            sameHeldBack = same.received.isEmpty();
        }
        events << "end " + path;
        response->end(path.toUtf8());
    };
    QVERIFY(same.waitConnected());
    same.send(get("/install") + get("/status"));
    QVERIFY(same.waitAnswers(2));
    QVERIFY(otherServed);
    QVERIFY(sameHeldBack);
    QCOMPARE(events, (QStringList{"start /install", "start /status", "end /status", "start /status2",
                                  "end /status2", "end /install"}));
    QCOMPARE(same.answers()[0].body, QByteArray("/install"));
    QCOMPARE(same.answers()[1].body, QByteArray("/status"));
    QCOMPARE(other->answers()[0].body, QByteArray("/status2"));
}

void TestQHttpServer::clientGoneWhileHandlerInNestedLoop()
{
    startServer();
    QPointer<QHttpRequest> request;
    QPointer<QHttpResponse> response;
    bool survived = false;
    bool done = false;
    std::unique_ptr<RawClient> client(new RawClient(port));
    onEnd = [&](QHttpRequest *req, QHttpResponse *res) {
        request = req;
        response = res;
        // The client goes away while the "installation" runs; its deferred
        // deletions are processed in this very loop.
        QTimer::singleShot(50, [&client] { client->socket.abort(); });
        nestedLoop(400);
        survived = request && response;
        // Still usable after the loop: what the handler reads for its answer.
        const QByteArray body = req->collectedData() + req->url().path().toUtf8();
        res->setStatusCode(StatusCode::BadRequest);
        res->end(body);
        res->end(body);
        done = true;
    };
    QVERIFY(client->waitConnected());
    client->send(post("/images", "{\"image_id\": 1}"));
    QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
    QVERIFY(survived);
    // Released after the handler is done, and the connection with them.
    QVERIFY(QTest::qWaitFor([&] { return !request && !response && connectionCount() == 0; }, 2000));

    // The server still serves.
    const CurlResult r = curlOne({QStringLiteral("http://127.0.0.1:%1/after").arg(port)});
    QCOMPARE(r.status, 400);
}

void TestQHttpServer::clientGoneMidBody()
{
    startServer();
    {
        RawClient client(port);
        QVERIFY(client.waitConnected());
        client.send("POST /images HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{\"image_");
        QVERIFY(QTest::qWaitFor([&] { return connectionCount() == 1; }, 2000));
        QTest::qWait(50);
        client.socket.abort();
    }
    QVERIFY(QTest::qWaitFor([&] { return connectionCount() == 0; }, 2000));
    QCOMPARE(started, 0);
    const CurlResult r = curlOne({QStringLiteral("http://127.0.0.1:%1/after").arg(port)});
    QCOMPARE(r.status, 200);
}

void TestQHttpServer::halfClosingClientGetsAnswers()
{
    startServer();
    onEnd = [](QHttpRequest *request, QHttpResponse *response) {
        // One answers at once, the other after a nested loop.
        if (request->url().path() == "/slow")
            nestedLoop(200);
        response->end(request->url().path().toUtf8());
    };
    HalfClosingClient client(port, get("/slow") + post("/fast", "x"));
    QVERIFY(client.connected);
    QVERIFY(client.readToEnd());
    QList<Answer> answers;
    parseAnswers(client.received, 0, answers);
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers[0].body, QByteArray("/slow"));
    QCOMPARE(answers[1].body, QByteArray("/fast"));

    // Half a request, then the end of input: nothing to answer, closed.
    HalfClosingClient partial(port, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    QVERIFY(partial.readToEnd());
    QCOMPARE(partial.received, QByteArray());
    QVERIFY(QTest::qWaitFor([&] { return connectionCount() == 0; }, 2000));
}

void TestQHttpServer::bodyCap_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // What the handler got ("3 /images\n" is echoed before it).
    QTest::addColumn<int>("bodySize");

    const int cap = int(MaxBodySize);
    const QByteArray head = "POST /images HTTP/1.1\r\nHost: t\r\nContent-Length: ";
    QTest::newRow("exactly the cap") << head + QByteArray::number(cap) + "\r\n\r\n" << QByteArray(cap, 'a') << 200 << cap;
    // Refused on the announced length alone: the body is not waited for.
    QTest::newRow("one byte over, announced") << head + QByteArray::number(cap + 1) + "\r\n\r\n" << QByteArray()
                                              << 400 << 0;
    QTest::newRow("far over, announced, body sent") << head + "104857600\r\n\r\n" << QByteArray(4 * cap, 'b')
                                                    << 400 << 0;
    const QByteArray chunkedHead = "POST /images HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray half(cap / 2, 'c');
    const QByteArray halfChunk = QByteArray::number(half.size(), 16) + "\r\n" + half + "\r\n";
    QTest::newRow("chunked, exactly the cap") << chunkedHead << halfChunk + halfChunk + "0\r\n\r\n" << 200 << cap;
    QTest::newRow("chunked, one byte over") << chunkedHead << halfChunk + halfChunk + "1\r\nx\r\n0\r\n\r\n" << 400 << 0;
    QTest::newRow("chunked, endless") << chunkedHead << halfChunk + halfChunk + halfChunk + halfChunk << 400 << 0;
}

void TestQHttpServer::bodyCap()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, bodySize);
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(head + body + get("/next"));
    QVERIFY(client.waitAnswers(1));
    const Answer answer = client.answers()[0];
    QCOMPARE(answer.status, status);
    if (status == 200) {
        QCOMPARE(answer.body.size(), 10 + bodySize);
        QVERIFY(client.waitAnswers(2));
        QVERIFY(!client.closed);
    } else {
        QCOMPARE(answer.headers.value("connection"), QByteArray("close"));
        QVERIFY(client.waitClosed());
        QCOMPARE(client.answers().size(), 1);
        QCOMPARE(started, 0);
    }
}

void TestQHttpServer::curlBodyCap()
{
    startServer();
    QTemporaryFile exact, over;
    QVERIFY(exact.open() && over.open());
    exact.write(QByteArray(int(MaxBodySize), 'e'));
    over.write(QByteArray(int(MaxBodySize) + 1, 'o'));
    exact.flush();
    over.flush();
    const QString url = QStringLiteral("http://127.0.0.1:%1/images").arg(port);
    CurlResult r = curlOne({url, "--data-binary", "@" + exact.fileName()});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), 10 + int(MaxBodySize));
    r = curlOne({url, "--data-binary", "@" + over.fileName()});
    QCOMPARE(r.status, 400);
    QCOMPARE(started, 1);
}

void TestQHttpServer::continueBeforeBody()
{
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    QVERIFY(client.waitAnswers(1));
    QCOMPARE(client.answers()[0].status, 100);
    client.send("body");
    QVERIFY(client.waitAnswers(2));
    QCOMPARE(client.answers()[1].body, QByteArray("3 /e\nbody"));
}

void TestQHttpServer::headerCap_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const int cap = int(MaxHeaderSize);
    QTest::newRow("header under the cap") << get("/", "X-A: " + QByteArray(cap - 100, 'a') + "\r\n") << 200;
    QTest::newRow("header over the cap") << get("/", "X-A: " + QByteArray(cap, 'a') + "\r\n") << 400;
    QTest::newRow("many headers over the cap") << get("/", QByteArray("X-B: bbbbbbbbbbbbbbbbbbbbbbbbbb\r\n").repeated(cap / 30))
                                               << 400;
    QTest::newRow("target over the cap") << get("/" + QByteArray(cap, 't')) << 400;
    // Never ends its head: refused at the cap, not buffered further.
    QTest::newRow("endless header") << "GET / HTTP/1.1\r\nX-C: " + QByteArray(4 * cap, 'c') << 400;
}

void TestQHttpServer::headerCap()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(request);
    QVERIFY(client.waitAnswers(1));
    QCOMPARE(client.answers()[0].status, status);
    if (status == 400)
        QVERIFY(client.waitClosed());
}

void TestQHttpServer::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("garbage") << QByteArray("HELLO THERE\r\n\r\n");
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    QTest::newRow("unknown method") << QByteArray("FETCH / HTTP/1.1\r\n\r\n");
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n");
    QTest::newRow("version 2") << QByteArray("GET / HTTP/2.0\r\n\r\n");
    QTest::newRow("space in target") << QByteArray("GET /a b HTTP/1.1\r\n\r\n");
    QTest::newRow("bad escape in target") << QByteArray("GET /%g0 HTTP/1.1\r\n\r\n");
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n");
    QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n");
    QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
    QTest::newRow("length and chunked") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\n"
                                                      "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
    QTest::newRow("bad chunk") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
}

void TestQHttpServer::malformedRequests()
{
    QFETCH(QByteArray, request);
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(request + get("/never"));
    QVERIFY(client.waitAnswers(1));
    QCOMPARE(client.answers()[0].status, 400);
    QVERIFY(client.waitClosed());
    QCOMPARE(client.answers().size(), 1);
    QCOMPARE(started, 0);
}

void TestQHttpServer::idleConnectionsClose()
{
    server->setIdleTimeout(300);
    startServer();
    RawClient silent(port);
    RawClient partial(port);
    RawClient served(port);
    QVERIFY(silent.waitConnected() && partial.waitConnected() && served.waitConnected());
    partial.send("GET / HTTP/1.1\r\nHost:");
    served.send(get("/x"));
    QVERIFY(served.waitAnswers(1));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(silent.waitClosed(3000));
    QVERIFY(partial.waitClosed(3000));
    QVERIFY(served.waitClosed(3000));
    QVERIFY(timer.elapsed() >= 150);
    QVERIFY(QTest::qWaitFor([&] { return connectionCount() == 0; }, 2000));
}

void TestQHttpServer::busyHandlerKeepsConnection()
{
    server->setIdleTimeout(200);
    startServer();
    onEnd = [](QHttpRequest *, QHttpResponse *response) {
        QTimer::singleShot(700, response, [response] { response->end("late"); });
    };
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(get("/slow"));
    QVERIFY(client.waitAnswers(1, 3000));
    QCOMPARE(client.answers()[0].body, QByteArray("late"));
    // Idle again afterwards.
    QVERIFY(client.waitClosed(2000));
}

void TestQHttpServer::pipeliningWithoutReadingIsBounded()
{
    startServer();
    const int max = qhttp::detail::ConnectionProtocol::MaxPendingRequests;
    QList<QPair<QByteArray, QPointer<QHttpResponse>>> held;
    onEnd = [&held](QHttpRequest *request, QHttpResponse *response) {
        held << qMakePair(request->url().path().toUtf8(), QPointer<QHttpResponse>(response));
    };
    RawClient client(port);
    QVERIFY(client.waitConnected());
    const int count = 200;
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests += post("/" + QByteArray::number(i), QByteArray(1000, 'p'));
    client.send(requests);
    QVERIFY(QTest::qWaitFor([&] { return held.size() == max; }, 5000));
    QTest::qWait(200);
    QCOMPARE(held.size(), max);

    // Answers (newest first) let the rest in, a few at a time.
    while (client.answers().size() < count) {
        QVERIFY(QTest::qWaitFor([&] { return !held.isEmpty() || client.answers().size() == count; }, 5000));
        QVERIFY(held.size() <= max);
        while (!held.isEmpty()) {
            const auto entry = held.takeLast();
            QVERIFY(entry.second);
            entry.second->end(entry.first);
        }
    }
    QCOMPARE(started, count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(client.answers()[i].body, "/" + QByteArray::number(i));
}

void TestQHttpServer::unreadAnswersHoldBackReading()
{
    startServer();
    const QByteArray big(256 * 1024, 'z');
    onEnd = [&big](QHttpRequest *, QHttpResponse *response) { response->end(big); };
    RawClient client(port, false);
    QVERIFY(client.waitConnected());
    // The socket's receive buffer must not swallow everything.
    client.socket.setReadBufferSize(64 * 1024);
    QByteArray requests;
    const int count = 200; // 50 MB of answers
    for (int i = 0; i < count; ++i)
        requests += get("/" + QByteArray::number(i));
    client.send(requests);
    QVERIFY(QTest::qWaitFor([&] { return started > 0; }, 5000));
    int before = -1;
    for (int tries = 0; tries < 20 && before != started; ++tries) {
        before = started;
        QTest::qWait(100);
    }
    qInfo("handled while the client did not read: %d", started);
    QVERIFY2(started < count / 4, qPrintable(QString::number(started)));
    client.startReading();
    QVERIFY(client.waitAnswers(count, 30000));
    QCOMPARE(started, count);
}

void TestQHttpServer::collectLimitRefuses()
{
    QVERIFY(server->listen(QHostAddress::LocalHost, 0, [this](QHttpRequest *request, QHttpResponse *response) {
        ++started;
        request->collectData(10);
        connect(request, &QHttpRequest::end, request, [response] { response->end("took it"); });
    }));
    port = server->serverPort();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    client.send(post("/a", "0123456789") + post("/b", "0123456789a") + get("/never"));
    QVERIFY(client.waitClosed());
    const QList<Answer> answers = client.answers();
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers[0].body, QByteArray("took it"));
    QCOMPARE(answers[1].status, 400);
}

void TestQHttpServer::manyConcurrentConnections()
{
    startServer();
    onEnd = [](QHttpRequest *request, QHttpResponse *response) {
        // Some answer at once, some later, so that they overlap.
        const int delay = request->url().path().size() % 3 * 20;
        QTimer::singleShot(delay, response, [request, response] { response->end(request->url().path().toUtf8()); });
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    // As many from each address as one address may have.
    for (int i = 0; i < 60; ++i)
        clients.emplace_back(new RawClient(port, true, peer(2 + i / QHttpServer::MaxConnectionsPerPeer)));
    std::vector<std::unique_ptr<Curl>> curls;
    for (int i = 0; i < 10; ++i)
        curls.emplace_back(new Curl({QStringLiteral("http://127.0.0.1:%1/curl%2").arg(port).arg(i)}));
    for (auto &c : clients)
        QVERIFY(c->waitConnected());
    for (size_t i = 0; i < clients.size(); ++i)
        clients[i]->send(get("/c" + QByteArray::number(int(i))) + get("/d" + QByteArray::number(int(i))));
    for (size_t i = 0; i < clients.size(); ++i) {
        QVERIFY(clients[i]->waitAnswers(2));
        QCOMPARE(clients[i]->answers()[0].body, "/c" + QByteArray::number(int(i)));
        QCOMPARE(clients[i]->answers()[1].body, "/d" + QByteArray::number(int(i)));
    }
    for (size_t i = 0; i < curls.size(); ++i) {
        const CurlResult r = curls[i]->wait().value(0);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, "/curl" + QByteArray::number(int(i)));
    }
}

void TestQHttpServer::connectionsBeyondTheLimitWait()
{
    startServer();
    const int count = QHttpServer::MaxConnections + 30;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i)
        clients.emplace_back(new RawClient(port, true, peer(2 + i % 12)));
    for (auto &c : clients)
        c->send(get("/", "Connection: close\r\n"));
    int maxSeen = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            maxSeen = qMax(maxSeen, openCount());
            for (auto &c : clients) {
                if (!c->closed || c->answers().size() != 1)
                    return false;
            }
            return true;
        },
        20000));
    QVERIFY(maxSeen <= QHttpServer::MaxConnections);
    QCOMPARE(started, count);
}

void TestQHttpServer::slowRequestIsCut_data()
{
    // Which deadline is short here: the head's or the body's.
    QTest::addColumn<bool>("body");
    // A first request is sent in two pieces, cut here, well in time.
    QTest::addColumn<int>("cut");
    // The slow request begins so, then a byte follows now and then.
    QTest::addColumn<QByteArray>("slow");

    const int headEnd = post("/first", "0123456789").indexOf("\r\n\r\n") + 4;
    QTest::newRow("head") << false << 10 << QByteArray("GET /slow HTTP/1.1\r\nX-Drip: ");
    QTest::newRow("body") << true << headEnd + 4
                          << QByteArray("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
}

void TestQHttpServer::slowRequestIsCut()
{
    QFETCH(bool, body);
    QFETCH(int, cut);
    QFETCH(QByteArray, slow);
    if (body)
        server->setBodyTimeout(400);
    else
        server->setHeadTimeout(400);
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    // The next request's deadline is its own, not this one's.
    const QByteArray first = post("/first", "0123456789");
    client.send(first.left(cut));
    QTest::qWait(100);
    client.send(first.mid(cut));
    QVERIFY(client.waitAnswers(1));
    QTest::qWait(150);

    // A byte now and then does not extend it.
    QElapsedTimer sinceStart;
    sinceStart.start();
    client.send(slow);
    QTimer drip;
    connect(&drip, &QTimer::timeout, &client, [&client] { client.send("d"); });
    drip.start(50);
    QVERIFY(client.waitAnswers(2, 10000));
    const qint64 elapsed = sinceStart.elapsed();
    drip.stop();
    // (Coarse timers may fire up to 5 % early.)
    QVERIFY2(elapsed >= 360, qPrintable(QString::number(elapsed)));
    QCOMPARE(client.answers()[1].status, 408);
    QCOMPARE(client.answers()[1].headers.value("connection"), QByteArray("close"));
    QVERIFY(client.waitClosed());
    QCOMPARE(handled, QStringList{"/first"});
}

void TestQHttpServer::headInTimeIsServed()
{
    server->setHeadTimeout(400);
    startServer();
    RawClient client(port);
    QVERIFY(client.waitConnected());
    // A head in pieces within the deadline (about 100 ms), and then a body
    // that takes longer than it (a second): the deadline ends with the head.
    const QByteArray request = post("/p", "0123456789");
    const int headEnd = request.indexOf("\r\n\r\n") + 4;
    int sent = 0;
    QTimer pieces;
    connect(&pieces, &QTimer::timeout, &client, [&] {
        const int piece = sent < headEnd ? qMin(headEnd / 5 + 1, headEnd - sent) : 1;
        client.send(request.mid(sent, piece));
        sent += piece;
        pieces.setInterval(sent < headEnd ? 20 : 100);
        if (sent == request.size())
            pieces.stop();
    });
    pieces.start(20);
    QVERIFY(client.waitAnswers(1, 10000));
    QCOMPARE(client.answers()[0].status, 200);
    QCOMPARE(client.answers()[0].body, QByteArray("3 /p\n0123456789"));
    QVERIFY(!client.closed);
}

void TestQHttpServer::stalledAnswerIsDropped()
{
    server->setSendTimeout(1000);
    startServer();
    const QByteArray big(2 * 1024 * 1024, 'b');
    onEnd = [&big](QHttpRequest *, QHttpResponse *response) { response->end(big); };
    // One client takes nothing of its answer, the other takes a little
    // every 50 ms: that is progress, however slow.
    RawClient stalled(port, false, QHostAddress::LocalHost, 4096);
    RawClient sipping(port, false, QHostAddress::LocalHost, 64 * 1024);
    QVERIFY(stalled.waitConnected() && sipping.waitConnected());
    stalled.send(get("/big"));
    sipping.send(get("/big"));
    QTimer sip;
    connect(&sip, &QTimer::timeout, &sipping, [&sipping] { sipping.received += sipping.socket.readAll(); });
    sip.start(50);
    QVERIFY(sipping.waitAnswers(1, 30000));
    QCOMPARE(sipping.answers()[0].body.size(), big.size());
    QVERIFY(!sipping.closed);
    // The stalled one was dropped on the server, which still holds the
    // other.
    QVERIFY(loopUntil([&] { return openCount() == 1; }, 10000));
    QCOMPARE(stalled.answers().size(), 0);
}

void TestQHttpServer::peerAddressIsCapped()
{
    startServer();
    const int cap = QHttpServer::MaxConnectionsPerPeer;
    QList<QPointer<QHttpResponse>> held;
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        handled << request->url().path();
        if (request->url().path() == "/held")
            held << response;
        else
            response->end(request->url().path().toUtf8());
    };
    // One address with as many requests in the handler's hands as it may
    // have connections: none of them can give way.
    std::vector<std::unique_ptr<RawClient>> greedy = openClients(cap, [](int) { return peer(2); }, get("/held"));
    QVERIFY(!greedy.empty());
    QVERIFY(loopUntil([&] { return held.size() == cap; }, 5000));
    std::vector<std::unique_ptr<RawClient>> beyond;
    for (int i = 0; i < 5; ++i) {
        beyond.emplace_back(new RawClient(port, true, peer(2)));
        beyond.back()->send(get("/beyond"));
    }
    // Closed at once: not even let in to wait for a slot.
    int newcomers = 0;
    QVERIFY(loopUntil(
        [&] {
            newcomers = qMax(newcomers, newcomerCount());
            return std::all_of(beyond.begin(), beyond.end(), [](const auto &c) { return c->closed; });
        },
        5000));
    QCOMPARE(newcomers, 0);
    for (auto &c : beyond)
        QCOMPARE(c->answers().size(), 0);
    // Others are served, and the address keeps what it had.
    RawClient other(port, true, peer(3));
    other.send(get("/other"));
    QVERIFY(other.waitAnswers(1));
    QCOMPARE(other.answers()[0].status, 200);
    for (auto &c : greedy)
        QVERIFY(!c->closed);
    QCOMPARE(handled.count("/held"), cap);
    QVERIFY(!handled.contains("/beyond"));
    for (auto &response : held)
        response->end("held");
    for (auto &c : greedy)
        QVERIFY(c->waitAnswers(1));

    // An address at its cap with idle connections: its own connection idle
    // the longest gives way (the second, as the first has just been used).
    std::vector<std::unique_ptr<RawClient>> keepAlive;
    for (int i = 0; i < cap; ++i) {
        keepAlive.emplace_back(new RawClient(port, true, peer(4)));
        QVERIFY(keepAlive.back()->waitConnected());
    }
    QVERIFY(QTest::qWaitFor([&] { return openCount(peer(4)) == cap; }, 5000));
    QVERIFY(silentPastGrace(peer(4)));
    keepAlive[0]->send(get("/used"));
    QVERIFY(keepAlive[0]->waitAnswers(1));
    RawClient newcomer(port, true, peer(4));
    newcomer.send(get("/newcomer"));
    QVERIFY(newcomer.waitAnswers(1));
    QVERIFY(keepAlive[1]->waitClosed());
    for (int i = 0; i < cap; ++i)
        QVERIFY2(i == 1 || !keepAlive[i]->closed, qPrintable(QString::number(i)));
    for (auto &c : greedy)
        QVERIFY(!c->closed);
}

void TestQHttpServer::idleConnectionGivesWay()
{
    startServer();
    // Every slot taken by connections that sent nothing (as a peer that
    // reconnects now and then leaves them), one of them just used.
    std::vector<std::unique_ptr<RawClient>> clients = fillSlots(QByteArray());
    QVERIFY(!clients.empty());
    QVERIFY(silentPastGrace());
    clients[0]->send(get("/used"));
    QVERIFY(clients[0]->waitAnswers(1));

    // A new client takes the slot of the one idle the longest, at once.
    RawClient newcomer(port, true, peer(99));
    newcomer.send(get("/status"));
    QVERIFY(newcomer.waitAnswers(1));
    QCOMPARE(newcomer.answers()[0].body, QByteArray("1 /status\n"));
    QVERIFY(clients[1]->waitClosed());
    QTest::qWait(100);
    int closed = 0;
    for (auto &c : clients)
        closed += c->closed ? 1 : 0;
    QCOMPARE(closed, 1);
    QVERIFY(openCount() <= QHttpServer::MaxConnections);
}

void TestQHttpServer::slowClientsGiveWay_data()
{
    // What each slow client sends first, and then every 100 ms.
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("drip");
    // False for clients that do not read their answers.
    QTest::addColumn<bool>("reading");
    // The new client comes from the address the slow ones fill to its cap,
    // else from another while the slow ones, from several, fill the server.
    QTest::addColumn<bool>("ownAddress");

    const QByteArray head = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    const QByteArray body = "POST /feeds HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n{\"feed_url\": \"";
    for (const bool own : {true, false}) {
        const char *where = own ? "own address" : "other addresses";
        QTest::newRow(qPrintable(QStringLiteral("slow heads, %1").arg(where))) << head << QByteArray("h") << true << own;
        QTest::newRow(qPrintable(QStringLiteral("slow bodies, %1").arg(where))) << body << QByteArray("b") << true << own;
        QTest::newRow(qPrintable(QStringLiteral("unread answers, %1").arg(where)))
            << get("/big") << QByteArray() << false << own;
    }
}

void TestQHttpServer::slowClientsGiveWay()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, drip);
    QFETCH(bool, reading);
    QFETCH(bool, ownAddress);
    // No deadline ends a slow client here: only a new client's need does.
    for (auto set : {&QHttpServer::setIdleTimeout, &QHttpServer::setHeadTimeout, &QHttpServer::setBodyTimeout,
                     &QHttpServer::setSendTimeout})
        (server.get()->*set)(600000);
    startServer();
    const QByteArray big(600 * 1024, 'b');
    QList<QPointer<QHttpResponse>> held;
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        const QString path = request->url().path();
        handled << path;
        if (path == "/held")
            held << response;
        else
            response->end(path == "/big" ? big : path.toUtf8());
    };
    const int cap = ownAddress ? QHttpServer::MaxConnectionsPerPeer : QHttpServer::MaxConnections;
    const auto from = [ownAddress](int i) {
        return ownAddress ? peer(2) : peer(10 + i / QHttpServer::MaxConnectionsPerPeer);
    };

    // An honest client that pipelines, its first request in the handler's
    // hands when the new client comes, and its third still being written:
    // it has been arriving longer than any slow client's.
    RawClient honest(port, true, ownAddress ? peer(2) : peer(9));
    QVERIFY(honest.waitConnected());
    const QByteArray third = get("/b");
    honest.send(get("/held") + get("/a") + third.left(20));
    QVERIFY(loopUntil([&] { return held.size() == 1 && handled.contains("/a"); }, 5000));
    // The slow ones take every other slot.
    std::vector<std::unique_ptr<RawClient>> slow = openClients(cap - 1, from, start, reading);
    QVERIFY(!slow.empty());
    QVERIFY(loopUntil([&] { return allSlow(); }, 10000));
    QTimer dripping;
    connect(&dripping, &QTimer::timeout, this, [&] {
        for (auto &c : slow)
            c->send(drip);
    });
    if (!drip.isEmpty())
        dripping.start(100);

    RawClient newcomer(port, true, ownAddress ? peer(2) : peer(99));
    newcomer.send(get("/status"));
    QVERIFY(newcomer.waitAnswers(1));
    QCOMPARE(newcomer.answers()[0].body, QByteArray("/status"));
    // Exactly one slow client gave way.
    QCOMPARE(openCount(ownAddress ? peer(2) : QHostAddress()), cap);
    QVERIFY(!honest.closed);
    int closed = 0;
    for (auto &c : slow)
        closed += c->closed ? 1 : 0;
    QVERIFY(closed <= 1);

    // The honest client keeps its connection.
    honest.send(third.mid(20));
    held.first()->end("held");
    QVERIFY(honest.waitAnswers(3));
    honest.send(get("/c"));
    QVERIFY(honest.waitAnswers(4));
    QCOMPARE(honest.answers()[3].body, QByteArray("/c"));
    QVERIFY(!honest.closed);
    dripping.stop();
}

void TestQHttpServer::newcomersMustShowTheirRequest()
{
    // Long enough that nobody's time runs out while the newcomers come.
    server->setSlowGrace(2000);
    server->setHeadTimeout(600000);
    startServer();
    const int cap = QHttpServer::MaxConnectionsPerPeer;
    std::vector<std::unique_ptr<RawClient>> slow = openClients(cap, [](int) { return peer(2); },
                                                               "GET / HTTP/1.1\r\nX-Slow: ");
    QVERIFY(!slow.empty());

    // Newcomers with half a head each, more than may wait: the oldest give
    // way to the later ones.
    const int extra = 4;
    std::vector<std::unique_ptr<RawClient>> halves;
    for (int i = 0; i < QHttpServer::MaxNewcomers + extra; ++i) {
        halves.emplace_back(new RawClient(port, true, peer(2)));
        QVERIFY(halves.back()->waitConnected());
        halves.back()->send("GET / HTTP/1.1\r\nX-Half: ");
    }
    QVERIFY(loopUntil(
        [&] {
            for (int i = 0; i < extra; ++i) {
                if (!halves[i]->closed)
                    return false;
            }
            return newcomerCount() == QHttpServer::MaxNewcomers;
        },
        5000));
    // None of them took a slot, though every slow head is long past the
    // grace by the time their own runs out.
    for (auto &c : halves)
        QVERIFY(c->waitClosed(10000));
    QCOMPARE(newcomerCount(), 0);
    QCOMPARE(openCount(peer(2)), cap);
    for (auto &c : slow)
        QVERIFY(!c->closed);

    // One that shows its request at once takes the slot of a slow one.
    RawClient quick(port, true, peer(2));
    quick.send(get("/quick"));
    QVERIFY(quick.waitAnswers(1));
    QCOMPARE(quick.answers()[0].status, 200);
    QCOMPARE(openCount(peer(2)), cap);
}

void TestQHttpServer::freshConnectionKeepsItsSlot()
{
    // A client that has just connected has its request on the way: though
    // it has sent nothing yet, it is not idle, and a new client that comes
    // in the same moment takes a slow one's slot, not its.
    const int grace = 2000;
    server->setSlowGrace(grace);
    server->setHeadTimeout(600000);
    startServer();
    const int cap = QHttpServer::MaxConnectionsPerPeer;
    std::vector<std::unique_ptr<RawClient>> slow = openClients(cap - 1, [](int) { return peer(2); },
                                                               "GET / HTTP/1.1\r\nX-Slow: ");
    QVERIFY(!slow.empty());
    QVERIFY(loopUntil(
        [&] {
            for (const qhttp::detail::Connection *c : connections()) {
                if (c->slowSince() < 0 || qhttp::detail::Connection::now() - c->slowSince() <= grace)
                    return false;
            }
            return true;
        },
        10000));

    RawClient fresh(port, true, peer(2));
    QVERIFY(fresh.waitConnected());
    QVERIFY(loopUntil([&] { return openCount(peer(2)) == cap; }, 5000));
    RawClient newcomer(port, true, peer(2));
    newcomer.send(get("/newcomer"));
    QVERIFY(newcomer.waitAnswers(1));
    // A slow one gave way; the fresh one is served when its request comes.
    QCOMPARE(openCount(peer(2)), cap);
    fresh.send(get("/fresh"));
    QVERIFY(fresh.waitAnswers(1));
    QCOMPARE(fresh.answers()[0].body, QByteArray("1 /fresh\n"));
    QVERIFY(!fresh.closed);

    // Silent for longer, they are idle: a newcomer that came while they were
    // fresh takes the slot of the first once its grace is over.
    std::vector<std::unique_ptr<RawClient>> silent = openClients(cap, [](int) { return peer(3); }, QByteArray());
    QVERIFY(!silent.empty());
    RawClient waiting(port, true, peer(3));
    waiting.send(get("/waiting"));
    QVERIFY(waiting.waitAnswers(1));
    QVERIFY(silent[0]->waitClosed());
    QCOMPARE(openCount(peer(3)), cap);
}

void TestQHttpServer::expiredHeadsFreeTheirSlots()
{
    server->setHeadTimeout(2000);
    // No new client may take the slot of a slow head here: slots come free
    // only as their heads expire.
    server->setSlowGrace(60000);
    startServer();
    // Addresses at their cap take every slot with heads that never end:
    // none is idle.
    std::vector<std::unique_ptr<RawClient>> clients = fillSlots("GET / HTTP/1.1\r\nX-Slow: ");
    QVERIFY(!clients.empty());

    // Another peer waits for a slot, and gets one when the heads expire.
    RawClient waiting(port, true, peer(99));
    waiting.send(get("/status"));
    int maxOpen = 0;
    int headsOpenAtAnswer = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            maxOpen = qMax(maxOpen, openCount());
            if (waiting.answers().size() < 1)
                return false;
            headsOpenAtAnswer = openCount() - openCount(peer(99));
            return true;
        },
        10000));
    QVERIFY2(headsOpenAtAnswer < QHttpServer::MaxConnections, qPrintable(QString::number(headsOpenAtAnswer)));
    QCOMPARE(waiting.answers()[0].status, 200);
    QVERIFY(maxOpen <= QHttpServer::MaxConnections);
    for (auto &c : clients) {
        QVERIFY(c->waitClosed());
        QCOMPARE(c->answers().size(), 1);
        QCOMPARE(c->answers()[0].status, 408);
    }
}

void TestQHttpServer::answersBeyondTheOutputCapWait()
{
    startServer();
    // Answers held behind an unanswered request count like answers waiting
    // for the socket: a client that pipelines requests for big answers
    // behind a slow one makes the server hold the cap and one answer, not
    // one answer per request.
    const QByteArray big(600 * 1024, 'b');
    QPointer<QHttpResponse> held;
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        handled << request->url().path();
        if (request->url().path() == "/hold")
            held = response;
        else
            response->end(big);
    };
    RawClient client(port, false);
    QVERIFY(client.waitConnected());
    QByteArray requests = get("/hold");
    const int count = qhttp::detail::ConnectionProtocol::MaxPendingRequests - 1;
    for (int i = 0; i < count; ++i)
        requests += get("/" + QByteArray::number(i));
    client.send(requests);
    const int underCap = int((qhttp::detail::Connection::MaxUnsentOutput + big.size() - 1) / big.size());
    QVERIFY(QTest::qWaitFor([&] { return handled.size() == 1 + underCap; }, 5000));
    QTest::qWait(200);
    QCOMPARE(handled.size(), 1 + underCap);

    // The rest are served as the answers go out, in order.
    QVERIFY(held);
    held->end("held");
    client.startReading();
    QVERIFY(client.waitAnswers(1 + count, 20000));
    QCOMPARE(handled.size(), 1 + count);
    QCOMPARE(client.answers()[0].body, QByteArray("held"));
    for (int i = 1; i <= count; ++i)
        QCOMPARE(client.answers()[i].body.size(), big.size());
}

// An answer that the kernel's buffers cannot take whole from a client that
// does not read: most of it stays with the server, over its output cap.
const QByteArray &hugeAnswer()
{
    static const QByteArray huge(12 * 1024 * 1024, 'h');
    return huge;
}

void TestQHttpServer::headBegunIsReadOnOverTheCap()
{
    // A head the server has begun to read is read to its end, whatever
    // waits to go out: its deadline measures the client alone.
    server->setHeadTimeout(400);
    startServer();
    bool hugeGiven = false;
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        handled << request->url().path();
        const bool huge = request->url().path() == "/huge";
        const QByteArray body = huge ? hugeAnswer() : QByteArray("next");
        QTimer::singleShot(100, response, [&hugeGiven, huge, response, body] {
            response->end(body);
            hugeGiven = hugeGiven || huge;
        });
    };
    RawClient client(port, false);
    QVERIFY(client.waitConnected());
    client.socket.setReadBufferSize(64 * 1024);
    client.send(get("/huge") + "GET /next HTTP/1.1\r\n");
    // The huge answer goes out (and sticks) while the head is half there.
    QVERIFY(QTest::qWaitFor([&] { return hugeGiven; }, 5000));
    client.send("Host: t\r\n\r\n");
    // Longer than the head's deadline: a head left unread now would be
    // answered 408.
    QTest::qWait(500);
    client.startReading();
    QVERIFY(client.waitAnswers(2, 20000));
    QCOMPARE(client.answers()[0].body.size(), hugeAnswer().size());
    QCOMPARE(client.answers()[1].status, 200);
    QCOMPARE(client.answers()[1].body, QByteArray("next"));
}

void TestQHttpServer::nextHeadWaitsForUnsentAnswers()
{
    // While the answers wait for the client, the next request is not begun:
    // its head is not read (nor its body, which would be held), and not
    // timed.
    server->setHeadTimeout(300);
    startServer();
    onEnd = [&](QHttpRequest *request, QHttpResponse *response) {
        handled << request->url().path();
        response->end(request->url().path() == "/huge" ? hugeAnswer() : QByteArray("next"));
    };
    RawClient client(port, false);
    QVERIFY(client.waitConnected());
    client.socket.setReadBufferSize(64 * 1024);
    client.send(get("/huge"));
    QVERIFY(QTest::qWaitFor([&] { return handled.size() == 1; }, 5000));
    QTest::qWait(100);
    client.send("GET /next HTTP/1.1\r\n");
    QTest::qWait(600);
    client.startReading();
    QVERIFY(client.waitAnswers(1, 20000));
    client.send("Host: t\r\n\r\n");
    QVERIFY(client.waitAnswers(2));
    QCOMPARE(client.answers()[1].status, 200);
    QCOMPARE(client.answers()[1].body, QByteArray("next"));
}

ZARN_SANDBOX_TEST_MAIN(TestQHttpServer)
#include "tst_qhttpserver.moc"
