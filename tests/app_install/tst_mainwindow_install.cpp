// Installing through the real main window on a simulated module: the boxes,
// the licence dialogs and the slideshow as the user sees them, real writer
// threads writing the simulated eMMC (loop devices), images from a USB stick
// (an ext4 loop device) and from the loopback image server.

#include "configblock.h"
#include "httptestserver.h"
#include "imagelist.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "installroad.h"
#include "mediapollthread.h"
#include "multiimagewritethread.h"
#include "progressslideshowdialog.h"
#include "runprogram.h"
#include "screenshot.h"
#include "scrolltextdialog.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>

#include <memory>

using namespace zarn::test;

struct MainWindowTestAccess {
    static MediaPollThread *mediaPoller(MainWindow &w) { return w.mediaPoller; }
    static ImageList *imageList(MainWindow &w) { return w.imageList; }
    static QListWidget *list(MainWindow &w) { return w.findChild<QListWidget *>(QStringLiteral("list")); }
    static ProgressSlideshowDialog *slideshow(MainWindow &w) { return w.slideshowDialog; }
    static QProgressDialog *progressDialog(MainWindow &w) { return w.progressDialog; }
};
using Access = MainWindowTestAccess;

namespace {

const QString kFixedText = QStringLiteral(
    "The image has not been written completely. Please restart the process, otherwise you might end up in a "
    "non-bootable system.\n");
const QString kConfirmText =
    QStringLiteral("Warning: this will install the selected Image. All existing data on the internal flash will be "
                   "overwritten.");

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(size);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.generate() & 0xFF);
    return data;
}

// What the device holds at offset, read with POSIX calls.
QByteArray readDevice(const QString &path, qint64 offset, int size)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !f.seek(offset))
        return QByteArray();
    return f.read(size);
}

// A description that writes a raw file into the first partition of the
// eMMC; its content size makes the writer announce the total.
QVariantMap description(const QVariantMap &extra = {})
{
    const QVariantMap raw{{QStringLiteral("filesystem_type"), QStringLiteral("raw")},
                          {QStringLiteral("uncompressed_size"), 1},
                          {QStringLiteral("rawfiles"), QVariantList{QVariantMap{{QStringLiteral("filename"), QStringLiteral("data.img")}}}}};
    const QVariantMap partition{{QStringLiteral("partition_size_nominal"), 16}, {QStringLiteral("content"), raw}};
    QVariantMap d{{QStringLiteral("config_format"), 1},
                  {QStringLiteral("name"), QStringLiteral("Window Image")},
                  {QStringLiteral("description"), QStringLiteral("installed through the window")},
                  {QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0027")}},
                  {QStringLiteral("blockdevs"),
                   QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("emmc")},
                                            {QStringLiteral("partitions"), QVariantList{partition}}}}}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        d.insert(it.key(), it.value());
    return d;
}

// Clicks a button of the window's button box (licence dialogs) or of a
// message box by its standard role.
ModalAnswers::Answer pressDialog(QDialogButtonBox::StandardButton button)
{
    return [button](QWidget *w) {
        auto *box = w->findChild<QDialogButtonBox *>();
        QVERIFY2(box && box->button(button), "expected a dialog with that button");
        box->button(button)->click();
    };
}

// The slideshow is modal too: it is looked at, not answered.
ModalAnswers::Answer leaveSlideshow(QStringList *seen = nullptr)
{
    return [seen](QWidget *w) {
        if (seen)
            *seen << QString::fromLatin1(w->metaObject()->className());
    };
}

} // namespace

class TestMainWindowInstall : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> m_module;
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<MainWindow> m_window;
    QString m_served;
    QString m_folder;
    QByteArray m_data;
    QByteArray m_blockBefore;

    void startWindow(bool autoinstall = false)
    {
        useSimulatedGadget(*m_module);
        m_window = std::make_unique<MainWindow>(nullptr, autoinstall, nullptr);
        QVERIFY(m_window->initialize());
        m_window->show();
        m_window->installRoad()->setSideFileStallTimeout(1500);
        m_blockBefore = m_module->configBlockOnFlash();
    }

    QVariantMap remoteImage(const QVariantMap &extra = {}, const QString &route = QString())
    {
        const QVariantMap d = description(extra);
        writeFile(m_folder + QStringLiteral("/image.json"), QJsonDocument::fromVariant(d).toJson());
        writeFile(m_served + QStringLiteral("/image.json"), QJsonDocument::fromVariant(d).toJson());
        QVariantMap image = d;
        image.insert(ImageKey::Folder, m_folder);
        image.insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
        image.insert(ImageKey::BaseUrl, m_server->url(route));
        image.insert(ImageKey::Source, int(SOURCE_NETWORK));
        return image;
    }

    QString partition() const { return QStringLiteral("/dev/mmcblk0p1"); }
    bool dataWritten() const { return readDevice(partition(), 0, m_data.size()) == m_data; }

    // Every way out: poll lock free, medium unmounted, window enabled and
    // shown, configuration block as it was, no installation left.
    void verifyWayOut()
    {
        MediaPollThread *poller = Access::mediaPoller(*m_window);
        QVERIFY(poller->pollMutex.tryLock());
        poller->pollMutex.unlock();
        QVERIFY(!poller->mountMutex.isTaken());
        QVERIFY(!MediaPollThread::isMounted(QStringLiteral("/run/media/src")));
        QVERIFY(m_window->isEnabled());
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_window->installRoad()->isBusy());
        QVERIFY(!m_window->flashGuard.isBusy());
        QVERIFY(!m_window->acceptAllLicenses.load());
        QVERIFY(Access::slideshow(*m_window) == nullptr);
        QVERIFY(Access::progressDialog(*m_window) == nullptr);
        QCOMPARE(m_module->configBlockOnFlash(), m_blockBefore);
    }

    // Runs f inside an event loop that QCoreApplication::exit() ends, as
    // main()'s does; returns the exit code, -1 when nothing ended it.
    int runAsApplication(const std::function<void()> &f, int ms = 60000)
    {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, f);
        QTimer::singleShot(ms, &loop, [&loop] { loop.exit(-1); });
        return loop.exec();
    }

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_module = std::make_unique<SimulatedModule>();
        m_served = sb.makeTempDir(QStringLiteral("served"));
        m_server = std::make_unique<HttpTestServer>(m_served);
        QVERIFY(m_server->isRunning());
        m_folder = QStringLiteral("/var/volatile/window-image");
        QDir().mkpath(m_folder);
        m_data = randomBytes(600 * 1024);
        QVERIFY(writeFile(m_served + QStringLiteral("/data.img"), m_data));
    }

    void cleanup()
    {
        m_window.reset();
        m_server.reset();
        m_module.reset();
        QDir(m_folder).removeRecursively();
        QDir(QStringLiteral("/var/volatile/marketing")).removeRecursively();
    }

    void localImageFromAStick()
    {
        startWindow();
        Sandbox &sb = Sandbox::instance();
        const QString tree = sb.makeTempDir(QStringLiteral("stick"));
        QVERIFY(writeFile(tree + QStringLiteral("/images/demo/image.json"),
                          QJsonDocument::fromVariant(description({{ImageKey::License, QStringLiteral("lic.txt")},
                                                                  {ImageKey::LicenseTitle, QStringLiteral("Terms")}}))
                              .toJson()));
        QVERIFY(writeFile(tree + QStringLiteral("/images/demo/lic.txt"), "You may install this."));
        QVERIFY(writeFile(tree + QStringLiteral("/images/demo/data.img"), m_data));
        const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("img")) + QStringLiteral("/stick.img"), 8 << 20);
        QVERIFY(runTool(QStringLiteral("mkfs.ext4"),
                        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-L"),
                         QStringLiteral("zw%1").arg(QRandomGenerator::global()->bounded(100000, 999999)),
                         QStringLiteral("-d"), tree, file}));
        LoopDevice stick(file);
        QVERIFY(stick.isValid());
        QVariantMap image = description({{ImageKey::License, QStringLiteral("lic.txt")},
                                         {ImageKey::LicenseTitle, QStringLiteral("Terms")}});
        image.insert(ImageKey::Folder, QStringLiteral("/run/media/src/images/demo"));
        image.insert(ImageKey::FolderName, QStringLiteral("images/demo"));
        image.insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
        image.insert(ImageKey::Source, int(SOURCE_USB));
        image.insert(ImageKey::SourceBlockdev, stick.path());

        QString licenceText;
        bool mountedAtLicence = false;
        bool windowDisabledAtLicence = false;
        ModalAnswers answers;
        answers
            .then([&](QWidget *w) {
                auto *dialog = qobject_cast<ScrollTextDialog *>(w);
                QVERIFY(dialog);
                licenceText = dialog->textLabel()->text();
                mountedAtLicence = MediaPollThread::isMounted(QStringLiteral("/run/media/src"));
                windowDisabledAtLicence = !m_window->isEnabled();
                QCOMPARE(dialog->buttonBox()->button(QDialogButtonBox::Yes)->text(), QStringLiteral("I A&ccept"));
                QCOMPARE(dialog->buttonBox()->button(QDialogButtonBox::Abort)->text(), QStringLiteral("A&bort"));
                dialog->buttonBox()->button(QDialogButtonBox::Yes)->click();
            })
            .then(leaveSlideshow())
            .thenKey(Qt::Key_M);
        m_window->installImage(image, false);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->installRoad()->isBusy(), 60000);
        QCOMPARE(answers.pending(), 0);
        QCOMPARE(licenceText, QStringLiteral("You may install this."));
        QVERIFY(mountedAtLicence);
        QVERIFY(windowDisabledAtLicence);
        QCOMPARE(answers.seen.last().title, QStringLiteral("Image Installed"));
        QCOMPARE(m_window->status.load(), int(STATUS_INSTALLED));
        QVERIFY(dataWritten());
        verifyWayOut();
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowInstall)
#include "tst_mainwindow_install.moc"
