#include "qhttpserver.h"

#include "qhttpconnection.h"

#include <QTcpServer>

#include <unistd.h>

namespace qhttp::detail {

// Hands accepted sockets over as descriptors: the connections drive them
// themselves (see Connection).
class Listener : public QTcpServer
{
public:
    Listener(QObject *parent, std::function<void(qintptr)> accepted)
        : QTcpServer(parent), m_accepted(std::move(accepted))
    {
    }

protected:
    void incomingConnection(qintptr socket) override { m_accepted(socket); }

private:
    std::function<void(qintptr)> m_accepted;
};

} // namespace qhttp::detail

namespace qhttp::server {

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent), m_listener(new detail::Listener(this, [this](qintptr socket) { accept(socket); }))
{
}

QHttpServer::~QHttpServer()
{
    m_listener->close();
    const auto connections = findChildren<detail::Connection *>(QString(), Qt::FindDirectChildrenOnly);
    for (detail::Connection *connection : connections) {
        connection->disconnect(this);
        delete connection;
    }
}

bool QHttpServer::listen(const QString &port, Handler handler)
{
    bool digits = !port.isEmpty() && port.size() <= 5;
    for (const QChar c : port)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const uint number = digits ? port.toUInt() : 0;
    if (!digits || number > 65535) {
        m_error = QStringLiteral("Not a TCP port: \"%1\"").arg(port);
        return false;
    }
    return listen(QHostAddress::Any, quint16(number), std::move(handler));
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, Handler handler)
{
    m_error.clear();
    if (m_listener->isListening()) {
        m_error = QStringLiteral("Already listening on port %1").arg(m_listener->serverPort());
        return false;
    }
    m_handler = std::move(handler);
    return m_listener->listen(address, port);
}

bool QHttpServer::isListening() const
{
    return m_listener->isListening();
}

quint16 QHttpServer::serverPort() const
{
    return m_listener->serverPort();
}

QString QHttpServer::errorString() const
{
    return m_error.isEmpty() ? m_listener->errorString() : m_error;
}

void QHttpServer::setIdleTimeout(int msecs)
{
    m_idleTimeoutMs = msecs;
}

void QHttpServer::accept(qintptr socket)
{
    if (!m_handler) {
        ::close(int(socket));
        return;
    }
    auto *connection = new detail::Connection(socket, m_handler, m_idleTimeoutMs, this);
    ++m_connections;
    connect(connection, &QObject::destroyed, this, [this] {
        if (--m_connections < MaxConnections)
            m_listener->resumeAccepting();
    });
    if (m_connections >= MaxConnections)
        m_listener->pauseAccepting();
}

} // namespace qhttp::server
