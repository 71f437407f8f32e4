/*
 * Holds a request's parsed parts for the handler; collectData() only records the limit, which the
 * connection checks once the handler has returned.
 */
#include "qhttprequest.h"

namespace qhttp {

QHttpAbstractInput::QHttpAbstractInput(QByteArray body, QObject *parent)
    : QObject(parent), m_body(std::move(body))
{
}

QHttpAbstractInput::~QHttpAbstractInput() = default;

void QHttpAbstractInput::collectData(qint64 atMost)
{
    m_collect = true;
    m_collectLimit = atMost;
}

QByteArray QHttpAbstractInput::collectedData() const
{
    return m_collect ? m_body : QByteArray();
}

bool QHttpAbstractInput::exceedsCollectLimit() const
{
    // With atMost 10, a body of 10 bytes passes and one of 11 exceeds; 0 sets no limit.
    return m_collect && m_collectLimit > 0 && m_body.size() > m_collectLimit;
}

namespace server {

QHttpRequest::QHttpRequest(HttpMethod method, QUrl url, QByteArray body)
    : QHttpAbstractInput(std::move(body)), m_method(method), m_url(std::move(url))
{
}

QHttpRequest::~QHttpRequest() = default;

} // namespace server
} // namespace qhttp
