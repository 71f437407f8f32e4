#pragma once

#include "qhttptypes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

namespace qhttp::detail {
class Connection;
}

namespace qhttp::server {

// The answer to one request. The server owns it, like its request. Answers
// on one connection go out in request order: one that is ended before an
// earlier request's is held back until then.
class QHttpResponse : public QObject
{
    Q_OBJECT
public:
    ~QHttpResponse() override;

    // 200 unless set.
    void setStatusCode(StatusCode code);
    // Sends the status and the body (the server adds the headers HTTP needs).
    // Only the first call counts; when the client has gone it is dropped.
    void end(const QByteArray &body = QByteArray());

private:
    friend class qhttp::detail::Connection;
    QHttpResponse(qhttp::detail::Connection *connection, quint64 id);

    QPointer<qhttp::detail::Connection> m_connection;
    quint64 m_id;
    StatusCode m_status = StatusCode::Ok;
    bool m_ended = false;
};

} // namespace qhttp::server
