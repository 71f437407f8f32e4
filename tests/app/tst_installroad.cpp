// The installation road without widgets: a scripted host answers its
// questions, a real writer thread installs (descriptions without devices, so
// it ends at once), side files come from the loopback test server and local
// images from an ext4 loop device standing in for a USB stick.

#include "configblock.h"
#include "flashguard.h"
#include "httptestserver.h"
#include "imagelist.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "installroad.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"
#include "resources.h"
#include "runprogram.h"
#include "scriptedinstallhost.h"
#include "sidefiles.h"
#include "imagefixtures.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

#include <sys/stat.h>

using namespace zarn::test;

namespace {

const QString kRecovery = QStringLiteral("In case recovery mode has been used a power cycle will be necessary.");
const QString kMarketing = QStringLiteral("/var/volatile/marketing");

// Side-file downloads that fail after ms without receiving anything.
ResourceDownload::Limits stallAfter(int ms)
{
    // Changes the stall limit alone; the rate window and the deadline keep the defaults of
    // ResourceDownload::Limits.
    ResourceDownload::Limits limits;
    limits.stallMs = ms;
    return limits;
}

// Records the order in which requests are started (the server sees them in
// the order its connections happen to deliver them).
class RecordingManager : public QNetworkAccessManager
{
public:
    QStringList started;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        // Noted before the base class acts, so a request that later fails or stalls is listed too.
        // Host and query are left out, which keeps the expected lists free of the server's
        // address.
        started << request.url().path();
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

} // namespace

// A typical test sets answers, limits and hooks on the fixture from init(), starts the road with
// installImage() or installFromList(), lets waitForEnd() run the event loop until the road is
// idle, and then compares events, status and folders. installImage() returns while downloads are
// still pending, so checks straight after it see the road under way and checks after waitForEnd()
// see the outcome. verifyReleased() then confirms that locks, mounts and flags are back at rest.
class TestInstallRoad : public QObject
{
    Q_OBJECT

    std::unique_ptr<ConfigBlock> m_block;
    std::unique_ptr<ModuleInformation> m_module;
    std::unique_ptr<MediaPollThread> m_poller;
    std::unique_ptr<ImageList> m_catalogue;
    std::unique_ptr<RecordingManager> m_manager;
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<ScriptedInstallHost> m_host;
    std::unique_ptr<InstallRoad> m_road;
    // Shared with the road by pointer, so they have to outlive it; cleanup() sees to that by
    // destroying the road first. Tests take the guard themselves to play an erase, preset
    // m_acceptAll, and read m_status for the outcome.
    FlashGuard m_guard;
    std::atomic<int> m_status{STATUS_IDLE};
    std::atomic<bool> m_acceptAll{false};
    QString m_folder; // the image folder of a remote image

    // Builds module, poller, host and road around the block, catalogue and manager from init(), so
    // those must exist already. Autoinstall mode is handed over when the road is constructed,
    // hence a new road for a test that needs it. Answers, hooks and limits set before this call
    // are lost with the old host and road, so a test calls it before setting them.
    void makeRoad(bool autoinstallMode = false, bool rebootWorks = true)
    {
        // The old road was given a raw pointer to the old host, so it goes before the host is
        // replaced below.
        m_road.reset();
        m_module = std::make_unique<ModuleInformation>(QStringLiteral("i.MX8MM"), QList<quint16>{}, STORAGE_EMMC,
                                                       rebootWorks, true);
        m_poller = std::make_unique<MediaPollThread>(m_module.get());
        m_host = std::make_unique<ScriptedInstallHost>();
        m_host->module = m_module.get();
        m_host->block = m_block.get();
        m_host->poller = m_poller.get();
        m_host->catalogue = m_catalogue.get();
        m_host->manager = m_manager.get();
        // This is the poller's own mutex, which lets verifyReleased() detect a lock left behind by
        // trying it directly.
        m_host->pollLock = &m_poller->pollMutex;
        InstallRoad::Shared shared;
        shared.flashGuard = &m_guard;
        shared.status = &m_status;
        shared.acceptAllLicenses = &m_acceptAll;
        shared.autoinstallMode = autoinstallMode;
        m_road = std::make_unique<InstallRoad>(m_host.get(), shared);
        // Two seconds without data end a side-file download, well inside the 30 seconds of
        // waitForEnd(). A hanging download therefore shows up as a failed installation with its
        // own message and not as a bare timeout of the test.
        m_road->setSideFileLimits(stallAfter(2000));
    }

    // A description without devices: the writer runs its scripts and ends.
    QVariantMap description(const QVariantMap &extra = {}) const
    {
        return imageDescription(QStringLiteral("Road Image"), {QStringLiteral("0040")}, {}, extra);
    }

    // The image map a catalogue download gives for a description on the
    // server; the description itself is in the folder already.
    QVariantMap remoteImage(const QVariantMap &extra = {})
    {
        // Uses m_folder as it is at the time of the call, so a test that wants another folder
        // changes it first, as slidesNeverRemoveTheImageFolder() does.
        return downloadedImage(description(extra), m_folder, m_server->url());
    }

    // QVERIFY leaves just the function it stands in. A failure here marks the test as failed, but
    // the calling test runs on to its next line.
    void serve(const QString &name, const QByteArray &data) { QVERIFY(m_server->serve(name, data)); }

    // By default a request made by hand that asks its questions. temporaryFolder keeps the value
    // InstallRequest gives it; the test of that name sets it afterwards.
    InstallRequest request(const QVariantMap &image, bool automatic = false, bool accept = false)
    {
        InstallRequest r;
        r.image = image;
        r.automatic = automatic;
        r.acceptLicenses = accept;
        r.origin = QStringLiteral("test");
        return r;
    }

    // Gives false when the time runs out, so callers wrap it in QVERIFY. A road that has already
    // ended returns true at once. It cannot be used where the application exits, because the road
    // then stays busy for good; those tests wait for the status instead.
    bool waitForEnd(int ms = 30000)
    {
        return waitUntil([this] { return !m_road->isBusy(); }, ms);
    }

    // What every way out leaves behind.
    void verifyReleased()
    {
        QVERIFY(!m_road->isBusy());
        QVERIFY(!m_guard.isBusy());
        // Exactly one pause and one resume are expected since the host was made. A test that runs
        // two installations on one host must reset the counts or leave this function out, and the
        // exit answers of completion() do not fit it because polling stays paused there.
        QCOMPARE(m_host->suspendCount, 1);
        QCOMPARE(m_host->resumeCount, 1);
        QCOMPARE(m_host->pollLockFailures, 0);
        // Taking the lock proves that nobody holds it. It is given back at once, or the next
        // suspendPolling() would count a failure.
        QVERIFY(m_poller->pollMutex.tryLock());
        m_poller->pollMutex.unlock();
        QVERIFY(!m_poller->mountMutex.isTaken());
        QVERIFY(!MediaPollThread::isMounted(QStringLiteral("/run/media/src")));
        QCOMPARE(m_catalogue->folderInUse(), QString());
        QVERIFY(!m_acceptAll.load());
        QVERIFY(!m_road->autoInstallInProgress());
        QVERIFY(!m_road->acceptLicenses());
        QVERIFY(m_road->writeThread() == nullptr);
    }

private slots:
    void initTestCase() { zarn::initResources(); }

    // The order matters: makeRoad() comes last because it passes on raw pointers to the block, the
    // catalogue and the manager created above it. The folder is made here for the description that
    // remoteImage() relies on.
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_block.reset(ConfigBlock::createUserConfigBlock(40, QStringLiteral("V1.1A"), QStringLiteral("01234567")));
        m_block->clearNeedsWrite();
        m_catalogue = std::make_unique<ImageList>(QStringLiteral("00400100"));
        m_manager = std::make_unique<RecordingManager>();
        m_server = std::make_unique<HttpTestServer>(sb.makeTempDir(QStringLiteral("served")),
                                                    sb.makeTempDir(QStringLiteral("log")) + QStringLiteral("/requests"));
        QVERIFY(m_server->isRunning());
        m_folder = QStringLiteral("/var/volatile/road-image");
        QDir().mkpath(m_folder);
        m_status = STATUS_IDLE;
        m_acceptAll = false;
        // A test that fails between tryTake() and release() leaves the guard taken. A fresh object
        // keeps that from refusing the installations of the next test.
        m_guard = FlashGuard();
        makeRoad();
    }

    // Runs after failed tests too, so it must cope with an installation that stopped halfway. The
    // mutex is unlocked before the poller goes, since destroying a locked QMutex is undefined
    // behaviour; more suspends than resumes means it is still held.
    void cleanup()
    {
        // An installation that ended the application keeps polling paused.
        if (m_host && m_host->suspendCount > m_host->resumeCount)
            m_poller->pollMutex.unlock();
        // From user to used: the road holds the host, the host holds the poller, and the poller
        // was built on the module. The reverse order would leave raw pointers to dead objects
        // while destructors run.
        m_road.reset();
        m_host.reset();
        m_poller.reset();
        m_server.reset();
        QDir(m_folder).removeRecursively();
        QDir(kMarketing).removeRecursively();
    }

    // ------------------------------------------------------------ rules

    void classification_data()
    {
        QTest::addColumn<QVariant>("source");
        QTest::addColumn<bool>("remote");
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("usb") << QVariant(1) << false;
        QTest::newRow("sdcard") << QVariant(2) << false;
        QTest::newRow("network") << QVariant(3) << true;
        QTest::newRow("internet") << QVariant(4) << true;
        QTest::newRow("rndis") << QVariant(5) << true;
        QTest::newRow("beyond") << QVariant(6) << false;
        // Text is accepted where it converts to a number: "3" counts like 3 and is remote. "net"
        // in the next row does not convert, and the image then counts as local.
        QTest::newRow("text number") << QVariant(QStringLiteral("3")) << true;
        QTest::newRow("not a number") << QVariant(QStringLiteral("net")) << false;
    }
    void classification()
    {
        QFETCH(QVariant, source);
        QFETCH(bool, remote);
        QVariantMap image;
        // The "absent" row leaves the key out of the map altogether, which is not the same as
        // storing an invalid value under it.
        if (source.isValid())
            image.insert(ImageKey::Source, source);
        QCOMPARE(InstallRoad::isRemote(image), remote);
    }

    // ------------------------------------------------------------ whole roads

    void remoteWithoutSideFilesGoesStraightOn()
    {
        QVERIFY(m_road->installImage(request(remoteImage())));
        QVERIFY(waitForEnd());
        // There is no "waiting" step because there is nothing to download. The slideshow is closed
        // before the completion box opens, and polling resumes before the main window returns.
        QCOMPARE(m_host->steps(),
                 QStringList({"suspendPolling", "createSlideshow", "hideMainWindow", "execSlideshow", "closeSlideshow",
                              "completion", "resumePolling", "showMainWindow"}));
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
        QCOMPARE(m_road->serial(), 1);
        QVERIFY(m_server->requests().isEmpty());
        verifyReleased();
    }

    void licenceAndReleaseNotes_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("licenseAnswer");
        QTest::addColumn<bool>("notesAnswer");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<int>("status");
        QTest::newRow("both accepted") << false << false << true << true
                                       << QStringList{"license: Terms: the licence", "releasenotes: News: the notes"}
                                       << int(STATUS_INSTALLED);
        // A refused licence ends the road before the release notes are shown, so one question is
        // expected here and two in the next row.
        QTest::newRow("licence refused") << false << false << false << true
                                         << QStringList{"license: Terms: the licence"} << int(STATUS_ABORTED);
        QTest::newRow("notes refused") << false << false << true << false
                                       << QStringList{"license: Terms: the licence", "releasenotes: News: the notes"}
                                       << int(STATUS_ABORTED);
        // Both answers are false in this row and the next. If a question were asked after all, the
        // installation would end as aborted, so reaching STATUS_INSTALLED shows that the answers
        // played no part.
        QTest::newRow("automatic") << true << false << false << false << QStringList{} << int(STATUS_INSTALLED);
        QTest::newRow("accept all") << false << true << false << false << QStringList{} << int(STATUS_INSTALLED);
    }
    void licenceAndReleaseNotes()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, accept);
        QFETCH(bool, licenseAnswer);
        QFETCH(bool, notesAnswer);
        QFETCH(QStringList, asked);
        QFETCH(int, status);
        // The road from init() ignores automatic requests, so the "automatic" row needs
        // autoinstall mode. The other rows run in it too and show that the mode alone does not
        // silence the questions.
        makeRoad(true);
        // The size is given because the text has a zero byte inside: 11 bytes of "the licence",
        // the zero, and 6 of "hidden" make 18. The expected event ends at "the licence", so what
        // follows the zero byte must not reach the dialog.
        serve(QStringLiteral("lic.txt"), QByteArray("the licence\0hidden", 18));
        serve(QStringLiteral("notes.txt"), "the notes");
        m_host->licenseAnswer = licenseAnswer;
        m_host->releaseNotesAnswer = notesAnswer;
        const QVariantMap image = remoteImage({{ImageKey::License, QStringLiteral("lic.txt")},
                                               {ImageKey::LicenseTitle, QStringLiteral("Terms")},
                                               {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")},
                                               {ImageKey::ReleaseNotesTitle, QStringLiteral("News")}});
        QVERIFY(m_road->installImage(request(image, automatic, accept)));
        QVERIFY(waitForEnd());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("license"))
                     + m_host->eventsStartingWith(QStringLiteral("releasenotes")),
                 asked);
        QCOMPARE(m_status.load(), status);
        // What the texts name comes from the image's folder only.
        QStringList folders;
        // One folder entry for each question asked: none for the silent rows, one for a refused
        // licence, two otherwise.
        for (int i = 0; i < asked.size(); ++i)
            folders << m_folder;
        QCOMPARE(m_host->acceptanceFolders, folders);
        // The side files are fetched in any case, in order.
        QCOMPARE(m_manager->started, QStringList({"/lic.txt", "/notes.txt"}));
        // A refusal is the user's choice and not an error: the road ends without a critical box
        // and without having started the slideshow.
        if (status == STATUS_ABORTED) {
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("createSlideshow")), QStringList());
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")), QStringList());
        }
        verifyReleased();
    }

    // The road from init() is not in autoinstall mode. The request must be dropped before it
    // leaves a trace: no event, no new serial, the guard free, and the accept-all flag still set
    // for a later installation.
    void automaticRequestWithoutAutoinstallModeDoesNothing()
    {
        m_acceptAll = true;
        QVERIFY(!m_road->installImage(request(remoteImage(), true)));
        QVERIFY(m_host->events.isEmpty());
        QCOMPARE(m_status.load(), int(STATUS_IDLE));
        QCOMPARE(m_road->serial(), 0);
        QVERIFY(m_acceptAll.load());
        QVERIFY(!m_guard.isBusy());
    }

    void installFromList_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("answer");
        // The answer is true here so that a false result can come only from the taken guard and
        // not from the box.
        QTest::newRow("busy: no box") << true << true;
        QTest::newRow("No") << false << false;
        QTest::newRow("Yes") << false << true;
    }
    void installFromList()
    {
        QFETCH(bool, busy);
        QFETCH(bool, answer);
        // Set beforehand to see who uses it up: a refusal and a "No" leave it set, while a
        // finished installation clears it, as verifyReleased() checks.
        m_acceptAll = true;
        if (busy)
            QVERIFY(m_guard.tryTake(FlashGuard::Erase, QStringLiteral("test erase")));
        m_host->confirmAnswer = answer;
        // ignoreMessage() also works as an expectation: Qt fails the test if the announced message
        // does not arrive. It has to be set up before the call that logs it.
        if (busy)
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression("^Refused: installation of \"Road Image\" \\(Install action\\) while an erase"));
        const bool started = m_road->installFromList(remoteImage());
        QCOMPARE(started, !busy && answer);
        if (busy) {
            QVERIFY(m_host->events.isEmpty());
            m_guard.release(FlashGuard::Erase);
            QVERIFY(m_acceptAll.load());
            return;
        }
        QCOMPARE(m_host->events.first(),
                 QStringLiteral("confirm: Confirm: Warning: this will install the selected Image. All existing data on "
                                "the internal flash will be overwritten."));
        if (!answer) {
            // The confirmation is the single event, so polling was not paused before the user
            // agreed.
            QCOMPARE(m_host->events.size(), 1);
            QVERIFY(m_acceptAll.load());
            QCOMPARE(m_status.load(), int(STATUS_IDLE));
            return;
        }
        QVERIFY(waitForEnd());
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
        verifyReleased();
    }

    void busyAgainAfterTheConfirmation()
    {
        // While the confirmation box is open, an HTTP installation starts
        // and is still fetching its side files when the box closes.
        m_road->setSideFileLimits(stallAfter(500));
        // The plain file is served here; the "stall/1/" in front of its name below selects the
        // route on which the transfer does not complete.
        serve(QStringLiteral("notes.txt"), "notes");
        QVariantMap inner = remoteImage({{ImageKey::ReleaseNotes, QStringLiteral("stall/1/notes.txt")}});
        inner.insert(ImageKey::Name, QStringLiteral("Inner"));
        bool innerStarted = false;
        // Runs inside installFromList(), while its box is open. The inner installation takes the
        // flash there, so the check made before the box no longer holds and has to be repeated
        // after the answer "Yes". The locals captured by reference are still alive because the
        // hook runs within that call.
        m_host->onConfirm = [&] { innerStarted = m_road->installImage(request(inner, false, true)); };
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^Refused: installation of \"Road Image\" \\(Install action\\) while an installation"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .* failed"));
        QVERIFY(!m_road->installFromList(remoteImage()));
        QVERIFY(innerStarted);
        // The refused outer request did not take a serial; 1 belongs to the inner installation.
        QCOMPARE(m_road->serial(), 1);
        QVERIFY(waitForEnd());
        // This one box comes from the inner installation, whose release notes stall after 500 ms.
        // The refusal itself is logged without a box.
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")).size(), 1);
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    void validationFailure()
    {
        QVariantMap image = remoteImage({{QStringLiteral("config_format"), QStringLiteral("one")}});
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        const QStringList boxes = m_host->eventsStartingWith(QStringLiteral("critical"));
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith(
                     QStringLiteral("critical Close: Error: Image JSON validation failed for 'Road Image'\n\n")),
                 qPrintable(boxes.first()));
        // Validation runs with polling already paused, so the failure has to resume it. The main
        // window was not hidden yet, which is why no showMainWindow follows.
        QCOMPARE(m_host->steps(), QStringList({"suspendPolling", "critical Close", "resumePolling"}));
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();

        // "validate" false skips the schema.
        m_host->events.clear();
        // The second installation uses the same host. Clearing both counts together keeps them
        // balanced, which cleanup() depends on when it decides whether to unlock the poll mutex.
        m_host->suspendCount = m_host->resumeCount = 0;
        image.insert(ImageKey::Validate, false);
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
    }

    void sideFilesFetchedInOrderAndStored()
    {
        serve(QStringLiteral("prep.sh"), shellScript("true"));
        // The script writes into the folder it gets as its fourth argument. The file "wrapped" is
        // later found in the image folder, which shows that the fetched script ran and was given
        // that folder.
        serve(QStringLiteral("wrap.sh"), shellScript("echo wrapped > \"$4/wrapped\""));
        serve(QStringLiteral("err.sh"), shellScript("true"));
        serve(QStringLiteral("env.txt"), "bootdelay 1\n");
        serve(QStringLiteral("docs/lic.txt"), "licence");
        serve(QStringLiteral("notes.txt"), "notes");
        // The boot loader environment from env.txt is applied with this tool, so a stub takes its
        // place in the sandbox.
        Sandbox::instance().stubTool(QStringLiteral("/usr/bin/fw_setenv"));
        QVariantMap image = remoteImage({{ImageKey::PrepareScript, QStringLiteral("prep.sh")},
                                         {ImageKey::WrapupScript, QStringLiteral("wrap.sh")},
                                         {ImageKey::ErrorScript, QStringLiteral("err.sh")},
                                         {ImageKey::UBootEnv, QStringLiteral("env.txt")},
                                         {ImageKey::License, QStringLiteral("docs/lic.txt")},
                                         {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}});
        bool folderInUseWhileRunning = false;
        // Taken from inside the slideshow because the folder is marked as in use just for the
        // length of the installation; afterwards verifyReleased() expects an empty string.
        m_host->onSlideshow = [&] { folderInUseWhileRunning = m_catalogue->folderInUse() == m_folder; };
        QSignalSpy aborts(m_road.get(), &InstallRoad::abortAllDownloads);
        QVERIFY(m_road->installImage(request(image, false, true)));
        QCOMPARE(m_status.load(), int(STATUS_INSTALLING));
        // No event loop has run since installImage() returned, so none of the six transfers can
        // have completed yet.
        QCOMPARE(m_road->pendingMetaDownloads(), 6);
        QCOMPARE(m_host->events.last(), QStringLiteral("waiting: The installation process will begin shortly."));
        // Other downloads are told to stop once, when the installation starts. The same count
        // after the end shows that finishing does not send the signal again.
        QCOMPARE(aborts.count(), 1);
        QVERIFY(waitForEnd());
        QCOMPARE(aborts.count(), 1);
        QCOMPARE(m_manager->started,
                 QStringList({"/prep.sh", "/wrap.sh", "/err.sh", "/env.txt", "/docs/lic.txt", "/notes.txt"}));
        // Sorted because the arrival order at the server is not fixed. The order in which the road
        // asked is checked through m_manager above.
        QStringList served = m_server->requests();
        served.sort();
        QCOMPARE(served, QStringList({"/docs/lic.txt", "/env.txt", "/err.sh", "/notes.txt", "/prep.sh", "/wrap.sh"}));
        QCOMPARE(readFile(m_folder + QStringLiteral("/docs/lic.txt")), QByteArray("licence"));
        QCOMPARE(readFile(m_folder + QStringLiteral("/env.txt")), QByteArray("bootdelay 1\n"));
        QCOMPARE(readFile(m_folder + QStringLiteral("/wrapped")), QByteArray("wrapped\n"));
        QVERIFY(folderInUseWhileRunning);
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
        verifyReleased();
    }

    // Each row aims at one way to fail and keeps the other limits out of reach. In "trickles", a
    // byte every 10 ms is about 100 bytes a second; over the window of 2000 ms that is some 200
    // bytes, where 1024 a second would need 2048, so the rate check ends it.
    void oneSideFileFails_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<QString>("reason"); // the box's last line; "*" ends a prefix

        // The stall limit bounds the wait for the answer too: far above how
        // long a busy machine may take to send one.
        QTest::newRow("not found") << "status/404/" << 10000 << 10000 << 60000 << "Error transferring *";
        QTest::newRow("never answers") << "hold/" << 300 << 10000 << 60000
                                       << "The transfer timed out: nothing received for 0.3 seconds";
        QTest::newRow("stops sending") << "stall/10/" << 300 << 10000 << 60000
                                       << "The transfer timed out: nothing received for 0.3 seconds";
        // A byte every 10 ms keeps the stall timer from ending it; the rate
        // window does. The stall limit is a hundred times the server's pace,
        // so a server thread that runs late on a busy machine is no stall,
        // and half the window, so a trickle that did not restart it would
        // end as a stall first.
        QTest::newRow("trickles") << "trickle/10/" << 1000 << 2000 << 60000
                                  << "The transfer timed out: less than 1024 bytes a second over 2 seconds";
        // The deadline of 1500 ms lies below both the stall limit of 2000 and the window of 10000,
        // so it is the first that can strike.
        QTest::newRow("takes too long") << "throttle/2000/" << 2000 << 10000 << 1500
                                        << "The transfer timed out: not complete after 1.5 seconds";
    }
    void oneSideFileFails()
    {
        QFETCH(QString, route);
        QFETCH(int, stallMs);
        QFETCH(int, windowMs);
        QFETCH(int, deadlineMs);
        QFETCH(QString, reason);
        ResourceDownload::Limits limits;
        limits.stallMs = stallMs;
        limits.rateWindowMs = windowMs;
        limits.deadlineMs = deadlineMs;
        m_road->setSideFileLimits(limits);
        serve(QStringLiteral("lic.txt"), "licence");
        serve(QStringLiteral("notes.txt"), "notes");
        // Long enough that throttled it takes a while.
        serve(QStringLiteral("prep.sh"), shellScript("true\n" + QByteArray(20000, '#')));
        // Just the prepare script goes through the failing route. The other two use plain paths,
        // so their arrival can be checked at the end.
        const QVariantMap image = remoteImage({{ImageKey::PrepareScript, route + QStringLiteral("prep.sh")},
                                               {ImageKey::License, QStringLiteral("lic.txt")},
                                               {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}});
        QElapsedTimer timer;
        timer.start();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .* failed"));
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd(20000));
        // Proves that the limits under test ended the transfer: the deadline of 60 seconds that
        // four of the rows carry is far away.
        QVERIFY(timer.elapsed() < 15000);
        const QStringList boxes = m_host->eventsStartingWith(QStringLiteral("critical"));
        QCOMPARE(boxes.size(), 1);
        const QString head
            = "critical Close: Download error: Error downloading meta file\n" + m_server->url(route + "prep.sh") + "\n";
        QVERIFY2(boxes.first().startsWith(head), qPrintable(boxes.first()));
        // The box text is a fixed head with the full address, then the reason. Cutting off the
        // head leaves the reason, which is compared whole, or by its beginning where the row ends
        // in "*" because the network library words the rest.
        const QString last = boxes.first().mid(head.size());
        if (reason.endsWith(QLatin1Char('*')))
            QVERIFY2(last.startsWith(reason.chopped(1)), qPrintable(last));
        else
            QCOMPARE(last, reason);
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("createSlideshow")), QStringList());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("license")), QStringList());
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        // The road is already released here although the other downloads may still be running; one
        // failure does not wait for them.
        verifyReleased();
        // The others still arrive and are kept.
        QTRY_COMPARE(readFile(m_folder + QStringLiteral("/notes.txt")), QByteArray("notes"));
        QTRY_COMPARE(readFile(m_folder + QStringLiteral("/lic.txt")), QByteArray("licence"));
    }

    // Release notes that carry pictures are valid texts of several MB; the
    // text side files are capped at 16 MiB each.
    void textSideFileCap_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("installed");
        // 5 << 20 is 5242880 bytes, well under the cap of 16777216.
        QTest::newRow("release notes with pictures") << ImageKey::ReleaseNotes << qint64(5 << 20) << true;
        // The cap is inclusive: a file of exactly TextMaxSize bytes installs, and one byte more in
        // the next row fails.
        QTest::newRow("licence at the cap") << ImageKey::License << SideFiles::TextMaxSize << true;
        QTest::newRow("licence over the cap") << ImageKey::License << SideFiles::TextMaxSize + 1 << false;
        QTest::newRow("boot loader environment over the cap")
            << ImageKey::UBootEnv << SideFiles::TextMaxSize + 1 << false;
    }
    void textSideFileCap()
    {
        QFETCH(QString, key);
        QFETCH(qint64, size);
        QFETCH(bool, installed);
        serve(QStringLiteral("side.txt"), QByteArray(int(size), 't'));
        if (!installed)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .* failed"));
        // Accepting in advance keeps a text of many megabytes out of the recorded events and makes
        // the result depend on the size alone.
        QVERIFY(m_road->installImage(request(remoteImage({{key, QStringLiteral("side.txt")}}), false, true)));
        QVERIFY(waitForEnd());
        if (installed) {
            QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
            QCOMPARE(QFileInfo(m_folder + QStringLiteral("/side.txt")).size(), size);
        } else {
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")),
                     QStringList({"critical Close: Download error: Error downloading meta file\n"
                                  + m_server->url(QStringLiteral("side.txt"))
                                  + "\nThe file is larger than 16777216 bytes"}));
            QCOMPARE(m_status.load(), int(STATUS_FAILED));
        }
        verifyReleased();
    }

    void twoSideFilesFailOneAbort()
    {
        // The second failure comes while the first one's box is open: one
        // box, one abort, polling resumed once.
        serve(QStringLiteral("notes.txt"), "notes");
        // Two of the three fail with different answers from the server. Which of them comes first
        // is open, so the expected messages below name no file.
        const QVariantMap image = remoteImage({{ImageKey::PrepareScript, QStringLiteral("status/404/prep.sh")},
                                               {ImageKey::ErrorScript, QStringLiteral("status/500/err.sh")},
                                               {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}});
        MessageLog log;
        bool secondArrivedDuringBox = false;
        // waitUntil() keeps events running while the box counts as open, as a real modal box
        // would. The second failure is delivered in that time, inside the handling of the first,
        // and must be logged and nothing more.
        m_host->onCritical = [&](const QString &, const QString &) {
            secondArrivedDuringBox
                = waitUntil([&] { return log.contains(QStringLiteral("Another side file of installation 1 failed")); });
        };
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .* failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Another side file of installation 1 failed"));
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        // Without this check the test would pass just as well when the second failure arrived
        // after the box, which is not the case meant here.
        QVERIFY(secondArrivedDuringBox);
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")).size(), 1);
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("hideWaiting")).size(), 1);
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    void hostileNameRefusedBeforeFetching()
    {
        const QString outside = QStringLiteral("/var/volatile/outside.sh");
        // A file left there earlier would make the check for its absence below fail for the wrong
        // reason. Seen from the image folder, "../outside.sh" is this very path.
        QFile::remove(outside);
        serve(QStringLiteral("x.sh"), shellScript("true"));
        const QVariantMap image = remoteImage({{ImageKey::ReleaseNotes, QStringLiteral("notes.txt")},
                                               {ImageKey::PrepareScript, QStringLiteral("../outside.sh")}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused file name"));
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")),
                 QStringList(
                     {"critical Close: Error: The image description names a file outside its folder: ../outside.sh"}));
        // Empty lists on both sides: no request was created by the manager and none reached the
        // server, not even for notes.txt, whose name is acceptable.
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(m_manager->started.isEmpty());
        QVERIFY(!QFileInfo::exists(outside));
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    // Something in the folder under a side file's name that is not a file:
    // refused before anything is fetched.
    void sideFileThatIsNoRegularFile()
    {
        serve(QStringLiteral("notes.txt"), "notes");
        QDir().mkpath(m_folder + QStringLiteral("/notes.txt")); // a directory in its place
        const QVariantMap image = remoteImage({{ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused file name"));
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")),
                 QStringList({"critical Close: Error: The image description names something in its folder that is "
                              "not a regular file: notes.txt"}));
        QVERIFY(m_server->requests().isEmpty());
        // The wait dialog belongs to the download phase; the refusal comes before it, so the
        // manager has nothing on its list.
        QVERIFY(m_manager->started.isEmpty());
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    void sideFileThatCannotBeStored()
    {
        serve(QStringLiteral("notes.txt"), "notes");
        // A link to a place inside the folder whose directory is missing.
        QVERIFY(QFile::link(QStringLiteral("missing/notes.txt"), m_folder + QStringLiteral("/notes.txt")));
        const QVariantMap image = remoteImage({{ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}});
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        // The link's target lies inside the folder, so the name passes the check and the download
        // begins: "waiting" appears. The failure comes when the data is written, so the dialog has
        // to be hidden before the box opens.
        QCOMPARE(m_host->steps(),
                 QStringList({"suspendPolling", "waiting", "hideWaiting", "critical Close", "resumePolling"}));
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")),
                 QStringList({"critical Close: Download error: Error writing downloaded file to initramfs."}));
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    void secondRequestsAreRefused_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("while side files download") << "preparing";
        QTest::newRow("at the licence") << "licence";
        QTest::newRow("while the writer runs") << "running";
        QTest::newRow("at the completion box") << "completion";
    }
    void secondRequestsAreRefused()
    {
        QFETCH(QString, when);
        // In autoinstall mode an automatic request is a real competitor. Without it the road would
        // ignore the request before looking at whether it is busy, and the expected refusal would
        // not be logged.
        makeRoad(true);
        serve(QStringLiteral("lic.txt"), "licence");
        const QVariantMap first = remoteImage({{ImageKey::License, QStringLiteral("lic.txt")}});
        QVariantMap second = first;
        second.insert(ImageKey::Name, QStringLiteral("Second"));
        int refusals = 0;
        // Tries the three ways in: a request by hand, an automatic one, and the image list. The
        // requests carry the accept flag, and one the automatic flag, so a refused request that
        // wrote its flags into the running installation would be noticed below.
        const auto tryOthers = [&] {
            const int serial = m_road->serial();
            QVERIFY(m_road->isBusy());
            for (bool automatic : {false, true}) {
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused: installation of \"Second\""));
                QVERIFY(!m_road->installImage(request(second, automatic, true)));
                ++refusals;
            }
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused: installation of \"Second\""));
            QVERIFY(!m_road->installFromList(second));
            ++refusals;
            // A refusal must not use up a serial, because late side files are told apart by it.
            QCOMPARE(m_road->serial(), serial);
            // The running installation keeps its own flags.
            QVERIFY(!m_road->autoInstallInProgress());
            QVERIFY(!m_road->acceptLicenses());
        };
        // The hook decides the moment at which the others try. "preparing" needs no hook: right
        // after installImage() returns, the licence is still being downloaded.
        if (when == QLatin1String("licence"))
            m_host->onAsk = [&](InstallHost::TextKind) { tryOthers(); };
        else if (when == QLatin1String("running"))
            m_host->onSlideshow = tryOthers;
        else if (when == QLatin1String("completion"))
            m_host->onCompletionBox = tryOthers;
        QVERIFY(m_road->installImage(request(first)));
        if (when == QLatin1String("preparing"))
            tryOthers();
        QVERIFY(waitForEnd());
        // QVERIFY inside the lambda leaves just the lambda. Counting to 3 shows that it ran to its
        // end, and exactly once.
        QCOMPARE(refusals, 3);
        // The image list is refused before its confirmation box, so the user is not asked about
        // something that cannot start.
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("confirm")), QStringList());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("createSlideshow")).size(), 1);
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
        verifyReleased();
    }

    void lateSideFileOfAnEarlierInstallationIsDropped()
    {
        serve(QStringLiteral("notes.txt"), "notes");
        // The first installation fails at once on its licence; its release
        // notes stall and end only during the second installation.
        m_road->setSideFileLimits(stallAfter(600));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .*status/404"));
        QVERIFY(m_road->installImage(
            request(remoteImage({{ImageKey::License, QStringLiteral("status/404/lic.txt")},
                                 {ImageKey::ReleaseNotes, QStringLiteral("stall/1/notes.txt")}}))));
        // The road is free as soon as the licence has failed, while the stalled release notes of
        // installation 1 are still open. That leftover transfer is what the rest of the test is
        // about.
        QTRY_VERIFY(!m_road->isBusy());
        QCOMPARE(m_road->serial(), 1);
        QCOMPARE(m_status.load(), int(STATUS_FAILED));

        // Limits hold for downloads started afterwards: the old transfer still ends after 600 ms,
        // the new one after 3000 ms. The gap guarantees that the old one ends while installation 2
        // is waiting.
        m_road->setSideFileLimits(stallAfter(3000));
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^A failed side file of installation 1 arrived during installation 2 and is dropped"));
        MessageLog log;
        QVERIFY(m_road->installImage(
            request(remoteImage({{ImageKey::ReleaseNotes, QStringLiteral("stall/1/notes.txt")}}))));
        QCOMPARE(m_road->serial(), 2);
        QCOMPARE(m_road->pendingMetaDownloads(), 1);
        // The first installation's download ends while the second one's
        // still stalls.
        QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("of installation 1 arrived during installation 2")); }));
        // The count belongs to installation 2 and its own file is still missing. Had the late file
        // been counted, it would have dropped to 0 and the road would have gone on without its
        // release notes.
        QCOMPARE(m_road->pendingMetaDownloads(), 1);
        QVERIFY(m_road->isBusy());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")).size(), 1);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .*stall/1/notes.txt failed"));
        QVERIFY(waitForEnd());
        // One box for each installation, and none for the dropped file. verifyReleased() is not
        // used here, because two installations on one host give two pauses.
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")).size(), 2);
    }

    // The folder that an installation by URL made for its description is
    // removed on every refusal and at the installation's clean-up, never
    // while the installation uses it, never when the catalogue lists it,
    // and never for a request whose folder is not its own.
    void temporaryFolder_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("temporary");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("status");
        QTest::newRow("installed") << "installed" << true << false << int(STATUS_INSTALLED);
        QTest::newRow("licence refused, side file in a sub-folder") << "licence refused" << true << false
                                                                    << int(STATUS_ABORTED);
        QTest::newRow("validation failed") << "validation" << true << false << int(STATUS_FAILED);
        QTest::newRow("side file failed, another one late") << "side file" << true << false << int(STATUS_FAILED);
        QTest::newRow("writer failed") << "writer" << true << false << int(STATUS_FAILED);
        // The status is that of the installation already running, which finishes; the refused
        // request must not change it.
        QTest::newRow("refused: another installation runs") << "busy" << true << false << int(STATUS_INSTALLED);
        QTest::newRow("refused: an erase holds the flash") << "erase" << true << false << int(STATUS_IDLE);
        QTest::newRow("ignored: automatic without -autoinstall") << "automatic" << true << false << int(STATUS_IDLE);
        // Run like the first row except for the flag, so a folder that is still there afterwards
        // was spared because of the flag.
        QTest::newRow("not the request's own folder") << "installed" << false << false << int(STATUS_INSTALLED);
        QTest::newRow("listed by the catalogue") << "installed" << true << true << int(STATUS_INSTALLED);
        QTest::newRow("listed, refused") << "erase" << true << true << int(STATUS_IDLE);
    }
    void temporaryFolder()
    {
        QFETCH(QString, way);
        QFETCH(bool, temporary);
        QFETCH(bool, listed);
        QFETCH(int, status);
        MessageLog log;
        serve(QStringLiteral("docs/lic.txt"), "licence");
        serve(QStringLiteral("notes.txt"), QByteArray(3000, 'n'));
        serve(QStringLiteral("fail.sh"), shellScript("exit 4"));
        QVariantMap extra;
        if (way == QLatin1String("licence refused")) {
            extra.insert(ImageKey::License, QStringLiteral("docs/lic.txt"));
            m_host->licenseAnswer = false;
        } else if (way == QLatin1String("validation")) {
            extra.insert(ImageKey::ConfigFormat, QStringLiteral("one"));
        } else if (way == QLatin1String("side file")) {
            // The notes come slowly, after the licence has failed and the
            // clean-up has run.
            extra.insert(ImageKey::License, QStringLiteral("status/404/lic.txt"));
            extra.insert(ImageKey::ReleaseNotes, QStringLiteral("throttle/3000/notes.txt"));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Side file .*status/404"));
        } else if (way == QLatin1String("writer")) {
            extra.insert(ImageKey::PrepareScript, QStringLiteral("fail.sh"));
        }
        // Built after the extras are known, because remoteImage() puts the finished description in
        // the folder. The "automatic" row relies on the road from init(), which is not in
        // autoinstall mode.
        InstallRequest byUrl = request(remoteImage(extra), way == QLatin1String("automatic"));
        byUrl.temporaryFolder = temporary;
        if (listed)
            m_catalogue->appendImage(byUrl.image);

        bool presentWhileInUse = false;
        // Looks at the folder while the writer's phase is under way. A folder removed too early
        // would go unnoticed if it were checked just at the end.
        m_host->onSlideshow = [&] { presentWhileInUse = QFileInfo(m_folder + "/image.json").isFile(); };
        if (way == QLatin1String("busy")) {
            // By URL while a catalogue image (a folder of its own) installs.
            const QString running = QStringLiteral("/var/volatile/running");
            const QVariantMap first = downloadedImage(description(), running, m_server->url());
            // Replaces the hook above. The request by URL is made in the middle of the other
            // installation: its refusal must remove m_folder and leave the folder of the running
            // one alone.
            m_host->onSlideshow = [&] {
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused: installation of \"Road Image\""));
                QVERIFY(!m_road->installImage(byUrl));
                presentWhileInUse = QFileInfo(running + "/image.json").isFile();
            };
            QVERIFY(m_road->installImage(request(first)));
            QVERIFY(waitForEnd());
            // The first request did not claim its folder as temporary, so the folder survives its
            // own clean-up. cleanup() knows m_folder and not this one, hence the removal by hand.
            QVERIFY(QFileInfo(running + "/image.json").isFile());
            QDir(running).removeRecursively();
        } else if (way == QLatin1String("erase")) {
            QVERIFY(m_guard.tryTake(FlashGuard::Erase, QStringLiteral("test")));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refused: installation of \"Road Image\""));
            QVERIFY(!m_road->installImage(byUrl));
            m_guard.release(FlashGuard::Erase);
        } else if (way == QLatin1String("automatic")) {
            QVERIFY(!m_road->installImage(byUrl));
        } else {
            QVERIFY(m_road->installImage(byUrl));
            QVERIFY(waitForEnd());
        }
        QCOMPARE(m_status.load(), status);
        if (status == int(STATUS_INSTALLED))
            QVERIFY(presentWhileInUse);

        // Removal needs both: the request owns the folder and the catalogue does not list it. For
        // "listed, refused", temporary and listed are both true, so kept is true and the folder
        // must still exist.
        const bool kept = !temporary || listed;
        QCOMPARE(QFileInfo::exists(m_folder), kept);
        // The release notes are still on their way when the road has ended and the folder is gone.
        // Storing them would create the folder again, so the arrival is awaited in the log and the
        // folder checked once more.
        if (way == QLatin1String("side file")) {
            // The late file does not bring the folder back.
            QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("not stored: installation 1 has ended")); },
                              15000));
            QVERIFY(!QFileInfo::exists(m_folder));
        }
        QVERIFY(!m_road->isBusy());
        QVERIFY(!m_guard.isBusy());
    }

    void slidesFromTheTarball_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("slides") << "slides";
        QTest::newRow("no slides_vga") << "other";
        QTest::newRow("climbing member") << "climbing";
        QTest::newRow("no marketing key") << "none";
    }
    void slidesFromTheTarball()
    {
        QFETCH(QString, kind);
        const QString work = Sandbox::instance().makeTempDir(QStringLiteral("tar"));
        // Leftovers of an earlier installation go in any case.
        QVERIFY(writeFile(kMarketing + QStringLiteral("/slides_vga/old.png"), "old"));
        QString tarball;
        // Three archives: good slides, one without slides_vga, and one with a climbing member.
        // "none" shares the last one but leaves out the key below, so the archive is on the server
        // without being asked for.
        if (kind == QLatin1String("slides")) {
            tarball = makeTarball(
                work, {{QStringLiteral("slides_vga/a.png"), "A"}, {QStringLiteral("slides_vga/b.jpg"), "B"}});
        } else if (kind == QLatin1String("other")) {
            tarball = makeTarball(work, {{QStringLiteral("pictures/a.png"), "A"}});
        } else {
            tarball = makeTarball(work, {{QStringLiteral("slides_vga/a.png"), "A"}});
            // A member that climbs out, with tar's own "-P" (absolute names).
            QVERIFY(writeFile(work + QStringLiteral("/evil"), "evil"));
            // Appends a member whose stored name is rewritten by --transform. Without -P, GNU tar
            // would strip the climbing part of the name and the archive would be harmless.
            // Unpacked in /var/volatile/marketing, "slides_vga/../../evil.png" would land at
            // /var/volatile/evil.png.
            QVERIFY(runTool(QStringLiteral("tar"),
                            {QStringLiteral("-rPf"), tarball, QStringLiteral("--transform"),
                             QStringLiteral("s|.*evil|slides_vga/../../evil.png|"), work + QStringLiteral("/evil")}));
        }
        if (!tarball.isEmpty())
            serve(QStringLiteral("slides.tar"), readFile(tarball));
        QVariantMap extra;
        if (kind != QLatin1String("none"))
            extra.insert(ImageKey::Marketing, QStringLiteral("slides.tar"));
        if (kind == QLatin1String("climbing"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refused: member"));
        QVERIFY(m_road->installImage(request(remoteImage(extra))));
        QVERIFY(waitForEnd());
        // Slides are an extra: an archive that is refused or holds no slides does not stop the
        // installation.
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
        QVERIFY(!QFileInfo::exists(kMarketing + QStringLiteral("/slides_vga/old.png")));
        // The directory itself exists in each case, also without an archive, while what was in it
        // before is gone.
        QVERIFY(QFileInfo(kMarketing).isDir());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/var/evil.png")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/var/volatile/evil.png")));
        // A remote tarball is removed once unpacked.
        QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/marketing.tar")));
        if (kind == QLatin1String("slides")) {
            // The paths are compared as text, so the double slash belongs to the expected value.
            QCOMPARE(m_host->slideDirectories, QStringList({"/var/volatile/marketing//slides_vga"}));
            QCOMPARE(readFile(kMarketing + QStringLiteral("/slides_vga/b.jpg")), QByteArray("B"));
            // Owners and modes are not taken from the archive.
            QCOMPARE(QFileInfo(kMarketing + QStringLiteral("/slides_vga/a.png")).ownerId(), 0u);
        } else {
            // The climbing archive also holds a good slides_vga/a.png, yet no directory is
            // offered: one bad member rejects the archive as a whole.
            QCOMPARE(m_host->slideDirectories, QStringList());
        }
        verifyReleased();
    }

    void slidesNeverRemoveTheImageFolder()
    {
        // An image whose folder holds the marketing directory.
        m_folder = QStringLiteral("/var/volatile/marketing");
        // From here on remoteImage() puts the description into the very directory that is emptied
        // before each installation. keep.txt would vanish if the road did not notice the overlap.
        QDir().mkpath(m_folder);
        QVERIFY(writeFile(m_folder + QStringLiteral("/keep.txt"), "keep"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("overlaps"));
        QVERIFY(m_road->installImage(request(remoteImage({{ImageKey::Validate, false}}))));
        QVERIFY(waitForEnd());
        QCOMPARE(readFile(m_folder + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QCOMPARE(m_status.load(), int(STATUS_INSTALLED));
    }

    void descriptionGoneBeforeTheWriterStarts()
    {
        serve(QStringLiteral("lic.txt"), "licence");
        // Removes the description while the licence question is open, after the road has accepted
        // the image map and before the writer starts. The answer stays at its default of true, so
        // the road goes on and has to find the missing file itself.
        m_host->onAsk = [&](InstallHost::TextKind) { QFile::remove(m_folder + QStringLiteral("/image.json")); };
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image description .* cannot be read"));
        QVERIFY(m_road->installImage(request(remoteImage({{ImageKey::License, QStringLiteral("lic.txt")}}))));
        QVERIFY(waitForEnd());
        QCOMPARE(
            m_host->eventsStartingWith(QStringLiteral("critical")),
            QStringList({"critical Close: Error: The image description " + m_folder + "/image.json cannot be read."}));
        // The failure is found before the slideshow is created, so there is nothing to close and
        // no completion question.
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("createSlideshow")), QStringList());
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("completion")), QStringList());
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    void completion_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("rebootWorks");
        QTest::addColumn<QList<int>>("exitCodes");
        // The answer decides the exit code: PowerOff gives 2, Reboot gives 1, and ReturnToMenu
        // does not exit, so its list stays empty.
        QTest::newRow("power off") << int(InstallHost::Completion::PowerOff) << true << QList<int>{2};
        QTest::newRow("reboot") << int(InstallHost::Completion::Reboot) << true << QList<int>{1};
        QTest::newRow("menu") << int(InstallHost::Completion::ReturnToMenu) << true << QList<int>{};
        QTest::newRow("menu, power cycle after recovery")
            << int(InstallHost::Completion::ReturnToMenu) << false << QList<int>{};
    }
    void completion()
    {
        QFETCH(int, answer);
        QFETCH(bool, rebootWorks);
        QFETCH(QList<int>, exitCodes);
        makeRoad(false, rebootWorks);
        m_host->completionAnswer = InstallHost::Completion(answer);
        QVERIFY(m_road->installImage(request(remoteImage())));
        // Waits for the status and not for the end, because in the rows that exit the road remains
        // busy.
        QTRY_COMPARE(m_status.load(), int(STATUS_INSTALLED));
        QString text = QStringLiteral("The Image has been installed successfully. <b>You can now safely power off or "
                                      "reset the system.</b>");
        // A module that cannot reboot after recovery mode gets the extra hint; the normal text
        // stays in front of it.
        if (!rebootWorks)
            text += QStringLiteral("<br><br>") + kRecovery;
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("completion")),
                 QStringList({QStringLiteral("completion: Image Installed: ") + text}));
        QCOMPARE(m_host->exitCodes, exitCodes);
        if (exitCodes.isEmpty()) {
            QVERIFY(waitForEnd());
            QCOMPARE(m_host->events.mid(m_host->events.size() - 2), QStringList({"resumePolling", "showMainWindow"}));
            verifyReleased();
        } else {
            // The application ends: polling stays paused, nothing else may
            // start.
            QCOMPARE(m_host->resumeCount, 0);
            QVERIFY(m_road->isBusy());
            QVERIFY(m_road->writeThread() == nullptr);
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("showMainWindow")), QStringList());
        }
    }

    void installerImage_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::newRow("automatic: reboot without a box") << true;
        QTest::newRow("by hand: the box") << false;
    }
    void installerImage()
    {
        QFETCH(bool, automatic);
        // Both rows run in autoinstall mode, so the flag of the request is the one difference
        // between them.
        makeRoad(true);
        // With this answer the row by hand must not exit. An exit code in the automatic row
        // therefore comes from the road's own decision and not from the box.
        m_host->completionAnswer = InstallHost::Completion::ReturnToMenu;
        QVERIFY(m_road->installImage(request(remoteImage({{ImageKey::IsInstaller, true}}), automatic)));
        QTRY_COMPARE(m_status.load(), int(STATUS_INSTALLED));
        if (automatic) {
            QCOMPARE(m_host->exitCodes, QList<int>{1});
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("completion")), QStringList());
            // closeSlideshow follows "exit 1" because the scripted exitApplication() returns. Here
            // the exit is requested from within the running slideshow, which is then closed.
            QCOMPARE(m_host->steps().mid(m_host->steps().indexOf("execSlideshow")),
                     QStringList({"execSlideshow", "exit 1", "closeSlideshow"}));
        } else {
            QCOMPARE(m_host->exitCodes, QList<int>{});
            QCOMPARE(m_host->eventsStartingWith(QStringLiteral("completion")).size(), 1);
        }
    }

    void writerFailure_data()
    {
        QTest::addColumn<QString>("errorScript"); // "" none, "ok", "fails"
        QTest::newRow("no error script") << "";
        QTest::newRow("error script runs") << "ok";
        QTest::newRow("error script fails") << "fails";
    }
    void writerFailure()
    {
        QFETCH(QString, errorScript);
        serve(QStringLiteral("prep.sh"), shellScript("echo broken; exit 3"));
        // Served in each row, but the description names it just in the rows with an error script.
        // Appending with >> shows a second run as a second "ran" line.
        serve(QStringLiteral("err.sh"),
              errorScript == QLatin1String("ok")
                  ? shellScript("echo ran >> \"$4/error.log\"")
                  : shellScript("echo ran >> \"$4/error.log\"; echo cannot clean up; exit 1"));
        QVariantMap extra{{ImageKey::PrepareScript, QStringLiteral("prep.sh")}};
        if (!errorScript.isEmpty())
            extra.insert(ImageKey::ErrorScript, QStringLiteral("err.sh"));
        bool writerEndedAtBox = false;
        int statusAtBox = 0;
        // Looks at the state while the box is open: the writer thread must have ended by then, and
        // the status must still say installing, since it changes to failed after the user has seen
        // the message.
        m_host->onCritical = [&](const QString &, const QString &) {
            writerEndedAtBox = m_road->writeThread() && m_road->writeThread()->isFinished();
            statusAtBox = m_status.load();
        };
        // Logged when the description has no error script; being announced, it also has to appear.
        if (errorScript.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, "No error script found");
        QVERIFY(m_road->installImage(request(remoteImage(extra))));
        QVERIFY(waitForEnd());
        const QStringList boxes = m_host->eventsStartingWith(QStringLiteral("critical"));
        QCOMPARE(boxes.size(), 1);
        // The output of the script, "broken", and its exit code 3 are both passed on in the
        // message. The button is Ok here, while failures before the writer starts use Close.
        QString expected
            = QStringLiteral("critical Ok: Error: Error executing prepare script (exited with code 3)\nbroken\n\n")
            + kNotWrittenCompletely;
        const QString path = m_folder + QStringLiteral("/err.sh");
        if (errorScript == QLatin1String("ok"))
            expected += QStringLiteral("\nThe error script ") + path + QStringLiteral(" was executed.");
        else if (errorScript == QLatin1String("fails"))
            expected
                += QStringLiteral("\nError executing error script ") + path + QStringLiteral(": cannot clean up\n");
        QCOMPARE(boxes.first(), expected);
        // makeRoad() builds a module with a working reboot by default, so the power-cycle hint
        // must be missing.
        QVERIFY(!boxes.first().contains(kRecovery));
        QCOMPARE(readFile(m_folder + QStringLiteral("/error.log")),
                 errorScript.isEmpty() ? QByteArray() : QByteArray("ran\n"));
        QVERIFY(writerEndedAtBox);
        QCOMPARE(statusAtBox, int(STATUS_INSTALLING));
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        // The box opens while the slideshow is still up; closing it and resuming polling come
        // after the user's answer.
        QCOMPARE(m_host->steps().mid(m_host->steps().indexOf("critical Ok")),
                 QStringList({"critical Ok", "closeSlideshow", "resumePolling", "showMainWindow"}));
        verifyReleased();
    }

    void onErrorActsOnceAndWaitsForTheWriter()
    {
        // The prepare script takes a while; an error arrives while the
        // writer still runs, then the writer's own.
        serve(QStringLiteral("prep.sh"), shellScript("sleep 1; echo done > \"$4/prepare.done\"; exit 1"));
        // The script reports when it ran: "after" if prepare.done exists, "beside" if the prepare
        // script was still busy. The early error must therefore wait for the writer before the
        // error script starts.
        serve(
            QStringLiteral("err.sh"),
            shellScript("test -f \"$4/prepare.done\" && echo after >> \"$4/error.log\" || echo beside >> \"$4/error.log\""));
        m_host->onSlideshow = [&] {
            // Sent after 200 ms, while the prepare script sleeps for a whole second, so the writer
            // is certainly still running. With the thread object as context, the call is dropped
            // if the writer is deleted before that.
            QTimer::singleShot(200, m_road->writeThread(),
                               [this] { emit m_road->writeThread()->error(QStringLiteral("early")); });
        };
        // Keeps events running while the box is open, which gives the writer's own error a chance
        // to be delivered in that time.
        m_host->onCritical = [&](const QString &, const QString &) { QTest::qWait(200); };
        MessageLog log;
        // Either wording is right: it depends on whether the second error arrives while the writer
        // is still the current one or after the road has let go of it.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^(Further error of the writer ignored|Error of a writer that is not "
                                                "the running one ignored): Error executing prepare script"));
        QVERIFY(m_road->installImage(request(remoteImage({{ImageKey::PrepareScript, QStringLiteral("prep.sh")},
                                                          {ImageKey::ErrorScript, QStringLiteral("err.sh")}}))));
        QVERIFY(waitForEnd());
        // The writer's own error, which must not show a second box.
        QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("ignored: Error executing prepare script")); }));
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")).size(), 1);
        QVERIFY(
            m_host->eventsStartingWith(QStringLiteral("critical")).first().startsWith("critical Ok: Error: early\n\n"));
        // A single "after" line shows two things at once: the error script waited, and the second
        // error did not run it again.
        QCOMPARE(readFile(m_folder + QStringLiteral("/error.log")), QByteArray("after\n"));
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }

    // ------------------------------------------------------------ media

    void localImageFromAStick_data()
    {
        QTest::addColumn<bool>("licenseAnswer");
        QTest::addColumn<int>("status");
        QTest::newRow("installed") << true << int(STATUS_INSTALLED);
        QTest::newRow("licence refused") << false << int(STATUS_ABORTED);
    }
    void localImageFromAStick()
    {
        QFETCH(bool, licenseAnswer);
        QFETCH(int, status);
        const QString work = Sandbox::instance().makeTempDir(QStringLiteral("tar"));
        QVariantMap image;
        // The description calls the archive "ignored.tar", but the stick carries marketing.tar.
        // Slides are still expected, so for a local image the fixed name counts and not the value
        // of the key. The device has to live to the end of the test because the road mounts it
        // itself.
        const std::unique_ptr<LoopDevice> stick = makeImageStick(
            description(
                {{ImageKey::License, QStringLiteral("lic.txt")}, {ImageKey::Marketing, QStringLiteral("ignored.tar")}}),
            {{QStringLiteral("lic.txt"), "stick licence"},
             {QStringLiteral("marketing.tar"), readFile(makeTarball(work, {{QStringLiteral("slides_vga/s.png"), "S"}}))}},
            &image);
        QVERIFY(stick && stick->isValid());
        m_host->licenseAnswer = licenseAnswer;
        bool mountedAtLicence = false;
        // The question comes from a file on the stick, so the stick has to be mounted when it is
        // asked. That it is unmounted afterwards, also after a refusal, is left to
        // verifyReleased().
        m_host->onAsk = [&](InstallHost::TextKind) {
            mountedAtLicence = MediaPollThread::isMounted(QStringLiteral("/run/media/src"));
        };
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        QVERIFY(mountedAtLicence);
        // The description has no licence title, which leaves the space between the two colons
        // empty.
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("license")), QStringList({"license: : stick licence"}));
        QCOMPARE(m_status.load(), status);
        if (status == STATUS_INSTALLED)
            QCOMPARE(m_host->slideDirectories, QStringList({"/var/volatile/marketing//slides_vga"}));
        verifyReleased();
    }

    // A licence on a medium is only read when it is a regular file within
    // the side-file cap: a FIFO named as the licence never holds the
    // installation (the description is refused before anything is read),
    // and a licence over the cap is not read whole (it reads as an empty
    // text).
    void stickLicenceThatIsNoPlainText_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QStringList>("licences");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<int>("status");
        QTest::newRow("FIFO") << "fifo" << "Refused file name lic.txt" << QStringList()
                              << QStringList({"critical Close: Error: The image description names something in its "
                                              "folder that is not a regular file: lic.txt"})
                              << int(STATUS_FAILED);
        // The licence that is too large still leads to a question, with an empty text. The test
        // answers no, hence STATUS_ABORTED and no critical box.
        QTest::newRow("over the cap") << "large" << "larger than" << QStringList({"license: : "}) << QStringList()
                                      << int(STATUS_ABORTED);
    }
    void stickLicenceThatIsNoPlainText()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        QFETCH(QStringList, licences);
        QFETCH(QStringList, boxes);
        QFETCH(int, status);
        QVariantMap image;
        QMap<QString, QByteArray> files;
        // One byte over the cap. The FIFO cannot be given as file contents, so the callback below
        // creates it in the image folder on the stick.
        if (kind == QLatin1String("large"))
            files.insert(QStringLiteral("lic.txt"), QByteArray(int(SideFiles::TextMaxSize) + 1, 'x'));
        const std::unique_ptr<LoopDevice> stick
            = makeImageStick(description({{ImageKey::License, QStringLiteral("lic.txt")}}), files, &image,
                             [&kind](const QString &folder) {
                                 if (kind == QLatin1String("fifo"))
                                     QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("lic.txt")).constData(),
                                                       0644),
                                              0);
                             });
        QVERIFY(stick && stick->isValid());
        m_host->licenseAnswer = false;
        // Opening a FIFO for reading normally blocks until a writer opens it, which would hold the
        // road for good. The count of 0 below shows that no help was needed, so the road did not
        // get stuck on it.
        FifoRescue rescue(QStringLiteral("/run/media/src/images/demo/lic.txt"));
        MessageLog log;
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        QCOMPARE(rescue.rescues(), 0);
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("license")), licences);
        QCOMPARE(m_host->eventsStartingWith(QStringLiteral("critical")), boxes);
        QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
        QCOMPARE(m_status.load(), status);
        verifyReleased();
    }

    void mediumThatCannotBeMounted()
    {
        Sandbox &sb = Sandbox::instance();
        // 1 << 20 makes an image file of 1 MiB, which carries no file system that could be
        // mounted.
        LoopDevice blank(makeImageFile(sb.makeTempDir(QStringLiteral("img")) + QStringLiteral("/blank.img"), 1 << 20));
        // The map is put together by hand because no stick can be made from a blank device. It has
        // no source entry, so the image counts as local and the road has to mount the device named
        // here.
        QVariantMap image = description();
        image.insert(ImageKey::Folder, QStringLiteral("/run/media/src/x"));
        image.insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
        image.insert(ImageKey::SourceBlockdev, blank.path());
        QVERIFY(m_road->installImage(request(image)));
        QVERIFY(waitForEnd());
        // A failed mount has its own message: errorMounting takes the place of a critical box.
        // Polling is still resumed, and no window has to be brought back.
        QCOMPARE(m_host->steps(), QStringList({"suspendPolling", "errorMounting", "resumePolling"}));
        QCOMPARE(m_host->events.at(1), QStringLiteral("errorMounting: ") + blank.path());
        QCOMPARE(m_status.load(), int(STATUS_FAILED));
        verifyReleased();
    }
};

// The .moc file is included after this because the class with Q_OBJECT is defined in a .cpp file,
// so its generated code has to be compiled together with it.
ZARN_SANDBOX_TEST_MAIN(TestInstallRoad)
#include "tst_installroad.moc"
