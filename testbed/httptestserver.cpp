/*
 * Runs a Python HTTP server as a child process for the lifetime of the object. The constructor
 * blocks until the child prints its port, which url() then uses; serve() puts files under the
 * served root, and requests() reads back the log.
 */
#include "httptestserver.h"

#include "testhelpers.h"

namespace zarn::test {

HttpTestServer::HttpTestServer(const QString &rootDir, const QString &logPath, int port, const QString &bind)
    : m_root(rootDir)
    , m_logPath(logPath)
{
    QStringList args{QStringLiteral(ZARN_TESTBED_DIR "/httpserver.py"), QStringLiteral("--root"), rootDir};
    if (!logPath.isEmpty())
        args << QStringLiteral("--log") << logPath;
    if (port > 0)
        args << QStringLiteral("--port") << QString::number(port);
    if (!bind.isEmpty())
        args << QStringLiteral("--bind") << bind;
    // Standard output stays readable here for the port line, while errors go to the parent's own
    // stderr.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"), args);
    if (!m_process.waitForStarted(10000))
        return;
    // Output may arrive in pieces, so "PORT 80" without its newline waits for more. The first
    // whole line ends the loop, whatever it says.
    while (m_process.waitForReadyRead(10000)) {
        if (!m_process.canReadLine())
            continue;
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("PORT "))
            m_port = line.mid(5).toInt();
        break;
    }
}

HttpTestServer::~HttpTestServer()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString HttpTestServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port) + path;
}

bool HttpTestServer::serve(const QString &path, const QByteArray &data) const
{
    return writeFile(m_root + QLatin1Char('/') + path, data);
}

QStringList HttpTestServer::requests() const
{
    QStringList r;
    if (m_logPath.isEmpty())
        return r;
    const QList<QByteArray> lines = readFile(m_logPath).split('\n');
    // The second space-separated field is kept: "GET /a" gives "/a".
    for (const QByteArray &line : lines)
        if (!line.isEmpty())
            r << QString::fromUtf8(line.split(' ').value(1));
    return r;
}

} // namespace zarn::test
