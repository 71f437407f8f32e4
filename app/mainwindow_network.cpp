// Network status: the Ethernet and RNDIS links' addresses, their up and
// down edges, and the look-up of the maker's image server.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "buildsettings.h"
#include "linkaddress.h"
#include "mediapollthread.h"

#include <QDebug>
#include <QNetworkInterface>

namespace {

const char kImageServerHost[] = ZARN_IMAGE_SERVER_HOST;

} // namespace

void MainWindow::startNetworking()
{
    networkElapsedTimer.start();
    connect(&networkPollTimer, &QTimer::timeout, this, &MainWindow::pollNetworkStatus, Qt::UniqueConnection);
    networkPollTimer.setInterval(100);
    // The first scan's images may have started an installation already
    // (with "-autoinstall"): polling then begins when it resumes.
    if (m_heldPollLock) {
        m_networkPollWasActive = true;
        return;
    }
    networkPollTimer.start();
}

bool MainWindow::interfaceIPv4Address(const QString &interfaceName, QNetworkAddressEntry *entry)
{
    const QList<QNetworkAddressEntry> entries = QNetworkInterface::interfaceFromName(interfaceName).addressEntries();
    const int usable = usableIPv4Entry(entries);
    if (usable < 0)
        return false;
    if (entry)
        *entry = entries.at(usable);
    return true;
}

void MainWindow::pollNetworkStatus()
{
    const double seconds = networkElapsedTimer.elapsed() / 1000.0;

    QNetworkAddressEntry ethernet;
    const bool ethernetUp = interfaceIPv4Address(QStringLiteral("eth0"), &ethernet)
        || interfaceIPv4Address(QStringLiteral("eth1"), &ethernet);
    if (!ethernetUp) {
        if (networkUp) {
            ui->labelEthernetAddress->setText(tr("No address assigned"));
            removeSourceImages(SOURCE_NETWORK);
            removeSourceImages(SOURCE_INTERNET);
            networkUp = false;
            reloadNetworkFeeds = true;
        }
    } else {
        if (!networkUp) {
            qDebug() << "Network up in" << seconds << "seconds";
            ui->labelEthernetAddress->setText(linkAddressText(ethernet));
            setBackgroundTask(true, tr("Downloading image list ..."));
            startImageHostLookup();
            networkUp = true;
        }
        if (reloadNetworkFeeds) {
            reloadNetworkFeeds = false;
            removeSourceImages(SOURCE_NETWORK);
            loadFeeds(SOURCE_NETWORK);
        }
    }

    QNetworkAddressEntry rndis;
    if (interfaceIPv4Address(QStringLiteral("usb0"), &rndis)) {
        if (!rndisUp) {
            qDebug() << "RNDIS up in" << seconds << "seconds";
            ui->labelRNDISAddress->setText(linkAddressText(rndis));
            rndisUp = true;
        }
        if (reloadRndisFeeds) {
            reloadRndisFeeds = false;
            removeSourceImages(SOURCE_RNDIS);
            loadFeeds(SOURCE_RNDIS);
        }
    } else if (rndisUp) {
        ui->labelRNDISAddress->setText(tr("No address assigned"));
        removeSourceImages(SOURCE_RNDIS);
        rndisUp = false;
        reloadRndisFeeds = true;
    }
}

void MainWindow::startImageHostLookup()
{
    // A new reason to look (a link came up, Refresh) starts the pacing anew.
    m_lookupPacing.reset();
    // One chain at a time: the look-up under way reloads the maker's feeds
    // when it succeeds. A chain waiting for its retry tries now.
    if (m_lookupInFlight)
        return;
    m_lookupRetryTimer.stop();
    lookUpImageHost();
}

void MainWindow::lookUpImageHost()
{
    m_lookupInFlight = true;
    QHostInfo::lookupHost(QString::fromLatin1(kImageServerHost), this, SLOT(imageHostLookupResults(QHostInfo)));
}

void MainWindow::imageHostLookupResults(QHostInfo hostInfo)
{
    m_lookupInFlight = false;
    if (hostInfo.error() != QHostInfo::NoError) {
        // Tried again until it succeeds, but not as fast as a resolver
        // without a network can answer.
        const int delay = m_lookupPacing.nextDelay();
        qDebug().noquote() << hostInfo.errorString() << QStringLiteral("(next look-up in %1 ms)").arg(delay);
        m_lookupRetryTimer.setSingleShot(true);
        connect(&m_lookupRetryTimer, &QTimer::timeout, this, &MainWindow::lookUpImageHost, Qt::UniqueConnection);
        m_lookupRetryTimer.start(delay);
        return;
    }
    m_lookupPacing.reset();
    qDebug() << "Zarn Server lookup successfully";
    removeSourceImages(SOURCE_INTERNET);
    loadFeeds(SOURCE_INTERNET);
}

// Steps of the window's construction and initialisation (see mainwindow.h).
void MainWindow::connectNetworkSignals()
{
    // Queued: the poller emits from its own thread.
    connect(mediaPoller, &MediaPollThread::firstScanFinished, this, &MainWindow::startNetworking);
}
