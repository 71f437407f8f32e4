#include "httptestserver.h"

namespace zarn::test {

HttpTestServer::HttpTestServer(const QString &rootDir, const QString &logPath)
{
    QStringList args{QStringLiteral(ZARN_TESTBED_DIR "/httpserver.py"), QStringLiteral("--root"), rootDir};
    if (!logPath.isEmpty())
        args << QStringLiteral("--log") << logPath;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"), args);
    if (!m_process.waitForStarted(10000))
        return;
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

} // namespace zarn::test
