#pragma once

#include "flashguard.h"
#include "imagelist.h"
#include "imagesource.h"
#include "installerstatus.h"
#include "stackedboxes.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <functional>

class ConfigBlock;
class FeedLoader;
class HttpApi;
class InstallRoad;
class ImageListDownload;
class MediaPollThread;
class ModuleInformation;
class MultiImageWriteThread;
class ProgressSlideshowDialog;
class QListWidgetItem;
class QMutex;
class QNetworkAccessManager;
class QNetworkAddressEntry;
class QProgressDialog;
class UsbGadget;
class ZConfServiceBrowser;

namespace Ui {
class MainWindow;
}

// The installer's controller and main window. It owns the module's identity,
// the configuration block, the USB gadget, the catalogue, the media poller,
// the feed loader with the feed list, the zeroconf browser and the HTTP
// interface.
//
// The class is split over several files, one per subject:
//   mainwindow.cpp          construction, destruction, language change,
//                           the network access manager
//   mainwindow_startup.cpp  initialize() and the module's identity
//   mainwindow_status.cpp   status, background task, waiting dialog, the
//                           small dialogs of the window (licence, exit)
//   mainwindow_list.cpp     the image list and the space labels
//   mainwindow_install.cpp  the installation road's slots
//   mainwindow_network.cpp  network status and the image-server look-up
//   mainwindow_http.cpp     what the HTTP interface reads and passes on
//   mainwindow_feeds.cpp    the feed list and feed loading (the slots of
//                           the feed loader, feedloader.h)
//   mainwindow_erase.cpp    erase and USB modes
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget *additionalWidget, bool autoinstall, QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- start-up (mainwindow_startup.cpp) ----
    bool initialize();
    void updateTitle();
    void updateModuleInfo();
    bool restoreBootConfigBlock();
    void setHostName(const QString &name);
    QNetworkAccessManager *networkManager();

    // ---- status (mainwindow_status.cpp) ----
    void setBackgroundTask(bool active, const QString &text);
    void showWaiting();
    void showProgressDialog(const QString &text);

    // ---- image list (mainwindow_list.cpp) ----
    void updateSpaceInfo();
    // The entry Install, the double click and the space labels act on: the
    // current item only while it is also selected. The view can make an
    // entry current without selecting it (when it gets the focus back after
    // a rebuild, or on Ctrl+space); nothing is highlighted then, and nothing
    // may be installed.
    QListWidgetItem *chosenItem() const;
    QList<QListWidgetItem *> checkedItems() const;
    QListWidgetItem *findItemByName(const QVariant &name) const;

    // ---- installation (mainwindow_install.cpp) ----
    // The road every installation takes (installroad.h): its guard is
    // m_flashGuard, its state (automatic, licences accepted, from media,
    // pending side files, the image, the writer) lives there. installImage
    // starts it; the other members of the road's names below only forward
    // to it, as the road connects its own downloads and writer. The road
    // calls back suspendPolling and resumePolling once per installation.
    InstallRoad *installRoad();
    void prepareInstall(const QVariantMap &image);
    bool validateImageJson(const QVariantMap &image);
    void downloadMeta(const QString &url, const QString &localFile);
    void suspendPolling();
    void resumePolling();
    void startInstall(const QVariantMap &image);
    void cleanupInstall();

    // ---- network (mainwindow_network.cpp) ----
    // How often the links' addresses are looked at.
    static constexpr int NetworkPollIntervalMs = 100;
    bool interfaceIPv4Address(const QString &interfaceName, QNetworkAddressEntry *entry);

    // ---- feeds (mainwindow_feeds.cpp, served by the feed loader) ----
    void loadFeeds(ImageSource source);
    void startImageListDownload(const QString &url, ImageSource source, int feedIndex);
    void connectImageListDownload(ImageListDownload *download);

signals:
    void abortAllDownloads();

public slots:
    void pollNetworkStatus();
    void downloadMetaCompleted();
    void downloadMetaFailed();
    void eraseMtd();
    void discardBlockdev();
    void discardOrEraseFinished();
    void discardOrEraseError(QString errorString);
    void startNetworking();
    void addNewImageUrl(QString url);
    void imageListUpdated();
    void installImage(QVariantMap image, bool isAutoInstall);
    void errorMounting(QString blockdev);
    void disableFeed(QString feedname);
    void imageHostLookupResults(QHostInfo hostInfo);
    void onImageListDownloadFinished();
    void onImageListDownloadError(QString msg);
    void onError(QString msg);
    void onCompleted();
    void onQuery(QString msg, QString title, QMessageBox::StandardButton *answer);
    void addService(QString service);
    void removeService(QString service);
    void on_actionInstall_triggered();
    void on_actionRefreshCloud_triggered();
    void on_actionCancel_triggered();
    void on_actionUsbMassStorage_triggered(bool checked);
    void on_actionUsbRndis_triggered(bool checked);
    void on_actionEraseModule_triggered();
    void on_actionShowLicense_triggered();
    void on_actionEditFeeds_triggered();
    void on_actionEdit_config_triggered();
    void on_list_currentItemChanged();
    void on_list_itemDoubleClicked();
    void on_actionWifi_triggered();
    void on_list_itemSelectionChanged();
    void downloadImage(QString url, ImageSource source);

protected:
    void changeEvent(QEvent *event) override;

private:
    // Tests reach the window's state through this (windowtest.h).
    friend struct MainWindowTestAccess;
    // Answers the installation road's questions with the window's boxes.
    friend class MainWindowInstallHost;
    // Answers the HTTP interface from the window's state.
    friend class MainWindowHttpHost;
    // Answers the feed loader with the window's catalogue and boxes.
    friend class MainWindowFeedHost;

    // A critical box over the window that shows its text as plain text: the
    // hosts' error texts carry what servers and image descriptions send,
    // and as rich text their images would be loaded from the module's own
    // files and devices.
    void execPlainCritical(const QString &title, const QString &text, QMessageBox::StandardButton button);

    // The steps of the start-up that initialize() calls in their order (and
    // the constructor, for the objects made with the window); a service's
    // steps are in its subject's file.
    // startup: the gadget with RNDIS on; the module, refused when unknown
    // or not supported (false, after its box); the configuration block,
    // read or entered by the user (false when refused), and written when it
    // is flagged; the identity it gives (names, numbers, the zeroconf host
    // name); the media poller, not yet started; the Mass Storage and RNDIS
    // actions; the catalogue; the catalogue's and the media poller's
    // connections (with imageListUpdated and installImage).
    void setUpUsbGadget();
    bool detectModule();
    bool takeConfigBlock();
    void writeFlaggedConfigBlock();
    void takeIdentity();
    void createMediaPoller();
    void setUpMassStorageAction();
    void setUpRndisAction();
    void createCatalogue();
    void connectCatalogueSignals();
    // list: the list's delegate and icon size, the source icons.
    void setUpListView();
    void loadSourceIcons();
    // feeds: the feed loader and the zeroconf browser (made by the
    // constructor), the default feeds, the media poller's newImageUrl and
    // disableFeed and the zeroconf browser's signals, zeroconf browsing.
    void createFeedLoader();
    void createZeroconfBrowser();
    void setUpFeeds();
    void connectFeedSignals();
    void startZeroconf();
    // network: the media poller's firstScanFinished.
    void connectNetworkSignals();
    // HTTP interface (mainwindow_http.cpp): the object (made by the
    // constructor), its three signals, listening on its port.
    void createHttpApi();
    void connectHttpApiSignals();
    void startHttpApi();

    // The box of a configuration block that could not be written (at
    // start-up, and after an erase).
    void reportConfigBlockNotWritten(QWidget *parent);
    // erase and USB modes (mainwindow_erase.cpp): the actions that follow
    // the mass storage's real state, and the box for a flash in use.
    void applyMassStorageState();
    void refuseBusyFlash(const QString &consequence);

    // The window's data. Members the installer's design names for the
    // window keep those names; the others have the m_ prefix.

    // Makes the USB gadget at the start of initialize(). The default drives
    // the kernel's gadget configuration; tests put a gadget over a fake
    // gadget library here.
    static std::function<UsbGadget *()> m_usbGadgetFactory;
    InstallRoad *m_installRoad = nullptr;
    bool m_networkPollWasActive = false;
    QMutex *m_heldPollLock = nullptr;
    // The feed list and feed loading, the reloads the links ask for and the
    // image server's look-up.
    FeedLoader *m_feedLoader = nullptr;
    // Mount-error boxes of the media poller and of installations from media.
    StackedBoxes m_mountErrorBoxes{"mount error"};

    // Read by the HTTP interface (through MainWindowHttpHost) and the
    // installation road.
    ImageList *imageList = nullptr;
    std::atomic<int> status{STATUS_IDLE};
    std::atomic<bool> acceptAllLicenses{false};
    // Installation, erase and mass storage exclude each other.
    FlashGuard m_flashGuard;

    Ui::MainWindow *ui = nullptr;
    QProgressDialog *progressDialog = nullptr;
    ProgressSlideshowDialog *slideshowDialog = nullptr;
    ModuleInformation *moduleInfo = nullptr;
    ConfigBlock *configBlock = nullptr;
    QString productName;
    QString productVersion;
    QString serialNumber;
    QString productNumber;
    QString pid8;
    int productId = 0;
    bool autoinstallMode = false;
    QWidget *additionalWidget = nullptr;
    bool networkUp = false;
    bool rndisUp = false;
    QNetworkAccessManager *m_networkManager = nullptr;
    int requiredMb = 0;
    int flashSizeMb = 0;
    QTimer networkPollTimer;
    QElapsedTimer networkElapsedTimer;
    QIcon m_sdCardIcon;
    QIcon m_usbStickIcon;
    QIcon m_networkIcon;
    QIcon m_internetIcon;
    UsbGadget *usbGadget = nullptr;
    MediaPollThread *mediaPoller = nullptr;
    ZConfServiceBrowser *zeroconfBrowser = nullptr;
    HttpApi *httpApi = nullptr;
    // The running erase's thread, null when none runs. The thread releases
    // itself once it has ended.
    QPointer<QThread> m_eraseThread;
};
