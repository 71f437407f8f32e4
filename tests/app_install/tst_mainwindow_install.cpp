// Installing through the real main window on a simulated module: the boxes,
// the licence dialogs and the slideshow as the user sees them, real writer
// threads writing the simulated eMMC (loop devices), images from a USB stick
// (an ext4 loop device) and from the loopback image server.

#include "configblock.h"
#include "confinedtextdocument.h"
#include "httptestserver.h"
#include "imagefixtures.h"
#include "imagelist.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "installroad.h"
#include "mediapollthread.h"
#include "multiimagewritethread.h"
#include "progressslideshowdialog.h"
#include "runprogram.h"
#include "picturefixtures.h"
#include "screenshot.h"
#include "scrolltextdialog.h"
#include "testhelpers.h"
#include "windowtest.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBrowser>

#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>

#include <deque>
#include <functional>
#include <memory>

using namespace zarn::test;

namespace {

// The box must show exactly this text; the comparison is for equality.
const QString kConfirmText
    = QStringLiteral("Warning: this will install the selected Image. All existing data on the internal flash will be "
                     "overwritten.");
const QString kWaitingText = QStringLiteral("The installation process will begin shortly.");
// The names below are class names as the meta object gives them. ModalScript sorts the modal
// windows by them, so renaming a class means changing them here.
const QString kSlideshow = QStringLiteral("ProgressSlideshowDialog");
const QString kScrollText = QStringLiteral("ScrollTextDialog");
const QString kMessageBox = QStringLiteral("QMessageBox");
const QString kWaiting = QStringLiteral("QProgressDialog");

// A slide a person can recognise in the screenshot.
QByteArray slidePicture()
{
    // The drawing has no varying input, so later calls can serve as the expected picture for the
    // file unpacked from the tarball and for the slideshow.
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 640, 400);
    g.setColorAt(0, QColor(20, 70, 140));
    g.setColorAt(1, QColor(90, 170, 220));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPointSize(28);
    p.setFont(font);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Window Image\nslide 1"));
    // The painter has to let go of the image before it is encoded.
    p.end();
    return pngBytes(image);
}

// A tarball holding slides_vga/slide1.png.
QByteArray slidesTarball()
{
    const QString work = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
    return readFile(makeTarball(work, {{QStringLiteral("slides_vga/slide1.png"), slidePicture()}}));
}

// Answers the boxes and dialogs of an installation in the order they open
// (each gets the next answer), from inside their own event loops. Every box
// is recorded, also one that comes when no answer is left: that one is
// closed, so that a box the test did not expect shows in seen instead of
// holding the test until its time runs out. The waiting dialog and the
// slideshow are modal too but are only looked at: they come and go with the
// work, sometimes faster than a look.
class ModalScript
{
public:
    using Answer = std::function<void(QWidget *)>;
    // Holds copies, because the box itself is usually gone by the time the test compares. Text and
    // icon are filled for message boxes only.
    struct Seen {
        QString className;
        QString title;
        QString text;
        int icon = 0;
    };

    ModalScript()
    {
        // A modal box runs its own event loop, which still serves timers. That is how the script
        // acts while installation code is waiting in exec(). The timer is a member, so the polling
        // ends with the script.
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    // Returns the script itself, so that answers can be chained in the order the boxes are
    // expected.
    ModalScript &then(Answer answer)
    {
        m_answers.push_back(std::move(answer));
        return *this;
    }
    // The key goes to the box directly, which tests its shortcut and not just its button.
    ModalScript &thenKey(int key)
    {
        return then([key](QWidget *w) { QTest::keyClick(w, Qt::Key(key)); });
    }
    ModalScript &thenPress(QMessageBox::StandardButton button) { return then(ModalAnswer::click(button)); }
    ModalScript &thenDialogButton(QDialogButtonBox::StandardButton button)
    {
        return then(ModalAnswer::clickDialogButton(button));
    }

    // Run once for each slideshow or waiting dialog seen, inside its loop.
    std::function<void(QWidget *)> onSlideshow;
    // Runs at most once for each dialog, and not while another look is still waiting.
    std::function<void(QWidget *)> onWaiting;

    // A value of 0 at the end shows that as many boxes came as answers were prepared.
    int pending() const { return int(m_answers.size()); }
    QList<Seen> seen;
    QStringList classes() const
    {
        QStringList r;
        for (const Seen &s : seen)
            r << s.className;
        return r;
    }
    // Class names of the slideshows and waiting dialogs in the order they appeared; these never
    // enter seen.
    QStringList looked;

private:
    // Looks at the topmost modal widget every 10 ms. A slideshow or waiting dialog is noted and
    // handed to its look. Any other window is recorded once and then gets the next answer.
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        const QString cls = QString::fromLatin1(w->metaObject()->className());
        if (cls == kSlideshow || cls == kWaiting) {
            // The list holds QPointers, which turn null when a dialog is deleted. A new dialog
            // that happens to get the same address is therefore not mistaken for an old one.
            for (const QPointer<QWidget> &p : qAsConst(m_looked))
                if (p == w)
                    return;
            // Noted before the look runs, because a look that waits lets the timer call poll again
            // for the same dialog.
            m_looked << w;
            looked << cls;
            const std::function<void(QWidget *)> &f = cls == kSlideshow ? onSlideshow : onWaiting;
            // A look may wait; boxes that open meanwhile are still answered.
            if (f && !m_inside) {
                // Keeps looks from nesting. A slideshow that opens during a look at the waiting
                // dialog is still listed in looked, but its own look does not run.
                m_inside = true;
                f(w);
                m_inside = false;
            }
            return;
        }
        // An answered box can stay open for a few more polls and must not use up the next answer.
        // The pointer clears itself when the box is deleted.
        if (w == m_last.data())
            return;
        // Set before the answer is given, since an answer that runs an event loop brings poll back
        // here.
        m_last = w;
        Seen s;
        s.className = cls;
        s.title = w->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            s.text = box->text();
            s.icon = int(box->icon());
        }
        // Recorded before the answer, which may close and delete the box.
        seen << s;
        if (m_answers.empty()) {
            // Rejecting ends the dialog's own loop, so the code that opened it continues as if the
            // user had cancelled.
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
            else
                w->close();
            return;
        }
        // Taken out of the queue before it is called. If the answer lets another box open and poll
        // runs again, the front of the queue is already the next answer.
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        answer(w);
    }

    QTimer m_timer;
    bool m_inside = false;
    QPointer<QWidget> m_last;
    QList<QPointer<QWidget>> m_looked;
    std::deque<Answer> m_answers;
};

// Waits inside a look until the slideshow reports a rate; false when the
// slideshow went first (it is then gone, not to be touched).
bool waitForRate(QWidget *slideshow)
{
    // Each qWait below can let the installation finish and delete the slideshow; the guarded
    // pointer notices that, a plain one would dangle.
    QPointer<QWidget> alive = slideshow;
    QElapsedTimer t;
    t.start();
    // The pointer is tested first, as the other conditions may use it only while the dialog
    // exists. After 20 seconds without a rate the wait gives up.
    while (alive && alive->isVisible() && t.elapsed() < 20000) {
        auto *label = alive->findChild<QLabel *>(QStringLiteral("mbwrittenLabel"));
        // The first report has no rate, so this text appears with the second one at the earliest.
        if (label && label->text().contains(QStringLiteral("MB/sec")))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Compares pixel by pixel, in the format of the expected image. The null checks matter because two
// null images would count as equal and let a missing slide pass.
bool showsPicture(QWidget *slideshow, const QImage &expected)
{
    const QPixmap shown = slideshow->findChild<QLabel *>(QStringLiteral("imagespace"))->pixmap(Qt::ReturnByValue);
    return !shown.isNull() && !expected.isNull() && shown.toImage().convertToFormat(expected.format()) == expected;
}

} // namespace

// Each test gets a new module and server from init but opens the window itself through
// startWindow, because some have to prepare the module first or need automatic installation
// allowed. installImage only starts the work; a test then waits with waitForEnd or
// runAsApplication while a ModalScript answers the boxes.
class TestMainWindowInstall : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> m_module;
    // Gives the side files and the content, and its routes can slow down, hold or refuse an
    // answer.
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<MainWindow> m_window;
    // Kept as a member so that the loop device exists until cleanup, long after the helper that
    // made it has returned.
    std::unique_ptr<LoopDevice> m_stick;
    QString m_folder;
    // The content of data.img, compared with the first partition after an installation.
    QByteArray m_data;
    // This and the copy of the user area are taken by startWindow and are the reference for
    // "nothing was changed".
    QByteArray m_blockBefore;
    QByteArray m_userAreaBefore;

    void startWindow(bool autoinstall = false)
    {
        m_window = makeWindow(*m_module, autoinstall);
        QVERIFY(m_window->initialize());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        ResourceDownload::Limits sideFileLimits;
        // A silent server is given up after 1.5 seconds, which keeps that test short; the number
        // also appears in the message it expects.
        sideFileLimits.stallMs = 1500;
        m_window->installRoad()->setSideFileLimits(sideFileLimits);
        // Read after the window is initialised, so the later comparisons cover the installation
        // and not the start.
        m_blockBefore = m_module->configBlockOnFlash();
        m_userAreaBefore = readAt(QStringLiteral("/dev/mmcblk0"), 0, 1 << 20);
    }

    // A description that writes a raw file into the first partition of the
    // eMMC.
    static QVariantMap description(const QVariantMap &extra = {})
    {
        // An entry in extra is handed on with the rest, which lets a test add scripts, licences or
        // wrong values to the same basic image.
        return imageDescription(QStringLiteral("Window Image"), {QStringLiteral("0027")}, rawDataOnEmmc(), extra);
    }

    // An image on the server whose description a catalogue download has
    // stored in its folder; route goes in front of every file name.
    QVariantMap remoteImage(const QVariantMap &extra = {}, const QString &route = QString())
    {
        // The route is part of the base address, so it applies to the side files and to the
        // content alike. A test that wants only one of them slow puts the route into that file's
        // name.
        return downloadedImage(description(extra), m_folder, m_server->url(route));
    }

    // An image on a USB stick: images/demo with the description, data.img
    // and files.
    QVariantMap stickImage(const QVariantMap &extra = {}, QMap<QString, QByteArray> files = {})
    {
        // The map is the function's own copy, so adding the content does not change the caller's.
        files.insert(QStringLiteral("data.img"), m_data);
        QVariantMap image;
        m_stick = makeImageStick(description(extra), files, &image);
        return image;
    }

    // A function of its own because QVERIFY can only be used where a plain return is allowed.
    void serve(const QString &name, const QByteArray &data) { QVERIFY(m_server->serve(name, data)); }

    // Reads as many bytes as data.img has from the start of the first partition.
    bool dataWritten() const { return readAt(QStringLiteral("/dev/mmcblk0p1"), 0, m_data.size()) == m_data; }
    // Compares the first 1 << 20 bytes, 1 MB, of the whole device with the copy made at the start.
    bool userAreaUntouched() const { return readAt(QStringLiteral("/dev/mmcblk0"), 0, 1 << 20) == m_userAreaBefore; }

    // Waits for the road to become free, whatever the outcome. The caller still has to check the
    // status.
    bool waitForEnd(int ms = 60000)
    {
        return waitUntil([this] { return !m_window->installRoad()->isBusy(); }, ms);
    }

    // Every way out: poll lock free, medium unmounted, window enabled and
    // shown, configuration block as it was, nothing of the installation
    // left.
    void verifyWayOut()
    {
        MediaPollThread *poller = Access::mediaPoller(*m_window);
        // The poller runs: it may be in the middle of a scan.
        QVERIFY(poller->pollMutex.tryLock(10000));
        // Given back at once; otherwise the poller would stay locked out by the test itself.
        poller->pollMutex.unlock();
        QVERIFY(!poller->mountMutex.isTaken());
        QVERIFY(!MediaPollThread::isMounted(QStringLiteral("/run/media/src")));
        QVERIFY(m_window->isEnabled());
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_window->installRoad()->isBusy());
        QVERIFY(!Access::flashGuard(*m_window).isBusy());
        // The consent given over HTTP counts for one installation and must not reach the next one.
        QVERIFY(!Access::acceptAllLicenses(*m_window).load());
        QVERIFY(Access::slideshow(*m_window) == nullptr);
        QVERIFY(Access::progressDialog(*m_window) == nullptr);
        // Even a successful installation of this image leaves the configuration block as it was.
        QCOMPARE(m_module->configBlockOnFlash(), m_blockBefore);
    }

    // Runs f inside the application's event loop, as main() does, and
    // returns the exit code it ended with; -1 when the installation ended
    // and nothing ended the loop.
    int runAsApplication(const std::function<void()> &f)
    {
        QTimer ended;
        // Looks every 50 ms whether the installation has ended without leaving the loop, which is
        // the way back to the menu.
        ended.setInterval(50);
        connect(&ended, &QTimer::timeout, [this] {
            if (!m_window->installRoad()->isBusy())
                QCoreApplication::exit(-1);
        });
        // The start waits until the loop is running, since an exit requested before exec() would
        // be lost. The timer starts here too: before the installation begins the road is not busy,
        // and an earlier look would end the loop with -1 at once.
        QTimer::singleShot(0, m_window.get(), [f, &ended] {
            ended.start();
            f();
        });
        // A last resort after 120 seconds. The code -2 matches none of the expected ones, so the
        // test fails instead of hanging.
        QTimer::singleShot(120000, [] { QCoreApplication::exit(-2); });
        return QApplication::exec();
    }

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_module = std::make_unique<SimulatedModule>();
        m_server = std::make_unique<HttpTestServer>(sb.makeTempDir(QStringLiteral("served")),
                                                    sb.makeTempDir(QStringLiteral("log")) + QStringLiteral("/requests"));
        QVERIFY(m_server->isRunning());
        // Plays the part of the folder in which a catalogue download stores the description; the
        // side files end up here as well.
        m_folder = QStringLiteral("/var/volatile/window-image");
        QDir().mkpath(m_folder);
        // 614400 bytes, less than 1 MB. The progress line of a running installation therefore
        // stays at "0 MB".
        m_data = randomBytes(600 * 1024, 600 * 1024);
        serve(QStringLiteral("data.img"), m_data);
    }

    void cleanup()
    {
        // The window goes first, as it works with all the others.
        m_window.reset();
        m_stick.reset();
        m_server.reset();
        m_module.reset();
        // These two folders have fixed names and are not temporary ones, so they are removed by
        // hand.
        QDir(m_folder).removeRecursively();
        QDir(QStringLiteral("/var/volatile/marketing")).removeRecursively();
    }

    // ------------------------------------------------------------ local

    void localImageFromAStick()
    {
        startWindow();
        // "marketing" names a file that is not on the stick. The slides lie there as
        // marketing.tar, the name used for local images.
        const QVariantMap image = stickImage(
            {{ImageKey::License, QStringLiteral("lic.txt")},
             {ImageKey::LicenseTitle, QStringLiteral("Terms")},
             {ImageKey::Marketing, QStringLiteral("whatever.tar")}},
            {{QStringLiteral("lic.txt"), "You may install this."}, {QStringLiteral("marketing.tar"), slidesTarball()}});
        QVERIFY(m_stick && m_stick->isValid());

        // The answer runs in the dialog's loop and only collects values. They are compared after
        // the end, where a failed check leaves the test and not just the answer.
        QString licenceText;
        QStringList licenceButtons;
        bool abortIsDefault = false;
        bool mountedAtLicence = false;
        bool disabledAtLicence = false;
        QString pictureFolder = QStringLiteral("<none>");
        ModalScript script;
        script
            .then([&](QWidget *w) {
                auto *dialog = qobject_cast<ScrollTextDialog *>(w);
                QVERIFY(dialog);
                licenceText = dialog->textView()->toPlainText();
                if (auto *document = qobject_cast<ConfinedTextDocument *>(dialog->textView()->document()))
                    pictureFolder = document->folder();
                for (QAbstractButton *b : dialog->buttonBox()->buttons())
                    licenceButtons << b->text() + QLatin1Char('=') + b->shortcut().toString();
                abortIsDefault = dialog->buttonBox()->button(QDialogButtonBox::Abort)->isDefault();
                mountedAtLicence = MediaPollThread::isMounted(QStringLiteral("/run/media/src"));
                disabledAtLicence = !m_window->isEnabled();
                dialog->buttonBox()->button(QDialogButtonBox::Yes)->click();
            })
            .thenKey(Qt::Key_M);
        // Returns while the installation is still going on; waitForEnd runs the loop in which the
        // script answers.
        m_window->installImage(image, false);
        QVERIFY(waitForEnd());
        QCOMPARE(script.pending(), 0);
        QCOMPARE(script.classes(), QStringList({kScrollText, kMessageBox}));
        QCOMPARE(script.seen.first().title, QStringLiteral("Terms"));
        QCOMPARE(licenceText, QStringLiteral("You may install this."));
        // What the licence names is loaded from the image's folder only.
        QCOMPARE(pictureFolder, image.value(ImageKey::Folder).toString());
        // Sorted because the order of the buttons depends on the platform's dialog layout.
        licenceButtons.sort();
        QCOMPARE(licenceButtons, QStringList({"A&bort=B", "I A&ccept=C"}));
        // Enter pressed without reading must not accept the licence.
        QVERIFY(abortIsDefault);
        // The licence is read from the stick, so the medium has to be mounted at this point.
        QVERIFY(mountedAtLicence);
        QVERIFY(disabledAtLicence);
        // The stick's "marketing.tar", whatever "marketing" says.
        QCOMPARE(readFile(QStringLiteral("/var/volatile/marketing/slides_vga/slide1.png")), slidePicture());
        QCOMPARE(script.seen.last().title, QStringLiteral("Image Installed"));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        QVERIFY(dataWritten());
        verifyWayOut();
    }

    void licenceOrNotesRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("licence aborted") << "licence abort";
        QTest::newRow("licence dialog closed with Escape") << "licence escape";
        QTest::newRow("notes aborted after the licence") << "notes abort";
    }
    void licenceOrNotesRefused()
    {
        QFETCH(QString, how);
        startWindow();
        // Has a licence and release notes, so a refusal can come at the first or at the second
        // dialog.
        const QVariantMap image
            = stickImage({{ImageKey::License, QStringLiteral("lic.txt")},
                          {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")},
                          {ImageKey::ReleaseNotesTitle, QStringLiteral("News")}},
                         {{QStringLiteral("lic.txt"), "licence"}, {QStringLiteral("notes.txt"), "notes"}});
        ModalScript script;
        QStringList notesButtons;
        bool notesAbortDefault = false;
        if (how == QLatin1String("licence abort")) {
            script.thenDialogButton(QDialogButtonBox::Abort);
        } else if (how == QLatin1String("licence escape")) {
            script.thenKey(Qt::Key_Escape);
        } else {
            // The licence is accepted first, and only then do the notes open and take the second
            // answer.
            script.thenDialogButton(QDialogButtonBox::Yes).then([&](QWidget *w) {
                auto *box = w->findChild<QDialogButtonBox *>();
                for (QAbstractButton *b : box->buttons())
                    notesButtons << b->text();
                notesAbortDefault = box->button(QDialogButtonBox::Abort)->isDefault();
                box->button(QDialogButtonBox::Abort)->click();
            });
        }
        m_window->installImage(image, false);
        QVERIFY(waitForEnd());
        QCOMPARE(script.pending(), 0);
        QCOMPARE(script.classes(),
                 how == QLatin1String("notes abort") ? QStringList({kScrollText, kScrollText})
                                                     : QStringList({kScrollText}));
        // Neither the waiting dialog nor the slideshow came up: a refusal takes effect before the
        // work starts.
        QCOMPARE(script.looked, QStringList());
        if (how == QLatin1String("notes abort")) {
            QCOMPARE(script.seen.last().title, QStringLiteral("News"));
            notesButtons.sort();
            // The notes have plain buttons, while the licence says "I Accept".
            QCOMPARE(notesButtons, QStringList({"Abort", "OK"}));
            QVERIFY(notesAbortDefault);
        }
        // A refusal by the user counts as aborted and not as failed.
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_ABORTED));
        QVERIFY(userAreaUntouched());
        verifyWayOut();
    }

    void mediumThatCannotBeMounted()
    {
        startWindow();
        // A file of 1 MB without a file system, so mounting it has to fail.
        LoopDevice blank(
            makeImageFile(Sandbox::instance().makeTempDir(QStringLiteral("img")) + QStringLiteral("/b.img"), 1 << 20));
        QVariantMap image = description();
        // The entries that makeImageStick would fill in are set by hand, as there is no stick with
        // an image here.
        image.insert(ImageKey::Folder, QStringLiteral("/run/media/src/x"));
        image.insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
        image.insert(ImageKey::Source, int(SOURCE_USB));
        image.insert(ImageKey::SourceBlockdev, blank.path());
        ModalScript script;
        script.thenPress(QMessageBox::Close);
        m_window->installImage(image, false);
        QVERIFY(waitForEnd());
        // Exactly one box: the failed mount ends the installation and no second message follows.
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen.first().title, QStringLiteral("Error mounting"));
        QCOMPARE(script.seen.first().text, QStringLiteral("Error mounting external device (%1)").arg(blank.path()));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_FAILED));
        verifyWayOut();
    }

    // ------------------------------------------------------------ remote

    void completionAndProgress_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("exitCode"); // -1: back to the menu
        QTest::addColumn<QByteArray>("soc");
        QTest::addColumn<bool>("powerCycleSentence");
        QTest::newRow("p powers off") << int(Qt::Key_P) << 2 << QByteArray("i.MX6Q") << true;
        QTest::newRow("r reboots") << int(Qt::Key_R) << 1 << QByteArray("i.MX6Q") << true;
        QTest::newRow("m returns to the menu") << int(Qt::Key_M) << -1 << QByteArray("i.MX6Q") << true;
        QTest::newRow("m, a module that reboots after recovery")
            << int(Qt::Key_M) << -1 << QByteArray("i.MX8MM") << false;
    }
    void completionAndProgress()
    {
        QFETCH(int, key);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, soc);
        QFETCH(bool, powerCycleSentence);
        ModuleSpec spec;
        spec.socId = soc;
        if (soc == "i.MX8MM")
            spec.productId = 55;
        // The module from init is destroyed first. The assignment alone would build the new one
        // while the old one still exists.
        m_module.reset();
        m_module = std::make_unique<SimulatedModule>(spec);
        startWindow();
        serve(QStringLiteral("slides.tar"), slidesTarball());
        // Slow enough for a rate before the end (reports come once a second).
        const QVariantMap image
            = remoteImage({{ImageKey::Marketing, QStringLiteral("slides.tar")}}, QStringLiteral("throttle/200000/"));
        // The starting values are ones a look never produces, so a look that did not run shows in
        // the checks.
        int maximum = -1;
        QString rateLine;
        QString statusLine;
        bool slideShown = false;
        bool windowHidden = false;
        QString shot;
        ModalScript script;
        script.onSlideshow = [&](QWidget *w) {
            // On false the slideshow may already be deleted, so nothing of it is read.
            if (!waitForRate(w))
                return;
            rateLine = w->findChild<QLabel *>(QStringLiteral("mbwrittenLabel"))->text();
            maximum = w->findChild<QProgressBar *>(QStringLiteral("progressBar"))->maximum();
            statusLine = w->findChild<QLabel *>(QStringLiteral("statusLabel"))->text();
            slideShown = showsPicture(w, QImage::fromData(slidePicture()));
            windowHidden = !m_window->isVisible();
            // One picture is enough, so only the row that powers off takes it.
            if (exitCode == 2)
                shot = saveScreenshot(w, QStringLiteral("slideshow"));
        };
        QString buttons;
        script.then([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY(box);
            QCOMPARE(box->textFormat(), Qt::RichText);
            QStringList b;
            for (QAbstractButton *button : box->buttons())
                b << button->text() + QLatin1Char('=') + button->shortcut().toString();
            // Sorted so that the comparison does not depend on the layout of the buttons.
            b.sort();
            buttons = b.join(QLatin1Char(' '));
            QTest::keyClick(w, Qt::Key(key));
        });
        const int code = runAsApplication([&] { m_window->installImage(image, false); });
        QCOMPARE(code, exitCode);
        QCOMPARE(script.classes(), QStringList({kMessageBox}));
        // Only asks whether the slideshow was seen; whether a waiting dialog was noticed before it
        // depends on timing.
        QVERIFY(script.looked.contains(kSlideshow));
        QCOMPARE(script.seen.last().title, QStringLiteral("Image Installed"));
        QCOMPARE(
            script.seen.last().text,
            QStringLiteral("The Image has been installed successfully. <b>You can now safely power off or reset the "
                           "system.</b>")
                + (powerCycleSentence
                       ? QStringLiteral("<br><br>In case recovery mode has been used a power cycle will be necessary.")
                       : QString()));
        QCOMPARE(script.seen.last().icon, int(QMessageBox::Information));
        QCOMPARE(buttons, QStringLiteral("&Power off=P &Reboot=R Return to &menu=M"));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        // 1 MB of content in 512-byte sectors; the rate between two reports.
        QCOMPARE(maximum, 2048);
        // The 614400 bytes are below 1 MB, so the written part reads 0 and the rate begins with
        // "0."; the digit after it varies.
        QVERIFY2(QRegularExpression(QStringLiteral("^0 MB of 1 MB written \\(0\\.\\d MB/sec\\)$"))
                     .match(rateLine)
                     .hasMatch(),
                 qPrintable(rateLine));
        QVERIFY2(statusLine.startsWith(QStringLiteral("Window Image: ")), qPrintable(statusLine));
        QVERIFY(slideShown);
        // The slideshow takes the place of the main window while the image is written.
        QVERIFY(windowHidden);
        QVERIFY(dataWritten());
        // Checked for all rows here, as verifyWayOut runs only for the way back to the menu.
        QCOMPARE(m_module->configBlockOnFlash(), m_blockBefore);
        if (exitCode == 2)
            QVERIFY2(!shot.isEmpty(), "no screenshot");
        // With P or R the application is about to end, so the window is not brought back and the
        // guard is not released.
        if (exitCode == -1) {
            verifyWayOut();
        } else {
            QVERIFY(!m_window->isVisible());
            // The application ends with polling paused and the guard held.
            QVERIFY(Access::flashGuard(*m_window).isBusy());
        }
    }

    void confirmationFromTheList()
    {
        startWindow();
        // Set beforehand so that the test can see when it is cleared: not when the question is
        // refused, but when it is answered with yes.
        Access::acceptAllLicenses(*m_window) = true;
        serve(QStringLiteral("lic.txt"), "licence");
        QVariantMap image = remoteImage({{ImageKey::License, QStringLiteral("lic.txt")}});
        image.insert(ImageKey::FeedIndex, 0);
        Access::imageList(*m_window)->addImages({image});
        QListWidget *list = child<QListWidget>(*m_window, "list");
        QTRY_COMPARE(list->count(), 1);

        // No current item: nothing.
        QVERIFY(!list->currentItem());
        m_window->on_actionInstall_triggered();
        // The serial number goes up with each installation that starts, so 0 proves that nothing
        // began.
        QCOMPARE(m_window->installRoad()->serial(), 0);

        list->setCurrentRow(0);
        {
            // Lives in its own block because two scripts at once would both answer the next box.
            ModalScript no;
            no.thenKey(Qt::Key_Escape);
            QTest::keyClick(m_window.get(), Qt::Key_I);
            QTRY_COMPARE(no.seen.size(), 1);
            // A short wait in which an installation started by mistake would show.
            QTest::qWait(50);
            QCOMPARE(no.seen.first().title, QStringLiteral("Confirm"));
            QCOMPARE(no.seen.first().text, kConfirmText);
            QCOMPARE(no.seen.first().icon, int(QMessageBox::Warning));
            QCOMPARE(m_window->installRoad()->serial(), 0);
            // Refusing leaves the consent as it was.
            QVERIFY(Access::acceptAllLicenses(*m_window).load());
            QCOMPARE(Access::status(*m_window).load(), int(STATUS_IDLE));
        }

        // Yes clears the HTTP consent: the licence is asked.
        ModalScript yes;
        // Confirmation, licence, completion. The second answer is needed only because yes has
        // cleared the consent.
        yes.thenPress(QMessageBox::Yes).thenDialogButton(QDialogButtonBox::Yes).thenKey(Qt::Key_M);
        emit list->itemDoubleClicked(list->item(0));
        QTRY_COMPARE(m_window->installRoad()->serial(), 1);
        QVERIFY(waitForEnd());
        QCOMPARE(yes.classes(), QStringList({kMessageBox, kScrollText, kMessageBox}));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        verifyWayOut();

        // A double click while Install is disabled does nothing.
        m_window->findChild<QAction *>(QStringLiteral("actionInstall"))->setEnabled(false);
        // Called directly, as the double click would do; the serial number stays at 1.
        m_window->on_list_itemDoubleClicked();
        QCOMPARE(m_window->installRoad()->serial(), 1);
    }

    void validationFailure()
    {
        startWindow();
        ModalScript script;
        script.thenPress(QMessageBox::Close);
        // The format has to be a number, and a word in its place makes the description invalid.
        m_window->installImage(remoteImage({{QStringLiteral("config_format"), QStringLiteral("one")}}), false);
        QVERIFY(waitForEnd());
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen.first().title, QStringLiteral("Error"));
        // Only the beginning is compared, since the validator's own findings follow it.
        QVERIFY2(
            script.seen.first().text.startsWith(QStringLiteral("Image JSON validation failed for 'Window Image'\n\n")),
            qPrintable(script.seen.first().text));
        QCOMPARE(script.seen.first().icon, int(QMessageBox::Critical));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_FAILED));
        QVERIFY(userAreaUntouched());
        verifyWayOut();
    }

    // All rows name the same six side files; three of them replace the wrap-up script's name with
    // one that is missing, held back by the server or outside the folder.
    void sideFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("all stored") << "stored";
        QTest::newRow("one is missing") << "missing";
        QTest::newRow("one never answers") << "silent";
        QTest::newRow("a name outside the folder") << "hostile";
    }
    void sideFiles()
    {
        QFETCH(QString, kind);
        startWindow();
        // The fourth argument of the script is the image's folder. The file it leaves there shows
        // later that the downloaded script really ran.
        serve(QStringLiteral("prep.sh"), shellScript("echo prepared > \"$4/prepared\""));
        serve(QStringLiteral("wrap.sh"), shellScript("true"));
        serve(QStringLiteral("err.sh"), shellScript("true"));
        serve(QStringLiteral("env.txt"), "bootdelay 1\n");
        serve(QStringLiteral("docs/lic.txt"), "licence");
        serve(QStringLiteral("notes.txt"), "notes");
        // The description names a boot environment file, so the tool for it is replaced by a stub.
        Sandbox::instance().stubTool(QStringLiteral("/usr/bin/fw_setenv"));
        QVariantMap extra{{ImageKey::PrepareScript, QStringLiteral("prep.sh")},
                          {ImageKey::WrapupScript, QStringLiteral("wrap.sh")},
                          {ImageKey::ErrorScript, QStringLiteral("err.sh")},
                          {ImageKey::UBootEnv, QStringLiteral("env.txt")},
                          {ImageKey::License, QStringLiteral("docs/lic.txt")},
                          {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}};
        if (kind == QLatin1String("missing"))
            extra.insert(ImageKey::WrapupScript, QStringLiteral("status/404/wrap.sh"));
        else if (kind == QLatin1String("silent"))
            extra.insert(ImageKey::WrapupScript, QStringLiteral("hold/wrap.sh"));
        else if (kind == QLatin1String("hostile"))
            extra.insert(ImageKey::WrapupScript, QStringLiteral("../../../etc/init.d/zarn-test"));

        QString waitingText;
        ModalScript script;
        // Reads the text while the dialog is open, as it is gone by the end.
        script.onWaiting = [&](QWidget *w) { waitingText = qobject_cast<QProgressDialog *>(w)->labelText(); };
        if (kind == QLatin1String("stored"))
            script.thenKey(Qt::Key_M);
        else
            script.thenPress(QMessageBox::Close);
        // Accepted over HTTP: no licence dialogs here.
        Access::acceptAllLicenses(*m_window) = true;
        QElapsedTimer timer;
        timer.start();
        m_window->installImage(remoteImage(extra), false);
        QVERIFY(waitForEnd());
        // The silent server has to be given up by the limit of 1.5 seconds and not by some longer
        // timeout.
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(script.pending(), 0);
        QCOMPARE(script.classes(), QStringList({kMessageBox}));
        if (kind == QLatin1String("silent"))
            QCOMPARE(waitingText, kWaitingText); // it stays long enough to be seen

        if (kind == QLatin1String("stored")) {
            QCOMPARE(script.seen.last().title, QStringLiteral("Image Installed"));
            // Each file must be stored under the same relative name as on the server, including
            // the subfolder of docs/lic.txt, with the same bytes.
            for (const char *name : {"prep.sh", "wrap.sh", "err.sh", "env.txt", "docs/lic.txt", "notes.txt"})
                QCOMPARE(readFile(m_folder + QLatin1Char('/') + QLatin1String(name)),
                         readFile(m_server->root() + QLatin1Char('/') + QLatin1String(name)));
            QCOMPARE(readFile(m_folder + QStringLiteral("/prepared")), QByteArray("prepared\n"));
            QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
            QVERIFY(dataWritten());
        } else if (kind == QLatin1String("hostile")) {
            QCOMPARE(script.seen.last().title, QStringLiteral("Error"));
            QCOMPARE(
                script.seen.last().text,
                QStringLiteral("The image description names a file outside its folder: ../../../etc/init.d/zarn-test"));
            // No request at all, not even for the five proper names: the names are checked before
            // the first download.
            QVERIFY(m_server->requests().isEmpty());
            QCOMPARE(script.looked, QStringList());
            QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/init.d/zarn-test")));
            QCOMPARE(Access::status(*m_window).load(), int(STATUS_FAILED));
            QVERIFY(userAreaUntouched());
        } else {
            QCOMPARE(script.seen.last().title, QStringLiteral("Download error"));
            // The URL, then why.
            const QString text = script.seen.last().text;
            // The message gives the full address of the file that failed, so the expected text is
            // built from the same name.
            const QString head = QStringLiteral("Error downloading meta file\n")
                + m_server->url(extra.value(ImageKey::WrapupScript).toString()) + QLatin1Char('\n');
            QVERIFY2(text.startsWith(head), qPrintable(text));
            if (kind == QLatin1String("silent"))
                QCOMPARE(text.mid(head.size()), QStringLiteral("The transfer timed out: nothing received for 1.5 seconds"));
            // A side file that cannot be fetched stops the installation before the writer starts.
            QVERIFY(!script.looked.contains(kSlideshow));
            QCOMPARE(Access::status(*m_window).load(), int(STATUS_FAILED));
            QVERIFY(userAreaUntouched());
        }
        verifyWayOut();
    }

    void noDialogsWhenAutomaticOrAccepted_data()
    {
        // Both rows use the same image and window. Either the automatic flag or the consent is
        // given, and each has to be enough alone.
        QTest::addColumn<bool>("automatic");
        QTest::newRow("automatic installation") << true;
        QTest::newRow("licences accepted over HTTP") << false;
    }
    void noDialogsWhenAutomaticOrAccepted()
    {
        QFETCH(bool, automatic);
        startWindow(true);
        serve(QStringLiteral("lic.txt"), "licence");
        serve(QStringLiteral("notes.txt"), "notes");
        const QVariantMap image = remoteImage(
            {{ImageKey::License, QStringLiteral("lic.txt")}, {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")}},
            QStringLiteral("throttle/400000/"));
        bool splash = false;
        ModalScript script;
        // The image names no slides, so the slideshow has to show the default splash.
        script.onSlideshow
            = [&](QWidget *w) { splash = showsPicture(w, QPixmap(QStringLiteral(":/default_splash.png")).toImage()); };
        // The one answer is meant for the completion box. A licence dialog would appear in
        // classes() and fail the comparison.
        script.thenKey(Qt::Key_M);
        if (!automatic)
            Access::acceptAllLicenses(*m_window) = true;
        m_window->installImage(image, automatic);
        QVERIFY(waitForEnd());
        QCOMPARE(script.classes(), QStringList({kMessageBox}));
        QCOMPARE(script.seen.first().title, QStringLiteral("Image Installed"));
        QVERIFY(script.looked.contains(kSlideshow));
        QVERIFY(splash);
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        QVERIFY(dataWritten());
        verifyWayOut();
    }

    void automaticInstallerImageReboots()
    {
        startWindow(true);
        const QVariantMap image = remoteImage({{ImageKey::IsInstaller, true}});
        // Has no answers: a box that opened would be closed and recorded, and the comparison with
        // the empty list would fail.
        ModalScript script;
        const int code = runAsApplication([&] { m_window->installImage(image, true); });
        QCOMPARE(script.classes(), QStringList());
        // The same code as for R in the completion box, here without anyone pressing a key.
        QCOMPARE(code, 1);
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        QVERIFY(!m_window->isVisible());
        QVERIFY(dataWritten());
    }

    void networkPollWaitsForAnInstallationOfTheFirstScan()
    {
        // Started with "-autoinstall" beside a stick whose image installs
        // itself: the first scan's images start the installation, and the
        // scan's end ("networking may start") arrives while it runs.
        startWindow(true);
        const QVariantMap image = stickImage({{ImageKey::AutoInstall, true}});
        QVERIFY(m_stick && m_stick->isValid());
        MediaPollThread *poller = Access::mediaPoller(*m_window);
        QTimer &networkPoll = Access::pollTimer(*m_window);
        // Starts as true, the wrong value, so the test fails if the completion box never opens.
        bool pollingAtTheBox = true;
        ModalScript script;
        script.then([&](QWidget *w) {
            // The box is still part of the installation, so the network must not be polled yet.
            pollingAtTheBox = networkPoll.isActive();
            QTest::keyClick(w, Qt::Key_M);
        });
        // In the order the poller's thread delivers them.
        QMetaObject::invokeMethod(
            poller, [poller, image] { emit poller->newImagesToAdd({image}); }, Qt::QueuedConnection);
        // Both calls are queued for the same object and so run in the order they were made: first
        // the images, then the end of the scan.
        QMetaObject::invokeMethod(poller, [poller] { emit poller->firstScanFinished(); }, Qt::QueuedConnection);
        // Nothing here calls installImage; the installation has to start by itself from the
        // image's entry.
        QTRY_COMPARE_WITH_TIMEOUT(m_window->installRoad()->serial(), 1, 60000);
        QVERIFY(waitForEnd());
        QCOMPARE(script.classes(), QStringList({kMessageBox}));
        QCOMPARE(script.seen.first().title, QStringLiteral("Image Installed"));
        QVERIFY(dataWritten());
        QVERIFY(!pollingAtTheBox);
        // Polled from the end of the installation on, every 100 ms.
        QVERIFY(networkPoll.isActive());
        // The end of the scan came while the installation ran, so the start of polling had to be
        // remembered and made up for.
        QCOMPARE(networkPoll.interval(), 100);
        verifyWayOut();
    }

    void writerFailure_data()
    {
        QTest::addColumn<bool>("errorScript");
        QTest::newRow("with an error script") << true;
        QTest::newRow("without") << false;
    }
    void writerFailure()
    {
        QFETCH(bool, errorScript);
        startWindow();
        // The output and the exit code 3 both return in the text of the error box.
        serve(QStringLiteral("prep.sh"), shellScript("echo cannot prepare; exit 3"));
        // Appends to the log, so a second run would leave two lines and be noticed.
        serve(QStringLiteral("err.sh"), shellScript("echo ran >> \"$4/error.log\""));
        QVariantMap extra{{ImageKey::PrepareScript, QStringLiteral("prep.sh")}};
        if (errorScript)
            extra.insert(ImageKey::ErrorScript, QStringLiteral("err.sh"));
        int statusInBox = 0;
        bool hiddenInBox = false;
        QByteArray logInBox;
        ModalScript script;
        script.then([&](QWidget *w) {
            // Read while the box is open: the status is still "installing" and becomes "failed"
            // only after the box is closed.
            statusInBox = Access::status(*m_window).load();
            hiddenInBox = !m_window->isVisible();
            logInBox = readFile(m_folder + QStringLiteral("/error.log"));
            qobject_cast<QMessageBox *>(w)->button(QMessageBox::Ok)->click();
        });
        Access::acceptAllLicenses(*m_window) = true;
        m_window->installImage(remoteImage(extra), false);
        QVERIFY(waitForEnd());
        QCOMPARE(script.classes(), QStringList({kMessageBox}));
        QCOMPARE(script.seen.last().title, QStringLiteral("Error"));
        QCOMPARE(script.seen.last().icon, int(QMessageBox::Critical));
        QString text
            = QStringLiteral("Error executing prepare script (exited with code 3)\ncannot prepare\n\n") + kNotWrittenCompletely;
        // This sentence is expected only when the description names an error script; the rest of
        // the message is the same.
        if (errorScript)
            text += QStringLiteral("\nThe error script ") + m_folder + QStringLiteral("/err.sh was executed.");
        QCOMPARE(script.seen.last().text, text);
        // Run once, before the box.
        QCOMPARE(logInBox, errorScript ? QByteArray("ran\n") : QByteArray());
        // The log has not grown since the box was open, so the script did not run again
        // afterwards.
        QCOMPARE(readFile(m_folder + QStringLiteral("/error.log")), logInBox);
        QCOMPARE(statusInBox, int(STATUS_INSTALLING));
        QVERIFY(hiddenInBox);
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_FAILED));
        // The prepare script runs before anything is written, so its failure leaves the flash as
        // it was.
        QVERIFY(userAreaUntouched());
        verifyWayOut();
    }

    void secondInstallationRefused_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("while the first is prepared") << "prepared";
        QTest::newRow("while the first runs") << "runs";
    }
    void secondInstallationRefused()
    {
        QFETCH(QString, when);
        startWindow(true);
        serve(QStringLiteral("lic.txt"), "licence text");
        // The licence comes slowly (the waiting dialog stays), the content
        // too (the slideshow stays).
        const bool running = when == QLatin1String("runs");
        const QVariantMap first = remoteImage(
            {{ImageKey::License, running ? QStringLiteral("lic.txt") : QStringLiteral("throttle/20/lic.txt")}},
            running ? QStringLiteral("throttle/200000/") : QString());
        // Differs from the first only in a few entries. The other name shows which image the road
        // is holding.
        QVariantMap second = first;
        second.insert(ImageKey::Name, QStringLiteral("Second"));
        second.insert(ImageKey::License, QStringLiteral("lic.txt"));
        second.insert(ImageKey::FeedIndex, 1);
        Access::imageList(*m_window)->addImages({second});
        QTRY_COMPARE(child<QListWidget>(*m_window, "list")->count(), 1);
        child<QListWidget>(*m_window, "list")->setCurrentRow(0);

        int tries = 0;
        bool firstKeptItsState = false;
        // Runs inside the look at the dialog, that is, in the middle of the first installation.
        const auto tryAgain = [&](QWidget *) {
            ++tries;
            // From the list (no confirmation is shown), automatically and
            // over HTTP with the licences accepted.
            m_window->on_actionInstall_triggered();
            m_window->installImage(second, true);
            Access::acceptAllLicenses(*m_window) = true;
            m_window->installImage(second, false);
            // A refused start must leave no trace. The consent set just before is cleared again,
            // or the first installation might skip its own licence, and the serial number and the
            // image are still those of the first.
            firstKeptItsState = !m_window->installRoad()->autoInstallInProgress()
                && !m_window->installRoad()->acceptLicenses() && !Access::acceptAllLicenses(*m_window).load()
                && m_window->installRoad()->serial() == 1 && m_window->installRoad()->isBusy()
                && m_window->installRoad()->imageToInstall().value(ImageKey::Name) == QStringLiteral("Window Image");
        };
        ModalScript script;
        // The waiting dialog stands for the time of preparation and the slideshow for the time of
        // writing.
        if (when == QLatin1String("prepared"))
            script.onWaiting = tryAgain;
        else
            script.onSlideshow = tryAgain;
        QString licenceText;
        script
            .then([&](QWidget *w) {
                licenceText = qobject_cast<ScrollTextDialog *>(w)->textView()->toPlainText();
                w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Yes)->click();
            })
            .thenKey(Qt::Key_M);
        m_window->installImage(first, false);
        QVERIFY(waitForEnd());
        // The attempt was really made, and made once; without this check a look that never ran
        // would show only in the flag.
        QCOMPARE(tries, 1);
        QVERIFY(firstKeptItsState);
        QCOMPARE(m_window->installRoad()->serial(), 1);
        QCOMPARE(licenceText, QStringLiteral("licence text"));
        // One licence and one completion box: the refused attempts opened no box of their own.
        QCOMPARE(script.classes(), QStringList({kScrollText, kMessageBox}));
        QCOMPARE(script.seen.last().title, QStringLiteral("Image Installed"));
        QCOMPARE(Access::status(*m_window).load(), int(STATUS_INSTALLED));
        QVERIFY(dataWritten());
        verifyWayOut();
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowInstall)
#include "tst_mainwindow_install.moc"
