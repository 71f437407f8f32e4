#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace zarn::test {

// The test image server (testbed/httpserver.py), started for one test and
// stopped with this object. See that script for its routes.
class HttpTestServer
{
public:
    // Serves rootDir; logPath, when given, receives one line per request.
    // On 127.0.0.1 at a free port unless port and bind say otherwise
    // ("0.0.0.0", 80: the maker's server as a module's name look-up finds
    // it; only inside the sandbox's own network namespace).
    explicit HttpTestServer(const QString &rootDir, const QString &logPath = QString(), int port = 0,
                            const QString &bind = QString());
    ~HttpTestServer();

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>/" + path
    QString url(const QString &path = QString()) const;
    QString root() const { return m_root; }

    // Puts a file (directories made as needed) where the server finds it as
    // path; false when it cannot be written.
    bool serve(const QString &path, const QByteArray &data) const;
    // The paths asked for so far (query strings kept), in the order of the
    // log; empty without a log.
    QStringList requests() const;

private:
    QProcess m_process;
    QString m_root;
    QString m_logPath;
    int m_port = 0;
};

} // namespace zarn::test
