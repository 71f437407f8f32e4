// HTTP load benchmark: wrk against GET /status of the real main window on a
// simulated module (inside the test sandbox, port 8080 of its own network
// namespace) while an installation writes an image to the simulated eMMC's
// loop device, and, in the same run and the same event loop, against a
// hand-written server that answers every request with a fixed status body
// and does nothing else. Prints requests per second, p99 latency and errors
// of both and their ratios.
//
//   zarn_bench_http SECONDS CONNECTIONS          (bench/run-http.sh)

#include "benchcommon.h"

#include "httptestserver.h"
#include "imagefixtures.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "mainwindow.h"
#include "modalanswer.h"
#include "progressslideshowdialog.h"
#include "resources.h"
#include "sandbox.h"
#include "simulatedmodule.h"
#include "windowtest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace zarn::test;

namespace {

const int kBarePort = 8081;
const int kFloorPort = 8082;
// The image the installation writes, and how fast the server hands it out:
// slow enough that the installation outlasts both measurements.
const int kImageMiB = 96;
const int kRateBytesPerSecond = 4 * 1024 * 1024;

// Runs an event loop until the process has ended. A real one: QTest::qWait
// sleeps between its rounds of events, and every request arriving then
// would wait for the sleep to end.
bool waitForEnd(QProcess &process, int ms)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    QEventLoop loop;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return process.state() == QProcess::NotRunning;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The best an HTTP answer to a status request can be in this event loop:
// whatever arrives, each request head gets the same fixed answer (the body
// is the installer's own "installing" status), no parsing, no state.
class BareServer
{
public:
    explicit BareServer(quint16 port)
    {
        const QByteArray body = "{\n    \"status\": \"installing\"\n}\n";
        m_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        m_server.listen(QHostAddress::LocalHost, port);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &pending = m_pending[socket];
                    pending += socket->readAll();
                    int end;
                    while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
                        pending.remove(0, end + 4);
                        socket->write(m_answer);
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }
    bool isListening() const { return m_server.isListening(); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// The same server alone in a thread of its own, away from the window: what
// this machine's loopback and scheduler allow at best.
class FloorThread : public QThread
{
public:
    explicit FloorThread(quint16 port)
        : m_port(port)
    {
    }
    ~FloorThread() override
    {
        quit();
        wait();
    }

protected:
    void run() override
    {
        BareServer server(m_port);
        exec();
    }

private:
    quint16 m_port;
};

struct WrkResult {
    bool ran = false;
    double requestsPerSecond = 0;
    double p50Ms = -1;
    double p90Ms = -1;
    double p99Ms = -1;
    qint64 errors = -1;
    qint64 requests = 0;
    QString output;
};

double toMs(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    if (unit == QLatin1String("us"))
        return v / 1000.0;
    if (unit == QLatin1String("s"))
        return v * 1000.0;
    return v;
}

// Runs wrk in its own process while this thread's event loop goes on.
WrkResult runWrk(quint16 port, int seconds, int connections)
{
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    wrk.start(QStringLiteral("wrk"), {QStringLiteral("-t2"), QStringLiteral("-c%1").arg(connections),
                                      QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--timeout"),
                                      QStringLiteral("2s"), QStringLiteral("--latency"),
                                      QStringLiteral("http://127.0.0.1:%1/status").arg(port)});
    WrkResult r;
    if (!wrk.waitForStarted(5000))
        return r;
    waitForEnd(wrk, (seconds + 30) * 1000);
    r.output = QString::fromUtf8(wrk.readAll());
    r.ran = wrk.exitStatus() == QProcess::NormalExit && wrk.exitCode() == 0;
    const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    auto percentile = [&](const char *p) {
        const QRegularExpression re(QStringLiteral("\\n\\s+%1%\\s+([0-9.]+)(us|ms|s)").arg(QLatin1String(p)));
        const QRegularExpressionMatch pm = re.match(r.output);
        return pm.hasMatch() ? toMs(pm.captured(1), pm.captured(2)) : -1.0;
    };
    r.p50Ms = percentile("50");
    r.p90Ms = percentile("90");
    r.p99Ms = percentile("99");
    const QRegularExpression total(QStringLiteral("\\n\\s+([0-9]+) requests in"));
    const QRegularExpression socketErrors(
        QStringLiteral("Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)"));
    const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses: ([0-9]+)"));
    QRegularExpressionMatch m = rps.match(r.output);
    if (m.hasMatch())
        r.requestsPerSecond = m.captured(1).toDouble();
    m = total.match(r.output);
    if (m.hasMatch())
        r.requests = m.captured(1).toLongLong();
    r.errors = 0;
    m = socketErrors.match(r.output);
    if (m.hasMatch())
        for (int i = 1; i <= 4; ++i)
            r.errors += m.captured(i).toLongLong();
    m = non2xx.match(r.output);
    if (m.hasMatch())
        r.errors += m.captured(1).toLongLong();
    return r;
}

void print(const char *name, const WrkResult &r)
{
    std::printf("%-26s requests/s %7.0f   p50 %6.3f ms   p90 %6.3f ms   p99 %7.3f ms   errors %lld\n", name,
                r.requestsPerSecond, r.p50Ms, r.p90Ms, r.p99Ms, static_cast<long long>(r.errors));
}

} // namespace

int main(int argc, char **argv)
{
    enterSandbox(argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    zarn::initResources();
    zarn::bench::installQuietMessageHandler();
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5;
    const int connections = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 16;

    Sandbox &sb = Sandbox::instance();
    sb.reset();
    ModuleSpec spec;
    spec.userAreaBytes = qint64(kImageMiB + 64) << 20;
    SimulatedModule module(spec);

    const QString served = sb.makeTempDir(QStringLiteral("served"));
    {
        QFile data(served + QStringLiteral("/data.img"));
        QFile random(QStringLiteral("/dev/urandom"));
        if (!data.open(QIODevice::WriteOnly) || !random.open(QIODevice::ReadOnly))
            return 2;
        for (int i = 0; i < kImageMiB; ++i)
            data.write(random.read(1 << 20));
    }
    HttpTestServer server(served);
    if (!server.isRunning())
        return 2;

    const std::unique_ptr<MainWindow> windowOwner = makeWindow(module);
    MainWindow &window = *windowOwner;
    if (!window.initialize())
        return 2;
    window.show();

    const QVariantMap image = downloadedImage(
        imageDescription(QStringLiteral("Load Image"), {QStringLiteral("0027")}, rawDataOnEmmc(kImageMiB + 16, kImageMiB)),
        QStringLiteral("/var/volatile/load-image"), server.url(QStringLiteral("throttle/%1/").arg(kRateBytesPerSecond)));
    Access::imageList(window)->addImages({image});

    BareServer bare(kBarePort);
    if (!bare.isListening())
        return 2;

    FloorThread floorThread(kFloorPort);
    floorThread.start();
    runEventLoopFor(200);

    // The same before the installation, for comparison.
    const WrkResult idleZarn = runWrk(8080, seconds, connections);
    const WrkResult idleHandWritten = runWrk(kBarePort, seconds, connections);
    const WrkResult floor = runWrk(kFloorPort, seconds, connections);

    ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
    WrkResult zarn, handWritten;
    bool installingThroughout = false;
    bool measured = false;
    QElapsedTimer installation;
    // Measured from inside the installation's own event loops, as a client
    // on the network meets them.
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ProgressSlideshowDialog *slideshow = Access::slideshow(window);
        if (measured || !slideshow || !slideshow->isVisible() || Access::status(window) != STATUS_INSTALLING)
            return;
        measured = true;
        probe.stop();
        // Let the writer get going.
        runEventLoopFor(1000);
        zarn = runWrk(8080, seconds, connections);
        handWritten = runWrk(kBarePort, seconds, connections);
        installingThroughout = Access::status(window) == STATUS_INSTALLING && Access::slideshow(window);
    });
    probe.start();

    QProcess install;
    installation.start();
    install.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-X"),
                                           QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                           QStringLiteral("{\"image_id\":0}"),
                                           QStringLiteral("http://127.0.0.1:8080/images")});
    waitForEnd(install, 600000);
    const qint64 installMs = installation.elapsed();

    if (!zarn.ran || !handWritten.ran) {
        std::fprintf(stderr, "wrk failed:\n%s\n%s\n", qPrintable(zarn.output), qPrintable(handWritten.output));
        return 1;
    }
    std::printf("wrk -t2 -c%d -d%ds GET /status on loopback, during an installation of %d MiB at %d MiB/s "
                "(installation %.1f s, answered %s, %s)\n",
                connections, seconds, kImageMiB, kRateBytesPerSecond >> 20, installMs / 1000.0,
                install.readAll().constData(), completion.count() == 1 ? "installed" : "NOT installed");
    print("installer", zarn);
    print("hand-written, same loop", handWritten);
    std::printf("idle, before the installation:\n");
    print("installer", idleZarn);
    print("hand-written, same loop", idleHandWritten);
    print("hand-written, own thread", floor);
    std::printf("ratio requests/s installer / hand-written: %.2f\n",
                handWritten.requestsPerSecond > 0 ? zarn.requestsPerSecond / handWritten.requestsPerSecond : 0.0);
    std::printf("ratio p99 installer / hand-written: %.2f\n",
                handWritten.p99Ms > 0 ? zarn.p99Ms / handWritten.p99Ms : 0.0);
    std::printf("installation ran throughout both measurements: %s\n", installingThroughout ? "yes" : "no");
    const bool goal = zarn.errors == 0 && zarn.p99Ms >= 0 && zarn.p99Ms < 5.0;
    std::printf("goal (0 errors, p99 under 5 ms): %s\n", goal ? "met" : "NOT met");
    return installingThroughout && completion.count() == 1 ? 0 : 1;
}
