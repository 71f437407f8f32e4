// The main window on a real X server (Xvfb, started here inside the
// sandbox) with a catalogue of a few images, one of them selected. Keeps
// the screen as build/screenshots/mainwindow.png for people to look at, and
// checks what a picture shows at a glance: the window fills the screen, no
// label is cut, and every toolbar action has its button.
#include "confinedtextdocument.h"
#include "imagemapkeys.h"
#include "picturefixtures.h"
#include "picturereader.h"
#include "screenshot.h"
#include "scrolltextdialog.h"
#include "testhelpers.h"
#include "windowtest.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace zarn::test;

namespace {

const QSize screenSize(1024, 600);
pid_t xvfbPid = -1;

// Starts Xvfb on a free display and points DISPLAY at it; false when it
// cannot run here.
bool startXvfb()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const QByteArray fd = QByteArray::number(fds[1]);
    const QByteArray screen = QByteArray::number(screenSize.width()) + 'x' + QByteArray::number(screenSize.height())
        + "x24";
    xvfbPid = ::fork();
    if (xvfbPid == 0) {
        ::close(fds[0]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", screen.constData(), "-nolisten",
                 "tcp", "-nolisten", "unix", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (xvfbPid < 0)
        return false;
    QByteArray number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number.append(c);
    ::close(fds[0]);
    if (number.isEmpty())
        return false;
    ::setenv("DISPLAY", (":" + number).constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

void stopXvfb()
{
    if (xvfbPid > 0) {
        ::kill(xvfbPid, SIGTERM);
        ::waitpid(xvfbPid, nullptr, 0);
    }
}

QByteArray drawnIcon(const QColor &colour, const QString &letter)
{
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 2, 44, 44), 8, 8);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(26);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 0, 48, 48), Qt::AlignCenter, letter);
    p.end();
    return pngBytes(image);
}

QVariantMap image(const QString &name, int feedIndex, int index, int source, const QString &version,
                  const QString &date, const QString &description, int nominalSize, const QByteArray &icon,
                  const QString &productId = QStringLiteral("0027"))
{
    QVariantMap m;
    m.insert(ImageKey::Name, name);
    m.insert(ImageKey::FeedIndex, feedIndex);
    m.insert(ImageKey::Index, index);
    m.insert(ImageKey::Source, source);
    m.insert(ImageKey::SupportedProductIds, QStringList{productId});
    m.insert(ImageKey::ConfigFormat, 4);
    m.insert(ImageKey::Version, version);
    m.insert(ImageKey::ReleaseDate, date);
    m.insert(ImageKey::Description, description);
    m.insert(ImageKey::NominalSize, nominalSize);
    // As a source delivers it: decoded once, at the list's icon size.
    if (!icon.isEmpty())
        m.insert(ImageKey::IconImage, picture::fromData(icon, picture::Icon, picture::IconSize, name));
    const QString folder = name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
    m.insert(ImageKey::FolderName, folder);
    m.insert(ImageKey::BaseUrl, QStringLiteral("http://images.zarn.example/feed/") + folder);
    return m;
}

// The whole screen as the X server has it now.
QImage grabScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Waits until the screen shows what shows() looks for; *screen is the last
// picture taken. A window paints from the event loop some time after it
// changed, and the X server draws what it is sent after that: how long that
// takes is the machine's business, hence the generous bound.
bool waitForScreen(const std::function<bool(const QImage &)> &shows, QImage *screen)
{
    return QTest::qWaitFor(
        [&] {
            *screen = grabScreen();
            return shows(*screen);
        },
        10000);
}

// The chosen entry's highlight ends in this colour at the right of its row,
// where nothing else is drawn.
const QColor highlightEnd(0, 120, 174);

// Waits until the screen shows the list as it is now, its chosen entry
// highlighted: the entries, their icons and the labels that follow the
// choice are drawn with that highlight in one go.
bool waitForChosenEntry(QListWidget *list, QImage *screen)
{
    return waitForScreen(
        [list](const QImage &shot) {
            const QRect r = list->visualItemRect(list->currentItem());
            const QPoint end = list->viewport()->mapToGlobal(r.bottomRight() - QPoint(3, 3));
            return shot.pixelColor(end) == highlightEnd;
        },
        screen);
}

// Started and shown as on the device, whose window manager maximises it.
bool showMaximised(MainWindow &w)
{
    if (!w.initialize())
        return false;
    w.showWaiting();
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    w.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    return true;
}

} // namespace

class TestMainWindowScreenshot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void mainWindowWithCatalogue()
    {
        Sandbox::instance().reset();
        ModuleSpec spec;
        spec.reportedStorageBytes = quint64(3728) << 20;
        SimulatedModule module(spec);
        const std::unique_ptr<MainWindow> window = makeWindow(module);
        MainWindow &w = *window;
        QVERIFY(showMaximised(w));

        Access::imageList(w)->addImages(
            {image(QStringLiteral("Kelvane Embedded Linux Desktop"), 0, 0, SOURCE_INTERNET, QStringLiteral("6.2.0"),
                   QStringLiteral("2024-03-01"),
                   QStringLiteral("Desktop image with a browser, a terminal and the maker's demos. Boots into a "
                                  "touch-friendly desktop."),
                   1840, drawnIcon(QColor(0, 120, 174), QStringLiteral("K"))),
             image(QStringLiteral("Kelvane Embedded Linux Console"), 0, 1, SOURCE_INTERNET, QStringLiteral("6.2.0"),
                   QStringLiteral("2024-03-01"), QStringLiteral("Minimal console image."), 420,
                   drawnIcon(QColor(60, 60, 60), QStringLiteral("C"))),
             image(QStringLiteral("Lab build (USB stick)"), 1, 0, SOURCE_USB, QStringLiteral("6.3.0-rc1"), QString(),
                   QStringLiteral("Nightly build from the lab."), 5200, QByteArray()),
             image(QStringLiteral("Factory test image"), 2, 0, SOURCE_NETWORK, QString(), QString(),
                   QStringLiteral("For the production line."), 300, drawnIcon(QColor(200, 90, 0), QStringLiteral("T")),
                   QStringLiteral("0099")),
             image(QStringLiteral("Recovery image (SD card)"), 3, 0, SOURCE_SDCARD, QStringLiteral("1.4"),
                   QStringLiteral("2023-11-20"), QStringLiteral("Restores the boot loader."), 64,
                   drawnIcon(QColor(40, 150, 60), QStringLiteral("R")))});
        auto *list = w.findChild<QListWidget *>(QStringLiteral("list"));
        QCOMPARE(list->count(), 5);
        list->setCurrentRow(0);
        QImage shot;
        QVERIFY(waitForChosenEntry(list, &shot));

        const QString path = saveScreenshot(QPixmap::fromImage(shot), QStringLiteral("mainwindow"));
        QVERIFY(!path.isEmpty());
        qInfo().noquote() << "Screenshot:" << path;

        QCOMPARE(shot.size(), screenSize);
        QCOMPARE(w.geometry().size(), screenSize);
        // No label is cut.
        for (QLabel *label : w.findChildren<QLabel *>()) {
            if (label->isVisible() && !label->wordWrap())
                QVERIFY2(label->width() >= label->minimumSizeHint().width(), qPrintable(label->objectName()));
        }
        // Every visible toolbar action has its button: no overflow menu.
        auto *bar = w.findChild<QToolBar *>(QStringLiteral("mainToolBar"));
        for (QAction *a : bar->actions()) {
            if (a->isVisible())
                QVERIFY2(bar->widgetForAction(a) && bar->widgetForAction(a)->isVisible(), qPrintable(a->objectName()));
        }
        // The "does not fit" state of a selected image larger than the flash.
        list->setCurrentRow(2);
        QCOMPARE(w.findChild<QLabel *>(QStringLiteral("labelAmountRequired"))->font().weight(), int(QFont::Bold));
        list->setCurrentRow(0);
    }

    // Pictures from outside that were refused, as a person sees them: an
    // image whose icon claimed 12000 x 12000 pixels shows the white
    // placeholder (build/screenshots/mainwindow-refused-icon.png), and a
    // licence naming a picture of that claim, a device and a file outside
    // its folder shows its text and its one acceptable picture
    // (build/screenshots/licence-refused-pictures.png).
    void refusedPictures()
    {
        Sandbox::instance().reset();
        SimulatedModule module;
        const std::unique_ptr<MainWindow> window = makeWindow(module);
        MainWindow &w = *window;
        QVERIFY(showMaximised(w));
        Access::imageList(w)->addImages(
            {image(QStringLiteral("Icon that claims 12000 x 12000 pixels"), 0, 0, SOURCE_NETWORK, QStringLiteral("1.0"),
                   QStringLiteral("2024-05-02"), QStringLiteral("Its icon was refused: the default one stands in."), 300,
                   claimingPng(12000, 12000)),
             image(QStringLiteral("Kelvane Embedded Linux Console"), 0, 1, SOURCE_INTERNET, QStringLiteral("6.2.0"),
                   QStringLiteral("2024-03-01"), QStringLiteral("Minimal console image."), 420,
                   drawnIcon(QColor(60, 60, 60), QStringLiteral("C")))});
        auto *list = w.findChild<QListWidget *>(QStringLiteral("list"));
        QCOMPARE(list->count(), 2);
        list->setCurrentRow(0);
        QImage listShot;
        QVERIFY(waitForChosenEntry(list, &listShot));
        QVERIFY(!saveScreenshot(QPixmap::fromImage(listShot), QStringLiteral("mainwindow-refused-icon")).isEmpty());
        // The entry's icon is the white placeholder, the other one's its own.
        const auto iconCentre = [list](int row) {
            const QRect r = list->visualItemRect(list->item(row));
            return list->viewport()->mapToGlobal(r.topLeft() + QPoint(16, r.height() / 2));
        };
        QCOMPARE(listShot.pixelColor(iconCentre(0)), QColor(Qt::white));
        QCOMPARE(listShot.pixelColor(iconCentre(1)), QColor(60, 60, 60));

        const QString folder = Sandbox::instance().makeTempDir(QStringLiteral("image"));
        const QColor logoColour(0, 120, 174);
        QImage logo(180, 48, QImage::Format_RGB32);
        logo.fill(logoColour);
        QPainter p(&logo);
        p.setPen(Qt::white);
        p.drawText(logo.rect(), Qt::AlignCenter, QStringLiteral("Acceptable picture"));
        p.end();
        QVERIFY(logo.save(folder + QStringLiteral("/logo.png")));
        QVERIFY(writeFile(folder + QStringLiteral("/huge.png"), claimingPng(12000, 12000)));
        const QString text = QStringLiteral(
            "<h3>Licence of the demo image</h3><p>The picture in the image's folder is shown:</p>"
            "<p><img src=\"logo.png\"></p>"
            "<p>These are refused and stand empty: one that claims 12000 x 12000 pixels "
            "[<img src=\"huge.png\">], a device [<img src=\"/dev/zero\">] and a file outside the folder "
            "[<img src=\"../../etc/hostname\">].</p><p>You may install this image.</p>");
        ScrollTextDialog dialog(QStringLiteral("Licence"), text, QDialogButtonBox::Yes | QDialogButtonBox::Abort,
                                nullptr, folder);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Drawn once most of the acceptable picture's pixels are on the
        // screen within the text; the main window behind has its colour only
        // at the far right of its chosen entry, beyond the dialog.
        const QRect textArea(dialog.textView()->viewport()->mapToGlobal(QPoint(0, 0)),
                             dialog.textView()->viewport()->size());
        const auto showsPicture = [&](const QImage &shot) {
            int seen = 0;
            for (int y = textArea.top(); y <= textArea.bottom(); ++y) {
                for (int x = textArea.left(); x <= textArea.right(); ++x)
                    seen += shot.pixelColor(x, y) == logoColour;
            }
            return seen > logo.width() * logo.height() / 2;
        };
        QImage dialogShot;
        QVERIFY(waitForScreen(showsPicture, &dialogShot));
        QVERIFY(!saveScreenshot(QPixmap::fromImage(dialogShot), QStringLiteral("licence-refused-pictures")).isEmpty());
        QVERIFY(dialog.textView()->toPlainText().contains(QStringLiteral("You may install this image.")));
    }
};

int main(int argc, char **argv)
{
    zarn::test::enterSandbox(argc, argv);
    if (!startXvfb()) {
        std::fprintf(stderr, "Xvfb cannot run here\n");
        return 1;
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        // As the installer's main() sets it.
        QFont font = QApplication::font();
        font.setPointSize(12);
        QApplication::setFont(font);
        zarn::initResources();
        zarn::test::Sandbox::instance();
        TestMainWindowScreenshot tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
    }
    stopXvfb();
    return result;
}

#include "tst_mainwindow_screenshot.moc"
