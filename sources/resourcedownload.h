#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;

// One HTTP GET into memory. Starts when constructed; ends with exactly one
// finished(), preceded by completed() or failed() unless it was aborted.
//
// Whatever a server sends is bounded: the body by a size cap, redirects by a
// count, and a transfer that stops sending data by a stall time-out. Each of
// these ends in failed() with networkError and errorString set. So does a
// transfer whose reply goes away under it (the manager that owns the reply
// was destroyed first); those two signals then come from the event loop.
class ResourceDownload : public QObject
{
    Q_OBJECT
public:
    // Image lists, descriptions and icons; callers fetching bigger files
    // (the side files of an installation) pass their own cap.
    static constexpr qint64 DefaultMaxSize = 1024 * 1024;
    static constexpr int MaxRedirects = 20;
    static constexpr int DefaultStallTimeoutMs = 30000;

    ResourceDownload(QNetworkAccessManager *manager, const QString &url, const QString &fileName, int tag,
                     QObject *parent = nullptr, qint64 maxSize = DefaultMaxSize);
    ~ResourceDownload() override;

    QNetworkAccessManager *networkManager;
    // Owned by the manager, which may go first.
    QPointer<QNetworkReply> reply;
    QString fileName;
    int tag;
    QString url;
    QByteArray data;
    int networkError = 0;
    QString errorString;
    int httpStatus = 0;

    void startDownload(const QString &url);
    // 0 on success, -1 when the file cannot be written.
    int saveToFile();

    qint64 maxSize() const { return m_maxSize; }
    // How long the transfer may go without receiving anything.
    void setStallTimeout(int msecs);

signals:
    void completed();
    void failed();
    void finished();
    void abort();

protected slots:
    void downloadRedirectCheck();
    void abortDownload();

private slots:
    void onMetaDataChanged();
    void onDownloadProgress(qint64 received, qint64 total);
    void onStallTimeout();
    void onReplyDestroyed(QObject *gone);

private:
    enum class Failure { None, TooLarge, Stalled };
    void failWith(Failure failure);
    // The download's end with an error: failed(), then finished().
    void endFailed(QNetworkReply::NetworkError error, const QString &text);

    qint64 m_maxSize;
    int m_redirects = 0;
    bool m_done = false;
    Failure m_failure = Failure::None;
    QTimer m_stallTimer;
};
