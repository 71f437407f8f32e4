#pragma once

#include <QProcess>
#include <QString>

namespace zarn::test {

// The test image server (testbed/httpserver.py) on 127.0.0.1, started
// for one test and stopped with this object. See that script for its routes.
class HttpTestServer
{
public:
    // Serves rootDir; logPath, when given, receives one line per request.
    explicit HttpTestServer(const QString &rootDir, const QString &logPath = QString());
    ~HttpTestServer();

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>/" + path
    QString url(const QString &path = QString()) const;

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace zarn::test
