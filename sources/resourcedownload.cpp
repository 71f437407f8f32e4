#include "resourcedownload.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

ResourceDownload::ResourceDownload(QNetworkAccessManager *manager, const QString &url, const QString &fileName,
                                   int tag, QObject *parent, qint64 maxSize)
    : QObject(parent)
    , networkManager(manager)
    , fileName(fileName)
    , tag(tag)
    , m_maxSize(maxSize)
{
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(DefaultStallTimeoutMs);
    connect(&m_stallTimer, &QTimer::timeout, this, &ResourceDownload::onStallTimeout);
    startDownload(url);
}

ResourceDownload::~ResourceDownload()
{
    if (reply && !m_done) {
        // The manager owns the reply; it must not outlive us half-done and
        // keep receiving.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void ResourceDownload::startDownload(const QString &url)
{
    this->url = url;
    QNetworkRequest request{QUrl(url)};
    // Redirects are followed here, counted against MaxRedirects, whatever
    // policy the shared manager was given.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    reply = networkManager->get(request);
    connect(reply, &QNetworkReply::finished, this, &ResourceDownload::downloadRedirectCheck);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ResourceDownload::onMetaDataChanged);
    connect(reply, &QNetworkReply::downloadProgress, this, &ResourceDownload::onDownloadProgress);
    connect(reply, &QObject::destroyed, this, &ResourceDownload::onReplyDestroyed);
    m_stallTimer.start();
}

void ResourceDownload::onReplyDestroyed(QObject *gone)
{
    // Only a reply still in flight: a finished one was disconnected first.
    Q_UNUSED(gone)
    if (m_done)
        return;
    m_done = true;
    m_stallTimer.stop();
    networkError = QNetworkReply::OperationCanceledError;
    errorString = tr("The transfer was cut off: its network access went away");
    // Not from inside the destructor that took the reply: the receivers may
    // open boxes and run event loops.
    QMetaObject::invokeMethod(
        this,
        [this] {
            emit failed();
            emit finished();
        },
        Qt::QueuedConnection);
}

void ResourceDownload::setStallTimeout(int msecs)
{
    m_stallTimer.setInterval(msecs);
    if (m_stallTimer.isActive())
        m_stallTimer.start();
}

void ResourceDownload::onMetaDataChanged()
{
    if (reply != sender() || m_done)
        return;
    m_stallTimer.start();
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > m_maxSize)
        failWith(Failure::TooLarge);
}

void ResourceDownload::onDownloadProgress(qint64 received, qint64 total)
{
    if (reply != sender() || m_done)
        return;
    m_stallTimer.start();
    if (received > m_maxSize || total > m_maxSize)
        failWith(Failure::TooLarge);
}

void ResourceDownload::onStallTimeout()
{
    if (!m_done && reply)
        failWith(Failure::Stalled);
}

void ResourceDownload::failWith(Failure failure)
{
    if (m_failure != Failure::None || !reply)
        return;
    m_failure = failure;
    // The reply ends at once with the cancel code; downloadRedirectCheck
    // tells it from a user's abort by m_failure.
    reply->abort();
}

void ResourceDownload::endFailed(QNetworkReply::NetworkError error, const QString &text)
{
    networkError = error;
    errorString = text;
    m_done = true;
    emit failed();
    emit finished();
}

void ResourceDownload::downloadRedirectCheck()
{
    QNetworkReply *r = qobject_cast<QNetworkReply *>(sender());
    if (!r || r != reply || m_done)
        return;
    m_stallTimer.stop();
    r->disconnect(this);
    r->deleteLater();

    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString target = r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString();
    // The network layer fills the target in for the common redirect codes
    // only; for the others the header is taken as it is.
    if (target.isEmpty())
        target = QString::fromUtf8(r->rawHeader("Location"));
    networkError = r->error();
    if (m_failure == Failure::None && networkError == QNetworkReply::NoError && r->bytesAvailable() > m_maxSize)
        m_failure = Failure::TooLarge;

    if (m_failure == Failure::TooLarge) {
        endFailed(QNetworkReply::UnknownContentError, tr("The file is larger than %1 bytes").arg(m_maxSize));
        return;
    }
    if (m_failure == Failure::Stalled) {
        endFailed(QNetworkReply::TimeoutError,
                  tr("No data received for %1 seconds").arg(m_stallTimer.interval() / 1000.0));
        return;
    }

    if (networkError == QNetworkReply::OperationCanceledError) {
        m_done = true;
        emit finished();
        return;
    }
    if (networkError != QNetworkReply::NoError) {
        endFailed(r->error(), r->errorString());
        return;
    }
    if (status >= 301 && status <= 399) {
        if (m_redirects >= MaxRedirects) {
            endFailed(QNetworkReply::TooManyRedirectsError, tr("More than %1 redirects").arg(MaxRedirects));
            return;
        }
        // A relative Location names a place on the server that answered.
        // (An empty one stays empty: a request for no URL fails.)
        if (!target.isEmpty())
            target = QUrl(url).resolved(QUrl(target)).toString();
        // A server may send the download to another server, never into the
        // module's own files and devices (opening a FIFO or a device from a
        // file: URL would hold this thread, or worse).
        const QString scheme = QUrl(target).scheme().toLower();
        if (!scheme.isEmpty() && scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            qDebug() << "Redirection refused: not to an HTTP server:" << target;
            endFailed(QNetworkReply::ProtocolUnknownError,
                      tr("Redirect to %1 refused: not an HTTP or HTTPS URL").arg(target));
            return;
        }
        ++m_redirects;
        qDebug() << "Redirection - Re-trying download from" << target;
        startDownload(target);
        return;
    }
    httpStatus = status;
    m_done = true;
    if (status >= 200 && status <= 300) {
        data = r->readAll();
        emit completed();
    } else {
        emit failed();
    }
    emit finished();
}

void ResourceDownload::abortDownload()
{
    qDebug() << "Emit abort...";
    if (m_done || !reply)
        return;
    reply->abort();
}

int ResourceDownload::saveToFile()
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    const bool ok = file.write(data) == data.size() && file.flush();
    file.close();
    if (!ok || file.error() != QFileDevice::NoError) {
        // A half-written side file must not pass for a whole one; only a
        // plain file is ever removed, never a device or a link.
        const QFileInfo written(fileName);
        if (written.isFile() && !written.isSymLink())
            QFile::remove(fileName);
        return -1;
    }
    return 0;
}
