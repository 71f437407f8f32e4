// Network status: the Ethernet and RNDIS links' addresses and their up and
// down edges. What the links' edges mean for the feeds (their images, their
// reloads, the look-up of the maker's image server) is the feed loader's.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "feedloader.h"
#include "linkaddress.h"
#include "mediapollthread.h"

#include <QDebug>
#include <QNetworkInterface>

#include <algorithm>

void MainWindow::startNetworking()
{
    networkElapsedTimer.start();
    connect(&networkPollTimer, &QTimer::timeout, this, &MainWindow::pollNetworkStatus, Qt::UniqueConnection);
    networkPollTimer.setInterval(NetworkPollIntervalMs);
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
    const bool ethernetUp = std::any_of(EthernetInterfaces.cbegin(), EthernetInterfaces.cend(),
                                        [&](const QString &name) { return interfaceIPv4Address(name, &ethernet); });
    if (!ethernetUp) {
        if (networkUp) {
            ui->labelEthernetAddress->setText(tr("No address assigned"));
            m_feedLoader->linkWentDown(FeedLoader::Link::Ethernet);
            networkUp = false;
        }
    } else {
        if (!networkUp) {
            qDebug() << "Network up in" << seconds << "seconds";
            ui->labelEthernetAddress->setText(linkAddressText(ethernet));
            setBackgroundTask(true, tr("Downloading image list ..."));
            m_feedLoader->startImageHostLookup();
            networkUp = true;
        }
        m_feedLoader->reloadIfDue(FeedLoader::Link::Ethernet);
    }

    QNetworkAddressEntry rndis;
    if (interfaceIPv4Address(RndisInterface, &rndis)) {
        if (!rndisUp) {
            qDebug() << "RNDIS up in" << seconds << "seconds";
            ui->labelRNDISAddress->setText(linkAddressText(rndis));
            rndisUp = true;
        }
        m_feedLoader->reloadIfDue(FeedLoader::Link::Rndis);
    } else if (rndisUp) {
        ui->labelRNDISAddress->setText(tr("No address assigned"));
        m_feedLoader->linkWentDown(FeedLoader::Link::Rndis);
        rndisUp = false;
    }
}

void MainWindow::imageHostLookupResults(QHostInfo hostInfo)
{
    m_feedLoader->imageHostLookupResults(hostInfo);
}

// Steps of the window's construction and initialisation (see mainwindow.h).
void MainWindow::connectNetworkSignals()
{
    // Queued: the poller emits from its own thread.
    connect(mediaPoller, &MediaPollThread::firstScanFinished, this, &MainWindow::startNetworking);
}
