#pragma once

// Helpers of the main window's network tests: an HTTP client that never
// blocks the GUI thread (curl in its own process), and a small image server
// in the test's own event loop that holds chosen answers back until the test
// lets them go.

#include "imagefixtures.h"
#include "imagemapkeys.h"
#include "sandbox.h"
#include "testhelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace zarn::test {

// What an image server serves for a feed: a description of name for the
// simulated module's product (0027), and an image list naming the entries'
// descriptions (relative to the list).
inline QByteArray servedDescription(const QString &name)
{
    return QJsonDocument::fromVariant(
               imageDescription(name, {QStringLiteral("0027")}, {}, {{QStringLiteral("version"), QStringLiteral("1.0")}}))
        .toJson();
}
inline QByteArray servedImageList(const QStringList &entries)
{
    return QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("config_format"), 1},
                                                  {QStringLiteral("images"), entries}})
        .toJson();
}

// The description folders in the RAM disk whose names begin with prefix.
inline int descriptionFolders(const QString &prefix)
{
    return QDir(WorkPath::Volatile).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Runs action once, from inside whichever event loop runs at the time
// (the window's nested loops included), as soon as ready() holds. Checks
// made in action are recorded and compared afterwards: a failing QCOMPARE
// there could only leave the action.
class WhenReady
{
public:
    WhenReady(std::function<bool()> ready, std::function<void()> action)
        : m_ready(std::move(ready))
        , m_action(std::move(action))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_done || !m_ready())
                return;
            m_done = true;
            m_timer.stop();
            m_action();
        });
        m_timer.start();
    }
    bool done() const { return m_done; }

private:
    std::function<bool()> m_ready;
    std::function<void()> m_action;
    QTimer m_timer;
    bool m_done = false;
};

// One request to the installer's HTTP interface on 127.0.0.1:8080 (the
// sandbox's own network namespace), sent by curl. The GUI thread goes on
// with its event loop meanwhile, as it does for a real client.
class HttpCall
{
public:
    HttpCall(const QByteArray &method, const QByteArray &path, const QByteArray &body = QByteArray(),
             const QString &dir = QString())
    {
        // The sandbox's own scratch space: the host's /tmp is not the test's.
        const QString work = dir.isEmpty() ? Sandbox::instance().scratchDir() : dir;
        static int serial = 0;
        ++serial;
        m_bodyFile = QStringLiteral("%1/http-answer-%2").arg(work).arg(serial);
        QStringList args{QStringLiteral("-s"),
                         QStringLiteral("--path-as-is"),
                         QStringLiteral("--max-time"),
                         QStringLiteral("90"),
                         QStringLiteral("-H"),
                         QStringLiteral("Expect:"),
                         QStringLiteral("-o"),
                         m_bodyFile,
                         QStringLiteral("-w"),
                         QStringLiteral("%{http_code}"),
                         QStringLiteral("-X"),
                         QString::fromLatin1(method)};
        if (method != "GET") {
            m_requestFile = QStringLiteral("%1/http-request-%2").arg(work).arg(serial);
            writeFile(m_requestFile, body);
            args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                 << QStringLiteral("--data-binary") << QLatin1Char('@') + m_requestFile;
        }
        args << QStringLiteral("http://127.0.0.1:8080") + QString::fromLatin1(path);
        m_process.start(QStringLiteral("curl"), args);
        m_process.waitForStarted(5000);
    }
    ~HttpCall()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        QFile::remove(m_bodyFile);
        if (!m_requestFile.isEmpty())
            QFile::remove(m_requestFile);
    }

    bool isDone() const { return m_process.state() == QProcess::NotRunning; }
    // Runs the event loop until the answer is there.
    bool wait(int ms = 30000)
    {
        return waitUntil([this] { return isDone(); }, ms);
    }
    // The status code; 0 when no answer came (connection closed, refused).
    int code()
    {
        wait();
        if (!m_codeRead) {
            m_code = m_process.readAllStandardOutput().toInt();
            m_codeRead = true;
        }
        return m_code;
    }
    QByteArray body()
    {
        wait();
        return readFile(m_bodyFile);
    }
    // Ends curl: the client goes away.
    void abandon()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QString m_bodyFile;
    QString m_requestFile;
    int m_code = 0;
    bool m_codeRead = false;
};

// A request answered at once: status and body.
struct HttpAnswer {
    int code = 0;
    QByteArray body;
};
inline HttpAnswer http(const QByteArray &method, const QByteArray &path, const QByteArray &body = QByteArray())
{
    HttpCall call(method, path, body);
    HttpAnswer a;
    a.code = call.code();
    a.body = call.body();
    return a;
}

// Adds a feed through POST /feeds; the answer's status code.
inline int postFeed(const QString &url)
{
    return http("POST", "/feeds", "{\"feed_url\":\"" + url.toUtf8() + "\"}").code;
}

// Serves files from memory on 127.0.0.1 in the test's own event loop (so it
// answers while the window runs nested loops). Paths in held get no answer
// until release(path).
class GatedServer
{
public:
    GatedServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(path);
    }
    void serve(const QString &path, const QByteArray &data) { m_files.insert(QLatin1Char('/') + path, data); }
    void hold(const QString &path) { m_held.insert(QLatin1Char('/') + path); }
    void release(const QString &path)
    {
        const QString p = QLatin1Char('/') + path;
        m_held.remove(p);
        const QList<QTcpSocket *> waiting = m_waiting.values(p);
        m_waiting.remove(p);
        for (QTcpSocket *socket : waiting)
            answer(socket, p);
    }
    // True when path is held, was asked for, and every client that waits for
    // it has closed its connection: a download that was stopped, which the
    // answer can no longer reach.
    bool clientsGone(const QString &path) const
    {
        const QList<QTcpSocket *> waiting = m_waiting.values(QLatin1Char('/') + path);
        for (QTcpSocket *socket : waiting)
            if (socket->state() != QAbstractSocket::UnconnectedState)
                return false;
        return !waiting.isEmpty();
    }
    // Paths asked for, in order (query strings cut off).
    QStringList requests() const { return m_requests; }
    bool waitForRequest(const QString &path, int ms = 10000)
    {
        return waitUntil([this, path] { return m_requests.contains(QLatin1Char('/') + path); }, ms);
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffer.clear();
        QString path = QString::fromLatin1(requestLine.value(1));
        path = path.left(path.indexOf(QLatin1Char('?')) < 0 ? path.size() : path.indexOf(QLatin1Char('?')));
        m_requests << path;
        if (m_held.contains(path)) {
            m_waiting.insert(path, socket);
            return;
        }
        answer(socket, path);
    }
    void answer(QTcpSocket *socket, const QString &path)
    {
        const bool found = m_files.contains(path);
        const QByteArray body = found ? m_files.value(path) : QByteArray("not found");
        socket->write((found ? QByteArray("HTTP/1.1 200 OK\r\n") : QByteArray("HTTP/1.1 404 Not Found\r\n"))
                      + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
                      + body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QString, QByteArray> m_files;
    QSet<QString> m_held;
    QMultiMap<QString, QTcpSocket *> m_waiting;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QStringList m_requests;
};

} // namespace zarn::test
