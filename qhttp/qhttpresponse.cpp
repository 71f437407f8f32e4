/*
 * Hands the handler's status and body to the connection under the request's id.
 */
#include "qhttpresponse.h"

#include "qhttpconnection.h"

namespace qhttp::server {

QHttpResponse::QHttpResponse(qhttp::detail::Connection *connection, quint64 id)
    : m_connection(connection), m_id(id)
{
}

QHttpResponse::~QHttpResponse() = default;

void QHttpResponse::setStatusCode(StatusCode code)
{
    m_status = code;
}

void QHttpResponse::end(const QByteArray &body)
{
    if (m_ended)
        return;
    // Once set, dispatchNext() no longer refuses the request over its collect limit.
    m_ended = true;
    if (m_connection)
        m_connection->answer(m_id, m_status, body);
}

} // namespace qhttp::server
