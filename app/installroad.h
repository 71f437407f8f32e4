#pragma once

// The road of one installation, from a request to the clean-up that ends it:
// what needs no widget. The main window starts it through installImage()
// and answers its questions through InstallHost (its members of the same
// names only forward here); tests answer them with scripts.
//
// Every way in (the Install action, a double click, the catalogue's
// automatic installation, the HTTP interface, an installation by URL) ends
// in installImage() or installFromList(), and every one of them passes the
// same guard: the application's FlashGuard, taken at the start of the
// preparation and given back once the clean-up has run and polling is
// resumed. A request that finds it taken is refused with a log line; it
// touches nothing of the installation that runs.
//
// The road holds the guard, the installation's serial number, the sequence
// of steps, the writer and the clean-up. The side files it fetches before
// the run are SideFiles' (sidefiles.h), the slides it unpacks for the
// slideshow are in slides.h.

#include "flashguard.h"
#include "resourcedownload.h"
#include "sidefiles.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

class ConfigBlock;
class ImageList;
class MediaPollThread;
class ModuleInformation;
class MultiImageWriteThread;
class QNetworkAccessManager;

// One request to install an image. The flags travel with it: they are read
// when the request enters and belong to that installation alone.
struct InstallRequest {
    QVariantMap image;
    // Requested by the catalogue's automatic installation.
    bool automatic = false;
    // The licence and the release notes count as accepted (a request over
    // HTTP may say so).
    bool acceptLicenses = false;
    // Names the way in for log lines ("Install action", "HTTP", ...).
    QString origin;
    // The image's folder was made for this request alone (an installation
    // by URL): it is removed when the request is refused and at the
    // installation's clean-up, unless the catalogue lists it.
    bool temporaryFolder = false;
};

// What the road needs from the application and asks of its user. The main
// window implements it with its poller, real boxes and the slideshow; a test
// implements it with scripted answers.
class InstallHost
{
public:
    virtual ~InstallHost() = default;

    // ---- what an installation uses ----
    virtual ModuleInformation *moduleInformation() = 0;
    virtual ConfigBlock *configBlock() = 0;
    virtual MediaPollThread *mediaPoller() = 0;
    // May be null (no catalogue yet).
    virtual ImageList *imageList() = 0;
    virtual QNetworkAccessManager *networkManager() = 0;
    // Pauses media and network polling (taking the poller's poll lock) and
    // disables the window; resumePolling undoes it. The road calls each
    // exactly once per installation, in this order.
    virtual void suspendPolling() = 0;
    virtual void resumePolling() = 0;

    // ---- what it asks and shows ----
    // The warning box before an installation from the list; true for Yes.
    virtual bool confirm(const QString &title, const QString &text) = 0;
    // The mount-error box naming the device.
    virtual void errorMounting(const QString &blockdev) = 0;
    enum class Button { Close, Ok };
    // A critical box with one button, waited for.
    virtual void showCritical(const QString &title, const QString &text, Button button) = 0;
    // The modal waiting dialog (shown, not waited for) and its end.
    virtual void showProgressDialog(const QString &text) = 0;
    virtual void hideProgressDialog() = 0;
    enum class TextKind { License, ReleaseNotes };
    // The licence (Yes relabelled "I Accept", Abort) or the release notes
    // (Ok, Abort); true only for the accepting button. What the text names
    // is loaded from the image's folder only.
    virtual bool askAcceptance(TextKind kind, const QString &title, const QString &text, const QString &folder) = 0;
    // The slideshow: created with the slide directories and connected to the
    // writer's status and progress signals; then the window is hidden and
    // the slideshow runs modally until closeSlideshow().
    virtual void createSlideshow(const QStringList &slideDirectories, MultiImageWriteThread *writer) = 0;
    virtual void hideMainWindow() = 0;
    virtual void execSlideshow() = 0;
    // Closes and releases the slideshow; nothing when there is none.
    virtual void closeSlideshow() = 0;
    enum class Completion { PowerOff, Reboot, ReturnToMenu };
    // The "Image Installed" box.
    virtual Completion askCompletion(const QString &title, const QString &text) = 0;
    virtual void showMainWindow() = 0;
    // Closes the window and ends the event loops with code (ExitReboot or
    // ExitPowerOff, shutdown.h).
    virtual void exitApplication(int code) = 0;
};

class InstallRoad : public QObject
{
    Q_OBJECT
public:
    struct Shared {
        FlashGuard *flashGuard = nullptr;
        std::atomic<int> *status = nullptr;
        // The HTTP interface's flag; the road reads nothing from it and
        // only clears it, when an installation from the list begins and at
        // every clean-up.
        std::atomic<bool> *acceptAllLicenses = nullptr;
        // Started with "-autoinstall": automatic requests are followed.
        bool autoinstallMode = false;
    };

    InstallRoad(InstallHost *host, const Shared &shared, QObject *parent = nullptr);
    ~InstallRoad() override;

    // ---- ways in ----
    // A request from the catalogue (automatic), the HTTP interface or an
    // installation by URL. An automatic request without "-autoinstall" has
    // no effect at all. False when it was refused or ignored; true when an
    // installation ran or is under way.
    bool installImage(const InstallRequest &request);
    // The Install action and a double click: refused while busy before the
    // confirmation is asked, and again after it.
    bool installFromList(const QVariantMap &image);

    // ---- the steps, by their names in the main window ----
    // Takes the guard (false when refused) and runs the preparation; ends
    // by starting the installation or while side files download.
    bool prepareInstall(const InstallRequest &request);
    bool validateImageJson(const QVariantMap &image);
    void downloadMeta(const QString &url, const QString &localFile, qint64 maxSize = SideFiles::TextMaxSize);
    // Results of side-file downloads, for a caller that connected one
    // itself: the road's own are connected by SideFiles, which sorts out
    // those of earlier installations and stores the file; what the road
    // does with them is in sideFileArrived and sideFileFailed.
    void downloadMetaCompleted(ResourceDownload *download);
    void downloadMetaFailed(ResourceDownload *download);
    void startInstall(const QVariantMap &image);
    // Results of the writer thread; whatever does not belong to the running
    // installation, or comes after its first result, is logged and dropped.
    // The road connects them itself.
    void onCompleted(MultiImageWriteThread *writer);
    void onError(MultiImageWriteThread *writer, const QString &msg);
    // Runs once per installation; later calls do nothing.
    void cleanupInstall();
    // Resumes polling when this installation suspended it; once.
    void resumePolling();

    // ---- state ----
    bool isBusy() const { return m_active; }
    // Counts installations; the tag of their side-file downloads.
    int serial() const { return m_serial; }
    bool autoInstallInProgress() const { return m_autoInstallInProgress; }
    bool acceptLicenses() const { return m_acceptLicenses; }
    int pendingMetaDownloads() const { return m_pendingMetaDownloads; }
    QVariantMap imageToInstall() const { return m_imageToInstall; }
    MultiImageWriteThread *writeThread() const { return m_writeThread; }

    // The time limits of side-file downloads (ResourceDownload's by
    // default); for tests.
    void setSideFileLimits(const ResourceDownload::Limits &limits) { m_sideFiles.setLimits(limits); }

    // Servers (network, the maker's, RNDIS); anything else, an absent or
    // unreadable "source" included, is a local medium.
    static bool isRemote(const QVariantMap &image);

signals:
    // Once per installation, before its side files are fetched.
    void abortAllDownloads();

private:
    enum class Phase { Idle, Preparing, FetchingSideFiles, Running, Ending };

    // A side file of the running installation arrived, or failed.
    void sideFileArrived(const QString &url, bool saved);
    void sideFileFailed(const QString &url, const QString &why, int httpStatus);
    void abortSequence();
    void failWithBox(const QString &title, const QString &text, InstallHost::Button button);
    bool askText(InstallHost::TextKind kind, const QVariantMap &image, const QString &key, const QString &titleKey);
    void refused(const QString &what);
    // Removes the temporary folder of a request, with the catalogue's rule
    // for folders of images it drops (never one it lists or one in use).
    void discardTemporaryFolder(const InstallRequest &request);
    void releaseWriter();
    void setStatus(int status);
    void endIfDone();
    bool descriptionReadable(const QString &path, QString *why) const;

    InstallHost *m_host;
    Shared m_shared;
    SideFiles m_sideFiles;

    bool m_active = false;
    int m_serial = 0;
    Phase m_phase = Phase::Idle;
    bool m_cleanedUp = true;
    bool m_pollingSuspended = false;
    bool m_mounted = false;
    bool m_writerEnded = false;
    bool m_slideshowCreated = false;
    bool m_autoInstallInProgress = false;
    bool m_acceptLicenses = false;
    bool m_installFromMedia = false;
    int m_pendingMetaDownloads = 0;
    QVariantMap m_imageToInstall;
    // The running installation's request while its folder is temporary.
    InstallRequest m_temporary;
    MultiImageWriteThread *m_writeThread = nullptr;
};
