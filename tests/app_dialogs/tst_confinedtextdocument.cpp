// What a licence or release notes shown as rich text may load: pictures
// (and style sheets) from the image's own folder, regular files of at most
// the side-file cap, pictures the picture reader accepts. Each hostile name
// is put into a real dialog that is shown and drawn: it must come up at once
// and show nothing of what was refused, not even through the toolkit's own
// loading of a name it did not get a picture for.
#include "confinedtextdocument.h"
#include "scrolltextdialog.h"

#include "picturefixtures.h"
#include "screenshot.h"
#include "testhelpers.h"
#include "widgettestmain.h"

#include <QBuffer>
#include <QPainter>
#include <QScopeGuard>
#include <QTextBlock>
#include <QTextBrowser>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace zarn::test;

namespace {

// Red pixels in what the document draws: the one picture that may show.
int redPixels(QTextDocument *document)
{
    QImage canvas(document->size().toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    document->drawContents(&painter);
    painter.end();
    int count = 0;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (canvas.pixelColor(x, y) == QColor(Qt::red))
                ++count;
    return count;
}

} // namespace

class TestConfinedTextDocument : public QObject
{
    Q_OBJECT

    QString m_folder;  // the image's folder
    QString m_outside; // a folder beside it, with a red picture too

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        const QString root = sb.makeTempDir(QStringLiteral("texts"));
        m_folder = root + QStringLiteral("/image");
        m_outside = root + QStringLiteral("/outside");
        QVERIFY(writeFile(m_folder + QStringLiteral("/logo.png"), filledPng(40, 20, Qt::red)));
        QVERIFY(writeFile(m_folder + QStringLiteral("/sub/logo.png"), filledPng(40, 20, Qt::red)));
        QVERIFY(writeFile(m_folder + QStringLiteral("/huge.png"), claimingPng(12000, 12000)));
        // A picture all the same, one byte over the cap.
        QByteArray big = filledPng(40, 20, Qt::red);
        big.append(QByteArray(int(ConfinedTextDocument::MaxResourceBytes) + 1 - big.size(), '\0'));
        QVERIFY(writeFile(m_folder + QStringLiteral("/big.png"), big));
        QCOMPARE(::mkfifo(QFile::encodeName(m_folder + QStringLiteral("/fifo.png")).constData(), 0644), 0);
        QCOMPARE(::mknod(QFile::encodeName(m_folder + QStringLiteral("/zero.png")).constData(), S_IFCHR | 0644,
                         makedev(1, 5)),
                 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_folder + QStringLiteral("/zerolink.png")));
        QVERIFY(writeFile(m_outside + QStringLiteral("/red.png"), filledPng(40, 20, Qt::red)));
        QVERIFY(QFile::link(m_outside + QStringLiteral("/red.png"), m_folder + QStringLiteral("/out.png")));
        QVERIFY(writeFile(m_folder + QStringLiteral("/green.css"), "p { background-color: #00ff00 }"));
    }

    void pictures_data()
    {
        QTest::addColumn<QString>("source"); // "%O": the outside folder
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("logged");
        QTest::newRow("in the folder") << "logo.png" << true << "";
        QTest::newRow("in a folder below") << "sub/logo.png" << true << "";
        QTest::newRow("claims 12000 x 12000") << "huge.png" << false << "12000 x 12000 pixels";
        QTest::newRow("over the cap") << "big.png" << false << "larger than";
        QTest::newRow("FIFO") << "fifo.png" << false << "not a regular file";
        QTest::newRow("device in the folder") << "zero.png" << false << "not a regular file";
        QTest::newRow("link to a device") << "zerolink.png" << false << "not a file in the image's folder";
        QTest::newRow("device by its path") << "/dev/zero" << false << "not a file in the image's folder";
        QTest::newRow("absolute path outside") << "%O/red.png" << false << "not a file in the image's folder";
        QTest::newRow("climbing out") << "../outside/red.png" << false << "not a file in the image's folder";
        QTest::newRow("link leading out") << "out.png" << false << "not a file in the image's folder";
        QTest::newRow("file URL outside") << "file://%O/red.png" << false << "not a file in the image's folder";
        QTest::newRow("file URL inside") << "file://%F/logo.png" << false << "not a file in the image's folder";
        // Never fetched, let alone in the GUI thread.
        QTest::newRow("HTTP") << "http://127.0.0.1:9/logo.png" << false << "not a file in the image's folder";
        QTest::newRow("program resource") << ":/default_splash.png" << false << "not a file in the image's folder";
        QTest::newRow("data URL") << "data:image/png;base64," + QString::fromLatin1(filledPng(40, 20, Qt::red).toBase64()) << true
                                  << "";
        QTest::newRow("data URL claiming 12000 x 12000")
            << "data:image/png;base64," + QString::fromLatin1(claimingPng(12000, 12000).toBase64()) << false
            << "12000 x 12000 pixels";
    }
    void pictures()
    {
        QFETCH(QString, source);
        QFETCH(bool, shown);
        QFETCH(QString, logged);
        source.replace(QStringLiteral("%O"), m_outside).replace(QStringLiteral("%F"), m_folder);

        FifoRescue rescue(m_folder + QStringLiteral("/fifo.png"));
        MessageLog log;
        const QString text = QStringLiteral("<p>Terms</p><p><img src=\"%1\"></p><p>The end.</p>").arg(source);
        ScrollTextDialog dialog(QStringLiteral("License"), text, QDialogButtonBox::Yes | QDialogButtonBox::Abort,
                                nullptr, m_folder);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTextDocument *document = dialog.textView()->document();
        const int red = redPixels(document);
        // The dialog came up without waiting for the FIFO.
        QCOMPARE(rescue.rescues(), 0);
        QVERIFY(dialog.textView()->toPlainText().endsWith(QStringLiteral("The end.")));
        if (shown) {
            QCOMPARE(red, 40 * 20);
        } else {
            QCOMPARE(red, 0);
            QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
        }
    }

    // A style sheet from the folder applies; one from outside does not.
    void styleSheets_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("applied");
        QTest::newRow("in the folder") << "green.css" << true;
        QTest::newRow("outside") << "../outside/green.css" << false;
        QTest::newRow("FIFO") << "fifo.png" << false;
    }
    void styleSheets()
    {
        QFETCH(QString, href);
        QFETCH(bool, applied);
        QVERIFY(writeFile(m_outside + QStringLiteral("/green.css"), "p { background-color: #00ff00 }"));
        FifoRescue rescue(m_folder + QStringLiteral("/fifo.png"));
        const QString text
            = QStringLiteral("<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"%1\"></head><body><p>Terms</p></body></html>")
                  .arg(href);
        ScrollTextDialog dialog(QStringLiteral("License"), text, QDialogButtonBox::Ok, nullptr, m_folder);
        QTextDocument *document = dialog.textView()->document();
        QCOMPARE(rescue.rescues(), 0);
        const QColor background = document->begin().blockFormat().background().color();
        QCOMPARE(background == QColor(0, 255, 0), applied);
    }

    // Without a folder (the installer's own licence) no file is loaded at
    // all, not even one beside the working directory.
    void withoutAFolderNothingIsLoaded()
    {
        QVERIFY(QDir::setCurrent(m_folder));
        const auto back = qScopeGuard([] { QDir::setCurrent(QStringLiteral("/")); });
        MessageLog log;
        ScrollTextDialog dialog(QStringLiteral("License"), QStringLiteral("<p><img src=\"logo.png\"></p>"),
                                QDialogButtonBox::Ok);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(redPixels(dialog.textView()->document()), 0);
        QVERIFY(log.contains(QStringLiteral("Refused resource logo.png of a text: not a file in the image's folder")));
    }

    // Asked once: layout and painting ask for a picture again and again,
    // and a refused one is not read nor logged each time.
    void eachResourceIsLoadedOnce()
    {
        MessageLog log;
        ScrollTextDialog dialog(QStringLiteral("License"),
                                QStringLiteral("<p><img src=\"huge.png\"><img src=\"logo.png\"></p>"),
                                QDialogButtonBox::Ok, nullptr, m_folder);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (int i = 0; i < 3; ++i)
            redPixels(dialog.textView()->document());
        dialog.resize(400, 300);
        // Lays the text out and paints it again, now.
        dialog.grab();
        QCOMPARE(log.count(QStringLiteral("12000 x 12000 pixels")), 1);
    }
};

ZARN_SANDBOX_WIDGET_TEST_MAIN(TestConfinedTextDocument)
#include "tst_confinedtextdocument.moc"
