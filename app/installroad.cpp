/*
 * Takes one image at a time from request to written flash. prepareInstall claims the flash,
 * suspends polling, mounts a local medium or fetches a remote image's side files, and startInstall
 * then asks for consent and starts the writer thread. The writer's signals lead to onCompleted or
 * onError. m_phase tells late signals whether they still count, and m_active bars a second
 * installation. An installation is over only when both cleanupInstall and resumePolling have run,
 * in either order; endIfDone then releases the flash.
 */
#include "installroad.h"

#include "confinedpath.h"
#include "imagelist.h"
#include "imagemapkeys.h"
#include "imagesource.h"
#include "imageinfo.h"
#include "installerstatus.h"
#include "json.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"
#include "resourcedownload.h"
#include "schemavalidator.h"
#include "shutdown.h"
#include "slides.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

namespace {

// The texts are the main window's and keep its translation context.
QString trMainWindow(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

const char kSchemaResource[] = ":/zarn.schema";

QString describeRequest(const InstallRequest &request)
{
    const QString name = request.image.value(ImageKey::Name).toString();
    // Both arguments go into one arg() call, so a "%2" inside an image name is not taken for a
    // marker. A request without an origin reads: installation of "Name" (request).
    return QStringLiteral("installation of \"%1\" (%2)")
        .arg(name, request.origin.isEmpty() ? QStringLiteral("request") : request.origin);
}

} // namespace

InstallRoad::InstallRoad(InstallHost *host, const Shared &shared, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_shared(shared)
{
    // The count of outstanding side files is kept by these two slots, so each file requested
    // through downloadMeta has to end in one of the signals for the installation to move on.
    connect(&m_sideFiles, &SideFiles::arrived, this, &InstallRoad::sideFileArrived);
    connect(&m_sideFiles, &SideFiles::failed, this, &InstallRoad::sideFileFailed);
}

InstallRoad::~InstallRoad()
{
    // A writer still running (the application ends in the middle of an
    // installation) must not be destroyed under its thread.
    releaseWriter();
}

// ------------------------------------------------------------------ rules

bool InstallRoad::isRemote(const QVariantMap &image)
{
    // A source that is missing or not a number counts as local. prepareInstall then tries to mount
    // SourceBlockdev instead of fetching anything.
    bool ok = false;
    const int source = image.value(ImageKey::Source).toInt(&ok);
    return ok && isRemoteSource(source);
}

// ------------------------------------------------------------------ ways in

bool InstallRoad::installImage(const InstallRequest &request)
{
    // An automatic request is dropped without a message unless autoinstall mode is on. Its
    // temporary folder came with the request, so it is discarded here as on any other refusal.
    if (request.automatic && !m_shared.autoinstallMode) {
        discardTemporaryFolder(request);
        return false;
    }
    return prepareInstall(request);
}

bool InstallRoad::installFromList(const QVariantMap &image)
{
    // The user's own way in: the only one here that asks before overwriting the flash. The result
    // is false when the installer is busy, when the user declines or when prepareInstall refuses.
    InstallRequest request;
    request.image = image;
    request.origin = QStringLiteral("Install action");
    // Asked before the box, so a busy installer shows none, and again by
    // prepareInstall: the box runs an event loop in which others may start.
    if (m_active || (m_shared.flashGuard && m_shared.flashGuard->isBusy())) {
        refused(describeRequest(request));
        return false;
    }
    if (!m_host->confirm(trMainWindow("Confirm"),
                         trMainWindow("Warning: this will install the selected Image. All existing data on the "
                                      "internal flash will be overwritten.")))
        return false;
    // Consent left over in the shared flag is dropped before the new installation is prepared;
    // cleanupInstall drops it once more at the end.
    if (m_shared.acceptAllLicenses)
        m_shared.acceptAllLicenses->store(false);
    return prepareInstall(request);
}

void InstallRoad::refused(const QString &what)
{
    // The guard may be absent, or may name no holder although m_active is set. The log then blames
    // an installation, the one other reason for which callers refuse.
    FlashGuard::Holder holder = m_shared.flashGuard ? m_shared.flashGuard->holder() : FlashGuard::None;
    if (holder == FlashGuard::None)
        holder = FlashGuard::Installation;
    qWarning().noquote() << "Refused:" << what << "while" << FlashGuard::describe(holder) << "is using the flash";
}

void InstallRoad::discardTemporaryFolder(const InstallRequest &request)
{
    // Does nothing for a folder the request does not own, so callers need not test the flag first.
    if (!request.temporaryFolder)
        return;
    ImageList *catalogue = m_host->imageList();
    if (!catalogue) {
        qWarning().noquote() << "No catalogue: the folder" << request.image.value(ImageKey::Folder).toString()
                             << "stays";
        return;
    }
    // The folder is removed through the catalogue, which is handed the whole description and not
    // just the path.
    catalogue->discardImages({request.image});
}

// ------------------------------------------------------------------ preparation

bool InstallRoad::prepareInstall(const InstallRequest &request)
{
    // Returns false only when the request is refused before it begins. Once the flash is taken the
    // result is true, even if mounting, validation or a file name fails right away: the failure
    // has then been shown and the status set, and the caller has nothing to undo.
    const QString what = describeRequest(request);
    if (m_active) {
        refused(what);
        discardTemporaryFolder(request);
        return false;
    }
    // From here to endIfDone the flash belongs to this installation. Each early return below must
    // therefore go through abortSequence, or the guard would stay taken and later requests would
    // be refused.
    if (m_shared.flashGuard && !m_shared.flashGuard->tryTake(FlashGuard::Installation, what)) {
        // The guard has logged why.
        discardTemporaryFolder(request);
        return false;
    }

    const QVariantMap image = request.image;
    // The flags of the previous run are reset together. m_cleanedUp matters most: left true,
    // cleanupInstall would return at once and neither unmount the medium nor release the writer.
    m_active = true;
    ++m_serial;
    m_phase = Phase::Preparing;
    m_cleanedUp = false;
    m_mounted = false;
    m_writerEnded = false;
    m_slideshowCreated = false;
    m_autoInstallInProgress = request.automatic;
    m_acceptLicenses = request.acceptLicenses;
    m_imageToInstall.clear();
    // Kept so that cleanupInstall can discard the folder at the end. A request without a temporary
    // folder leaves an empty one here, so nothing of an earlier request can be discarded by
    // mistake.
    m_temporary = request.temporaryFolder ? request : InstallRequest();
    m_sideFiles.setInstallation(m_serial);
    qInfo().noquote() << "Installation" << m_serial << "begins:" << what;

    const QString folder = image.value(ImageKey::Folder).toString();
    // A catalogue reload during the installation must leave its files alone.
    if (ImageList *catalogue = m_host->imageList())
        catalogue->setFolderInUse(folder);

    const bool remote = isRemote(image);
    m_pendingMetaDownloads = 0;
    if (ModuleInformation *module = m_host->moduleInformation())
        module->unlockEmmcBootPartitions();
    m_installFromMedia = !remote;
    // The flag is set along with the call because resumePolling acts only when it is set, and
    // endIfDone waits for it to be cleared.
    m_host->suspendPolling();
    m_pollingSuspended = true;

    if (!remote) {
        const QString blockdev = image.value(ImageKey::SourceBlockdev).toString();
        MediaPollThread *poller = m_host->mediaPoller();
        // A missing poller is treated like a failed mount. m_mounted is still false at this point,
        // so the cleanup does not try to unmount.
        if (!poller || !poller->mount(blockdev)) {
            m_phase = Phase::Ending;
            m_host->errorMounting(blockdev);
            abortSequence();
            return true;
        }
        m_mounted = true;
    }

    // Descriptions are validated unless they carry Validate as false; a missing key means true. A
    // local image has to be mounted by now, since its description is read from the folder.
    if (image.value(ImageKey::Validate, true).toBool() && !validateImageJson(image)) {
        abortSequence();
        return true;
    }

    // Set only after mounting and validation, so a failure in those goes straight to STATUS_FAILED
    // without STATUS_INSTALLING in between.
    setStatus(STATUS_INSTALLING);
    // Emitted before this installation requests its own side files below.
    emit abortAllDownloads();

    // Every name the description gives for a file of its folder is checked
    // before anything is fetched or read; local images read them in place.
    QList<SideFiles::File> files;
    QString refusedName;
    confinedpath::ImageFileRefusal refusal = confinedpath::ImageFileRefusal::None;
    if (!SideFiles::list(image, &files, &refusedName, &refusal)) {
        qWarning().noquote() << "Refused file name" << refusedName << "in the description of"
                             << image.value(ImageKey::Name).toString();
        // Two reasons call for two texts: the name may stay inside the folder and yet not be a
        // regular file, or it may lead out of it.
        const QString text = refusal == confinedpath::ImageFileRefusal::NotRegularFile
            ? trMainWindow("The image description names something in its folder that is not a regular file: %1")
            : trMainWindow("The image description names a file outside its folder: %1");
        failWithBox(trMainWindow("Error"), text.arg(refusedName), InstallHost::Button::Close);
        return true;
    }

    if (remote) {
        m_imageToInstall = image;
        // The phase is set before the first fetch because sideFileArrived and sideFileFailed
        // ignore anything reported in another phase.
        m_phase = Phase::FetchingSideFiles;
        for (const SideFiles::File &f : qAsConst(files))
            downloadMeta(f.url, f.localFile, f.maxSize);
    }

    // With files outstanding, the last sideFileArrived calls startInstall. A local image, or a
    // remote one without side files, has a count of 0 and starts at once.
    if (m_pendingMetaDownloads != 0) {
        m_host->showProgressDialog(trMainWindow("The installation process will begin shortly."));
        return true;
    }
    startInstall(image);
    return true;
}

bool InstallRoad::validateImageJson(const QVariantMap &image)
{
    QFile schemaFile(QString::fromLatin1(kSchemaResource));
    // A schema or description that cannot be opened is passed on as empty input; the validator's
    // verdict alone decides.
    const QByteArray schema = schemaFile.open(QIODevice::ReadOnly) ? schemaFile.readAll() : QByteArray();
    QFile descriptionFile(image.value(ImageKey::Folder).toString() + QLatin1Char('/')
                          + image.value(ImageKey::ImageInfo).toString());
    const QByteArray description = descriptionFile.open(QIODevice::ReadOnly) ? descriptionFile.readAll() : QByteArray();

    QString errors;
    const bool valid = validateJsonAgainstSchema(schema, description, errors);
    if (!valid) {
        const QString name = image.value(ImageKey::Name).toString();
        m_host->showCritical(trMainWindow("Error"),
                             trMainWindow("Image JSON validation failed for '%1'").arg(name) + QStringLiteral("\n\n")
                                 + errors,
                             InstallHost::Button::Close);
        qDebug() << "Image JSON validation failed for" << name;
        qDebug().noquote() << errors;
    }
    return valid;
}

void InstallRoad::downloadMeta(const QString &url, const QString &localFile, qint64 maxSize)
{
    // Counted before the fetch is issued, so the count already includes a file when its outcome is
    // handled.
    m_pendingMetaDownloads += 1;
    m_sideFiles.fetch(m_host->networkManager(), url, localFile, maxSize);
}

void InstallRoad::downloadMetaCompleted(ResourceDownload *download)
{
    m_sideFiles.downloadCompleted(download);
}

void InstallRoad::downloadMetaFailed(ResourceDownload *download)
{
    m_sideFiles.downloadFailed(download);
}

void InstallRoad::sideFileArrived(const QString &url, bool saved)
{
    if (m_phase != Phase::FetchingSideFiles) {
        // The rest of an installation that failed already: kept, not counted.
        qDebug().noquote() << "Side file" << url << (saved ? "stored" : "not stored") << "after installation"
                           << m_serial << "had ended";
        return;
    }
    if (!saved) {
        // Leaving the fetching phase before the box opens keeps other side files that come in
        // meanwhile from being counted, or from ending the same installation again.
        m_phase = Phase::Ending;
        m_host->hideProgressDialog();
        m_host->showCritical(trMainWindow("Download error"),
                             trMainWindow("Error writing downloaded file to initramfs."), InstallHost::Button::Close);
        abortSequence();
        return;
    }
    // Three requested files count 3, 2, 1, 0, and the last one to arrive starts the installation,
    // whichever it is. A failed file never lowers the count, so an incomplete set cannot reach
    // startInstall this way.
    m_pendingMetaDownloads -= 1;
    if (m_pendingMetaDownloads == 0) {
        m_host->hideProgressDialog();
        startInstall(m_imageToInstall);
    }
}

void InstallRoad::sideFileFailed(const QString &url, const QString &why, int httpStatus)
{
    // Only the first failure is shown to the user. It moves the phase on, so those that follow are
    // just logged.
    if (m_phase != Phase::FetchingSideFiles) {
        qWarning().noquote() << "Another side file of installation" << m_serial << "failed:" << url << why;
        return;
    }
    qWarning().noquote() << "Side file" << url << "failed:" << why << "status" << httpStatus;
    m_phase = Phase::Ending;
    m_host->hideProgressDialog();
    // Why, when the download knows it ("timed out", too large, refused).
    QString text = trMainWindow("Error downloading meta file") + QLatin1Char('\n') + url;
    if (!why.isEmpty())
        text += QLatin1Char('\n') + why;
    m_host->showCritical(trMainWindow("Download error"), text, InstallHost::Button::Close);
    abortSequence();
}

void InstallRoad::abortSequence()
{
    // Cleanup leaves the installation active because polling is still suspended; resumePolling
    // then ends it and releases the flash. The caller hides an open progress dialog itself, as the
    // cleanup does not.
    cleanupInstall();
    resumePolling();
    setStatus(STATUS_FAILED);
}

void InstallRoad::failWithBox(const QString &title, const QString &text, InstallHost::Button button)
{
    // The phase changes before the box is shown, so side files reported while it is open are
    // ignored.
    m_phase = Phase::Ending;
    m_host->showCritical(title, text, button);
    abortSequence();
}

// ------------------------------------------------------------------ the run

bool InstallRoad::askText(InstallHost::TextKind kind, const QVariantMap &image, const QString &key,
                          const QString &titleKey)
{
    // True means go on, also when there was nothing to ask: the image has no such text, the
    // installation is automatic, or the request brought its consent. False means the installation
    // has already been wound up here, and the caller must only return.
    if (!image.contains(key) || m_autoInstallInProgress || m_acceptLicenses)
        return true;
    const QString folder = image.value(ImageKey::Folder).toString();
    const QString text = SideFiles::text(folder, image.value(key).toString());
    const QString title = image.value(titleKey).toString();
    if (m_host->askAcceptance(kind, title, text, folder))
        return true;
    qInfo().noquote() << (kind == InstallHost::TextKind::License ? "License" : "Release notes")
                      << "refused; installation" << m_serial << "aborted";
    m_phase = Phase::Ending;
    cleanupInstall();
    resumePolling();
    // A refusal by the user is reported as aborted, not failed, which is why abortSequence is not
    // used here.
    setStatus(STATUS_ABORTED);
    return false;
}

bool InstallRoad::descriptionReadable(const QString &path, QString *why) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    // Valid JSON is not enough: an array at the top level is turned down like a broken file,
    // because the result must be a map.
    const QVariant json = parseJson(file.readAll());
    if (json.type() != QVariant::Map) {
        *why = QStringLiteral("not a JSON object");
        return false;
    }
    return true;
}

void InstallRoad::startInstall(const QVariantMap &image)
{
    // Lets the writer start once per installation: the phase becomes Running just below, so a
    // second call is ignored and cannot create another thread.
    if (!m_active || (m_phase != Phase::Preparing && m_phase != Phase::FetchingSideFiles)) {
        qWarning() << "startInstall outside the preparation of an installation ignored";
        return;
    }
    m_phase = Phase::Running;
    bool ok = false;
    int source = image.value(ImageKey::Source).toInt(&ok);
    if (!ok)
        source = 0;
    const QString folder = image.value(ImageKey::Folder).toString();

    // License first, then release notes. Each is asked before the slides are prepared and the
    // writer exists, so a refusal leaves the flash unwritten.
    if (!askText(InstallHost::TextKind::License, image, ImageKey::License, ImageKey::LicenseTitle))
        return;
    if (!askText(InstallHost::TextKind::ReleaseNotes, image, ImageKey::ReleaseNotes, ImageKey::ReleaseNotesTitle))
        return;

    // The slides of this installation, never those of an earlier one.
    const QStringList slideDirectories = slides::prepare(image, !m_installFromMedia);

    // What the writer reads must be there: an empty description would
    // "install" nothing and report success.
    const QString infofile = image.value(ImageKey::ImageInfo).toString();
    const QString descriptionPath = folder + QLatin1Char('/') + infofile;
    QString why;
    if (!descriptionReadable(descriptionPath, &why)) {
        qWarning().noquote() << "Image description" << descriptionPath << "cannot be read:" << why;
        failWithBox(trMainWindow("Error"),
                    trMainWindow("The image description %1 cannot be read.").arg(descriptionPath),
                    InstallHost::Button::Close);
        return;
    }

    // Created only after the consents and the description check. m_writeThread is the reference by
    // which onCompleted and onError recognise the current writer.
    auto *writer = new MultiImageWriteThread(m_host->configBlock(), m_host->moduleInformation());
    m_writeThread = writer;
    writer->setImage(folder, infofile, image.value(ImageKey::BaseUrl).toString(), source);

    m_host->createSlideshow(slideDirectories, writer);
    m_slideshowCreated = true;
    // Each lambda carries its own writer, so a late signal can be told from one of the current
    // thread. With this object as context they run in its thread, not in the writer's. Both are
    // connected before start(), or an early result could be lost.
    connect(writer, &MultiImageWriteThread::completed, this, [this, writer] { onCompleted(writer); });
    connect(writer, &MultiImageWriteThread::error, this, [this, writer](const QString &msg) { onError(writer, msg); });
    writer->start();
    m_host->hideMainWindow();
    m_host->execSlideshow();
}

void InstallRoad::onCompleted(MultiImageWriteThread *writer)
{
    if (!writer || writer != m_writeThread || m_writerEnded) {
        qWarning() << "Completion of a writer that is not the running one, or reported already, ignored";
        return;
    }
    // Set before anything else, so that a second report from the same writer, whether completion
    // or error, is turned away.
    m_writerEnded = true;
    m_phase = Phase::Ending;
    // Read now because cleanupInstall lets go of the writer and may schedule its deletion.
    const bool installer = writer->getImageInfo() && writer->getImageInfo()->isinstaller;
    ModuleInformation *module = m_host->moduleInformation();
    const bool rebootWorks = module && module->rebootWorksAfterRecovery();

    // An installer image in an automatic run reboots without asking. Polling is not resumed, so
    // the installation stays active and the flash stays taken while the application exits.
    if (installer && m_autoInstallInProgress) {
        qInfo() << "Installer image installed automatically: rebooting";
        m_host->exitApplication(ExitReboot);
        cleanupInstall();
        setStatus(STATUS_INSTALLED);
        return;
    }
    // Cleaned up before the question, so the medium is unmounted and the slideshow closed by the
    // time the text says that power may be cut. The flash remains taken while the box is open,
    // since polling is still suspended.
    cleanupInstall();
    setStatus(STATUS_INSTALLED);

    QString text = trMainWindow("The Image has been installed successfully.") + QStringLiteral(" <b>")
        + trMainWindow("You can now safely power off or reset the system.") + QStringLiteral("</b>");
    // Without module information rebootWorks is false, so the power cycle hint is shown then too.
    if (!rebootWorks)
        text += QStringLiteral("<br><br>")
            + trMainWindow("In case recovery mode has been used a power cycle will be necessary.");

    switch (m_host->askCompletion(trMainWindow("Image Installed"), text)) {
    case InstallHost::Completion::PowerOff:
        m_host->exitApplication(ExitPowerOff);
        break;
    case InstallHost::Completion::Reboot:
        m_host->exitApplication(ExitReboot);
        break;
    case InstallHost::Completion::ReturnToMenu:
        // Only this choice resumes polling and so releases the flash for another installation. The
        // other two leave it taken until the application ends.
        resumePolling();
        m_host->showMainWindow();
        break;
    }
}

void InstallRoad::onError(MultiImageWriteThread *writer, const QString &msg)
{
    if (!writer || writer != m_writeThread) {
        qWarning().noquote() << "Error of a writer that is not the running one ignored:" << msg;
        return;
    }
    if (m_writerEnded) {
        qWarning().noquote() << "Further error of the writer ignored:" << msg;
        return;
    }
    m_writerEnded = true;
    m_phase = Phase::Ending;
    qDebug().noquote() << "Error:" << msg;

    // The error script may clean up after the writer: it must not run
    // beside it.
    writer->wait();

    QString text
        = trMainWindow("The image has not been written completely. Please restart the process, otherwise you might end "
                       "up in a non-bootable system.\n");
    // The script has to run before cleanupInstall, which unmounts the medium, releases the writer
    // and discards a temporary folder. A writer without image information is treated as having no
    // script.
    ImageInfo *info = writer->getImageInfo();
    const QString scriptName = info ? info->error_script : QString();
    if (!scriptName.isEmpty()) {
        const QString shownPath = info->folder + QLatin1Char('/') + scriptName;
        QString path;
        QByteArray output;
        bool ran = false;
        // The script name comes from the description, so only the path that this check yields is
        // run; shownPath serves the message alone. On refusal, output carries the reason in place
        // of the script's own output.
        if (confinedpath::imageFilePath(info->folder, scriptName, &path))
            ran = writer->runScript(path, output);
        else
            output = "The script lies outside the image's folder.";
        if (ran)
            text += trMainWindow("\nThe error script ") + shownPath + trMainWindow(" was executed.");
        else
            text += trMainWindow("\nError executing error script ") + shownPath + QStringLiteral(": ")
                + QCoreApplication::translate("MainWindow", output.constData());
    } else {
        qDebug() << "No error script found";
    }

    m_host->showCritical(trMainWindow("Error"), msg + QStringLiteral("\n\n") + text, InstallHost::Button::Ok);

    // STATUS_FAILED is stored before the flash is released, so a new installation cannot have its
    // status overwritten by this one.
    setStatus(STATUS_FAILED);
    cleanupInstall();
    resumePolling();
    m_host->showMainWindow();
}

// ------------------------------------------------------------------ the end

void InstallRoad::releaseWriter()
{
    MultiImageWriteThread *writer = m_writeThread;
    // Cleared first, so that the handlers no longer accept this writer and a second call finds
    // nothing to do.
    m_writeThread = nullptr;
    if (!writer)
        return;
    // Removes the completed and error connections, whose context is this object; the destructor
    // relies on that when the thread outlives it.
    writer->disconnect(this);
    if (writer->isFinished() || !writer->isRunning()) {
        writer->deleteLater();
        return;
    }
    // Deleted once its thread has ended, never under it.
    connect(writer, &QThread::finished, writer, &QObject::deleteLater);
    // The thread may end between the test above and the connect, and its finished signal would
    // then be missed. Asking for deletion twice does no harm, as Qt deletes the object once.
    if (writer->isFinished())
        writer->deleteLater();
}

void InstallRoad::cleanupInstall()
{
    // Several paths may lead here, but the work is done once per installation; prepareInstall
    // resets the flag.
    if (m_cleanedUp)
        return;
    m_cleanedUp = true;
    if (m_phase != Phase::Idle)
        m_phase = Phase::Ending;

    // Only a medium that this installation mounted itself is unmounted. A failed unmount is logged
    // and does not hold up the rest.
    if (m_installFromMedia && m_mounted) {
        MediaPollThread *poller = m_host->mediaPoller();
        if (poller && !poller->unmount())
            qWarning() << "The medium of installation" << m_serial << "could not be unmounted";
        m_mounted = false;
    }
    if (m_slideshowCreated) {
        m_slideshowCreated = false;
        m_host->closeSlideshow();
    }
    releaseWriter();
    m_autoInstallInProgress = false;
    m_acceptLicenses = false;
    if (m_shared.acceptAllLicenses)
        m_shared.acceptAllLicenses->store(false);
    // The mark set by prepareInstall is lifted before a temporary folder is discarded below.
    if (ImageList *catalogue = m_host->imageList())
        catalogue->setFolderInUse(QString());
    if (m_temporary.temporaryFolder) {
        discardTemporaryFolder(m_temporary);
        // Emptied after the discard, so the same folder is not handed over twice.
        m_temporary = InstallRequest();
        m_sideFiles.folderRemoved();
    }
    endIfDone();
}

void InstallRoad::resumePolling()
{
    if (!m_pollingSuspended)
        return;
    // Cleared before endIfDone, which would otherwise still see polling as suspended and leave the
    // installation open.
    m_pollingSuspended = false;
    m_host->resumePolling();
    endIfDone();
}

void InstallRoad::endIfDone()
{
    // The poll lock is held until polling resumes: until then a second
    // installation would wait for it forever.
    if (!m_active || !m_cleanedUp || m_pollingSuspended)
        return;
    // On a failure, cleanupInstall arrives here first and is turned back, then resumePolling gets
    // through. When the user returns to the menu after success, the two calls are merely further
    // apart.
    m_active = false;
    m_phase = Phase::Idle;
    if (m_shared.flashGuard)
        m_shared.flashGuard->release(FlashGuard::Installation);
    qInfo() << "Installation" << m_serial << "ended";
}

void InstallRoad::setStatus(int status)
{
    // The status is shared and optional: without a place to store it, installations run the same
    // but report nothing.
    if (m_shared.status)
        m_shared.status->store(status);
}
