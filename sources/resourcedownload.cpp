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
    m_stallTimer.setInterval(m_limits.stallMs);
    connect(&m_stallTimer, &QTimer::timeout, this, &ResourceDownload::onStallTimeout);
    m_rateTimer.setInterval(m_limits.rateWindowMs);
    connect(&m_rateTimer, &QTimer::timeout, this, &ResourceDownload::onRateWindow);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &ResourceDownload::onDeadline);
    m_age.start();
    m_deadlineTimer.start(m_limits.deadlineMs);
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
    // Progress comes at most every few hundred ms; the body is looked at
    // with every piece that arrives, so neither cap lets much more in.
    connect(reply, &QIODevice::readyRead, this, [this] {
        if (reply && reply == sender())
            onDownloadProgress(reply->bytesAvailable(), -1);
    });
    connect(reply, &QObject::destroyed, this, &ResourceDownload::onReplyDestroyed);
    m_received = 0;
    m_receivedAtWindowStart = 0;
    // The rate is measured from the answer on.
    m_rateTimer.stop();
    m_stallTimer.start();
}

void ResourceDownload::onReplyDestroyed(QObject *gone)
{
    // Only a reply still in flight: a finished one was disconnected first.
    Q_UNUSED(gone)
    if (m_done)
        return;
    m_done = true;
    stopTimers();
    networkError = QNetworkReply::OperationCanceledError;
    errorString = tr("The transfer was cut off: its network access went away");
    // Not from inside the destructor that took the reply: the receivers may
    // open boxes and run event loops.
    QMetaObject::invokeMethod(this, [this] { end(&ResourceDownload::failed); }, Qt::QueuedConnection);
}

void ResourceDownload::setLimits(const Limits &limits)
{
    m_limits = limits;
    m_stallTimer.setInterval(limits.stallMs);
    if (m_stallTimer.isActive())
        m_stallTimer.start();
    m_rateTimer.setInterval(limits.rateWindowMs);
    if (m_rateTimer.isActive()) {
        m_receivedAtWindowStart = m_received;
        m_rateTimer.start();
    }
    if (m_deadlineTimer.isActive())
        m_deadlineTimer.start(int(qMax<qint64>(0, limits.deadlineMs - m_age.elapsed())));
}

void ResourceDownload::setStallTimeout(int msecs)
{
    Limits limits = m_limits;
    limits.stallMs = msecs;
    setLimits(limits);
}

void ResourceDownload::setBudget(DownloadBudget *budget)
{
    m_share.setBudget(budget);
}

void ResourceDownload::stopTimers()
{
    m_stallTimer.stop();
    m_rateTimer.stop();
    m_deadlineTimer.stop();
}

void ResourceDownload::onMetaDataChanged()
{
    if (reply != sender() || m_done)
        return;
    m_stallTimer.start();
    if (!m_rateTimer.isActive()) {
        m_receivedAtWindowStart = m_received;
        m_rateTimer.start();
    }
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > m_maxSize)
        failWith(Failure::TooLarge);
    else if (ok && !m_share.growTo(length))
        failWith(Failure::NoBudget);
}

void ResourceDownload::onDownloadProgress(qint64 received, qint64 total)
{
    if (!reply || reply != sender() || m_done)
        return;
    m_stallTimer.start();
    m_received = received;
    if (received > m_maxSize || total > m_maxSize)
        failWith(Failure::TooLarge);
    else if (!m_share.growTo(received))
        failWith(Failure::NoBudget);
}

void ResourceDownload::onStallTimeout()
{
    if (!m_done && reply)
        failWith(Failure::Stalled);
}

void ResourceDownload::onRateWindow()
{
    if (m_done || !reply)
        return;
    const qint64 needed = m_limits.minimumRate * m_limits.rateWindowMs / 1000;
    if (m_received - m_receivedAtWindowStart < needed) {
        failWith(Failure::TooSlow);
        return;
    }
    m_receivedAtWindowStart = m_received;
}

void ResourceDownload::onDeadline()
{
    if (!m_done && reply)
        failWith(Failure::Deadline);
}

void ResourceDownload::failWith(Failure failure)
{
    if (m_failure != Failure::None || !reply)
        return;
    m_failure = failure;
    if (failure == Failure::NoBudget)
        noteBudgetRefusal();
    // The reply ends at once with the cancel code; downloadRedirectCheck
    // tells it from a user's abort by m_failure.
    reply->abort();
}

void ResourceDownload::noteBudgetRefusal()
{
    const DownloadBudget *budget = m_share.budget();
    m_budgetText = tr("Not enough memory left for downloads: the downloads in flight hold %1 of the %2 bytes they "
                      "may")
                       .arg(budget ? budget->inUse() : 0)
                       .arg(budget ? budget->capacity() : 0);
    qWarning().noquote() << "Download of" << url << "refused:" << m_budgetText;
}

void ResourceDownload::end(void (ResourceDownload::*outcome)())
{
    m_done = true;
    stopTimers();
    if (outcome)
        emit(this->*outcome)();
    m_share.release();
    emit finished();
}

void ResourceDownload::endFailed(QNetworkReply::NetworkError error, const QString &text)
{
    networkError = error;
    errorString = text;
    end(&ResourceDownload::failed);
}

void ResourceDownload::downloadRedirectCheck()
{
    QNetworkReply *r = qobject_cast<QNetworkReply *>(sender());
    if (!r || r != reply || m_done)
        return;
    m_stallTimer.stop();
    m_rateTimer.stop();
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

    switch (m_failure) {
    case Failure::TooLarge:
        endFailed(QNetworkReply::UnknownContentError, tr("The file is larger than %1 bytes").arg(m_maxSize));
        return;
    case Failure::Stalled:
        endFailed(QNetworkReply::TimeoutError,
                  tr("The transfer timed out: nothing received for %1 seconds").arg(m_limits.stallMs / 1000.0));
        return;
    case Failure::TooSlow:
        endFailed(QNetworkReply::TimeoutError, tr("The transfer timed out: less than %1 bytes a second over %2 seconds")
                                                   .arg(m_limits.minimumRate)
                                                   .arg(m_limits.rateWindowMs / 1000.0));
        return;
    case Failure::Deadline:
        endFailed(QNetworkReply::TimeoutError,
                  tr("The transfer timed out: not complete after %1 seconds").arg(m_limits.deadlineMs / 1000.0));
        return;
    case Failure::NoBudget:
        endFailed(QNetworkReply::UnknownContentError, m_budgetText);
        return;
    case Failure::None:
        break;
    }

    if (networkError == QNetworkReply::OperationCanceledError) {
        end(nullptr);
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
    if (status >= 200 && status <= 300) {
        data = r->readAll();
        // Progress reported it all, as a rule; the body is held in any case.
        if (!m_share.growTo(data.size())) {
            data.clear();
            noteBudgetRefusal();
            endFailed(QNetworkReply::UnknownContentError, m_budgetText);
            return;
        }
        end(&ResourceDownload::completed);
    } else {
        end(&ResourceDownload::failed);
    }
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
