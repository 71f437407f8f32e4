#pragma once

#include "qhttpabstractinput.h"
#include "qhttptypes.h"

#include <QUrl>

namespace qhttp::server {

// One request as the server hands it to the handler. The server owns it; it
// stays valid until the handler has returned and its response has been
// ended, also when the client has gone away meanwhile.
class QHttpRequest : public QHttpAbstractInput
{
    Q_OBJECT
public:
    ~QHttpRequest() override;

    HttpMethod method() const { return m_method; }
    // The request target as sent, still percent-encoded.
    QUrl url() const { return m_url; }

private:
    friend class qhttp::detail::Connection;
    QHttpRequest(HttpMethod method, QUrl url, QByteArray body);

    HttpMethod m_method;
    QUrl m_url;
};

} // namespace qhttp::server
