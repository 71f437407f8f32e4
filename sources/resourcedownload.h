#pragma once

#include "downloadbudget.h"
#include "imagelist.h"

#include <QByteArray>
#include <QElapsedTimer>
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
// count, time by the limits below, and memory by a budget when the creator
// gives one. Each of these ends in failed() with networkError and
// errorString set (a time limit with QNetworkReply::TimeoutError and a text
// that says "timed out"). So does a transfer whose reply goes away under it
// (the manager that owns the reply was destroyed first); those two signals
// then come from the event loop.
class ResourceDownload : public QObject
{
    Q_OBJECT
public:
    // Image lists, descriptions and icons; callers fetching bigger files
    // (the side files of an installation) pass their own cap.
    static constexpr qint64 DefaultMaxSize = ImageList::MaxFileSize;
    static constexpr int MaxRedirects = 20;
    // Nothing at all received for this long: no answer, or an answer that
    // stopped. It covers the wait for the answer, which the rate does not:
    // the manager queues requests to one server, and a request that waits
    // its turn receives nothing.
    static constexpr int DefaultStallTimeoutMs = 30000;
    // Once the answer has begun, each window must bring this many bytes a
    // second on average: the rule the image stream gives curl
    // ("--speed-limit 1024 --speed-time 10"), so a server that trickles a
    // byte now and then cannot keep a download alive.
    static constexpr qint64 MinimumRate = 1024;
    static constexpr int RateWindowMs = 10000;
    // The whole download, redirects included: enough for the largest side
    // file (64 MiB) at about 110 KB/s, and a bound on the waiting dialog of
    // an installation, which has no cancel button.
    static constexpr int DeadlineMs = 10 * 60 * 1000;

    struct Limits {
        int stallMs = DefaultStallTimeoutMs;
        qint64 minimumRate = MinimumRate;
        int rateWindowMs = RateWindowMs;
        int deadlineMs = DeadlineMs;
    };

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
    // Set right after construction (the transfer only moves in the event
    // loop); the deadline counts from construction.
    void setLimits(const Limits &limits);
    const Limits &limits() const { return m_limits; }
    // How long the transfer may go without receiving anything.
    void setStallTimeout(int msecs);
    // The bytes of the body are taken from budget as they come (the whole
    // announced length as soon as it is known); a download that cannot get
    // them fails. Set right after construction.
    void setBudget(DownloadBudget *budget);
    // What this download holds of its budget, until it has emitted
    // finished(); a receiver of completed() may take it over.
    BudgetShare &budgetShare() { return m_share; }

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
    void onRateWindow();
    void onDeadline();
    void onReplyDestroyed(QObject *gone);

private:
    enum class Failure { None, TooLarge, Stalled, TooSlow, Deadline, NoBudget };
    void failWith(Failure failure);
    // The end: no timer fires any more, the budget gets its bytes back
    // (after completed(), whose receiver may take them over), finished().
    void end(void (ResourceDownload::*outcome)());
    // The download's end with an error: failed(), then finished().
    void endFailed(QNetworkReply::NetworkError error, const QString &text);
    void stopTimers();
    // The text and log line of a download the budget refused.
    void noteBudgetRefusal();

    qint64 m_maxSize;
    int m_redirects = 0;
    bool m_done = false;
    Failure m_failure = Failure::None;
    QString m_budgetText;
    Limits m_limits;
    QTimer m_stallTimer;
    QTimer m_rateTimer;
    QTimer m_deadlineTimer;
    QElapsedTimer m_age;
    // Of the current reply: bytes received, and at the start of the window.
    qint64 m_received = 0;
    qint64 m_receivedAtWindowStart = 0;
    BudgetShare m_share;
};
