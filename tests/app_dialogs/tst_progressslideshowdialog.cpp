// The slideshow shown while an image is written: slides, splash, the bar in
// sectors, the megabytes and rate line, Escape, and the writer's signals
// reaching the slots through a real queued connection made by signature text.

#include "multiimagewritethread.h"
#include "progressslideshowdialog.h"
#include "picturefixtures.h"
#include "screenshot.h"
#include "testhelpers.h"
#include "widgettestmain.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

#include <thread>

using namespace zarn::test;

namespace {

// Finds a label by object name at any depth, or gives null; the tests use the result without a
// check.
QLabel *label(QWidget *dlg, const char *name)
{
    return dlg->findChild<QLabel *>(QLatin1String(name));
}

QProgressBar *bar(QWidget *dlg)
{
    return dlg->findChild<QProgressBar *>(QStringLiteral("progressBar"));
}

// QImage takes the format from the file's ending. The picture has a single colour, so any one
// pixel stands for all of it.
void writePicture(const QString &path, const QColor &color)
{
    QImage image(64, 40, QImage::Format_RGB32);
    image.fill(color);
    QVERIFY(image.save(path));
}

// The colour in the middle of what the picture label shows.
QColor shownColour(QWidget *dlg)
{
    // No picture gives an invalid colour, whose red, green and blue all read as 0.
    const QPixmap pixmap = label(dlg, "imagespace")->pixmap(Qt::ReturnByValue);
    if (pixmap.isNull())
        return QColor();
    return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
}

// Allows each channel to differ by up to 39, because JPEG does not keep colours exactly: 255
// against 216 matches, 255 against 215 does not. The pure colours used here differ by 255 in at
// least one channel.
bool near(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) < 40 && qAbs(a.green() - b.green()) < 40 && qAbs(a.blue() - b.blue()) < 40;
}

} // namespace

class TestProgressSlideshowDialog : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test and each data row, so slide folders do not carry over.
    void init() { Sandbox::instance().reset(); }

    void formAndPalette()
    {
        QWidget parent;
        ProgressSlideshowDialog dlg({}, QString(), 20, &parent);
        QCOMPARE(dlg.objectName(), QStringLiteral("ProgressSlideshowDialog"));
        // Window modality blocks the parent window while the dialog is open, and not every window
        // of the application.
        QCOMPARE(dlg.windowModality(), Qt::WindowModal);
        QCOMPARE(dlg.size(), QSize(640, 480));
        QVERIFY(dlg.windowFlags() & Qt::FramelessWindowHint);
        // The palette groups have different colours, so they are checked one by one.
        QCOMPARE(dlg.palette().color(QPalette::Active, QPalette::WindowText), QColor(34, 31, 30));
        QCOMPARE(dlg.palette().color(QPalette::Active, QPalette::Text), QColor(31, 28, 27));
        QCOMPARE(dlg.palette().color(QPalette::Inactive, QPalette::Window), QColor(Qt::white));
        QCOMPARE(dlg.palette().color(QPalette::Disabled, QPalette::WindowText), QColor(Qt::white));
        QCOMPARE(bar(&dlg)->maximum(), 0);
        QCOMPARE(label(&dlg, "statusLabel")->font().pointSize(), 11);
        QCOMPARE(label(&dlg, "mbwrittenLabel")->text(), QString());
        // The parent is an ordinary window here; the next test has the full-screen counterpart.
        QVERIFY(!(dlg.windowState() & Qt::WindowFullScreen));
    }

    void fullScreenFollowsParent()
    {
        QWidget parent;
        // Set before the dialog is built, as its constructor takes the state over. The parent need
        // not be shown for that.
        parent.setWindowState(Qt::WindowFullScreen);
        ProgressSlideshowDialog dlg({}, QString(), 20, &parent);
        QVERIFY(dlg.windowState() & Qt::WindowFullScreen);
    }

    void defaultSplashWithoutSlides_data()
    {
        QTest::addColumn<bool>("withDirectory");
        QTest::newRow("no directory") << false;
        QTest::newRow("directory without pictures") << true;
    }
    void defaultSplashWithoutSlides()
    {
        QFETCH(bool, withDirectory);
        // The first row passes a folder that does not exist, the second one that holds nothing
        // usable; both have to end at the splash.
        QStringList dirs{QStringLiteral("/var/volatile/marketing/missing")};
        if (withDirectory) {
            const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
            QFile notes(dir + QStringLiteral("/notes.txt"));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            // A folder whose name ends like a picture must not be taken for a slide.
            QDir(dir).mkdir(QStringLiteral("folder.png"));
            dirs = QStringList{dir};
        }
        QWidget parent;
        ProgressSlideshowDialog dlg(dirs, QString(), 1, &parent);
        const QPixmap shown = label(&dlg, "imagespace")->pixmap(Qt::ReturnByValue);
        QCOMPARE(shown.size(), QSize(640, 400));
        // Images compare equal only in the same format, so the expected one is converted to that
        // of the shown one first.
        QCOMPARE(shown.toImage(), QImage(QStringLiteral(":/default_splash.png")).convertToFormat(shown.toImage().format()));
        // The splash already has the size of the label and is shown unscaled, whereas slides are
        // scaled to fit.
        QVERIFY(!label(&dlg, "imagespace")->hasScaledContents());
        // With no slides a step has nothing to go to and must leave the splash alone.
        dlg.nextSlide();
        QTest::qWait(1200); // past one interval: no timer runs
        QCOMPARE(label(&dlg, "imagespace")->pixmap(Qt::ReturnByValue).toImage(), shown.toImage());
    }

    void slidesInCaseSensitiveOrderFilesOnly()
    {
        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
        // The names sort by character code: "A.jpg" comes before "a.JPG", and both before "b.png".
        // Ignoring case would leave the order of the first two open.
        writePicture(dir + QStringLiteral("/b.png"), Qt::blue);
        writePicture(dir + QStringLiteral("/A.jpg"), Qt::red);
        QImage green(64, 40, QImage::Format_RGB32);
        green.fill(Qt::green);
        QVERIFY(green.save(dir + QStringLiteral("/a.JPG"), "JPG"));
        QDir(dir).mkdir(QStringLiteral("c.png")); // a folder is no slide
        const QString second = Sandbox::instance().makeTempDir(QStringLiteral("slides2"));
        // "0.png" would sort before all the others, but it is shown last because folders are
        // worked through in the order given.
        writePicture(second + QStringLiteral("/0.png"), Qt::yellow);

        QWidget parent;
        // The missing folder in the middle is passed over and does not end the search.
        ProgressSlideshowDialog dlg({dir, QStringLiteral("/nonexistent"), second}, QString(), 20, &parent);
        QVERIFY(label(&dlg, "imagespace")->hasScaledContents());
        // Four slides and five looks: the fifth finds red again, since the step after the last
        // slide goes back to the first.
        const QList<QColor> expected{Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::red};
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(near(shownColour(&dlg), expected.at(i)), qPrintable(QStringLiteral("slide %1").arg(i)));
            dlg.nextSlide();
        }
    }

    void timerChangesSlideAndMissingFileKeepsPicture()
    {
        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
        writePicture(dir + QStringLiteral("/1.png"), Qt::red);
        writePicture(dir + QStringLiteral("/2.png"), Qt::blue);
        QWidget parent;
        ProgressSlideshowDialog dlg({dir}, QString(), 1, &parent);
        QVERIFY(near(shownColour(&dlg), Qt::red));
        // The interval is 1 second, so the change is awaited for up to 3 seconds without stepping
        // by hand.
        QTRY_VERIFY_WITH_TIMEOUT(near(shownColour(&dlg), Qt::blue), 3000);
        // Removed after the dialog has shown it once, so the step below comes to a slide that can
        // no longer be read.
        QFile::remove(dir + QStringLiteral("/1.png"));
        dlg.nextSlide(); // back to the first, which is gone
        QVERIFY(near(shownColour(&dlg), Qt::blue));
    }

    // A slide is read through the picture reader: one that claims 12000 x
    // 12000 pixels is refused by its header and not shown (the slide before
    // stays), and a large one is decoded at most at the screen's size, the
    // most the label can show. Neither is ever decoded whole: the test's peak
    // memory stays far below the 570 MB and the 64 MB (the most a slide may
    // claim) that would take.
    void refusedSlidesAreSkippedLargeOnesScaled()
    {
        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
        writePicture(dir + QStringLiteral("/1.png"), Qt::red);
        QVERIFY(writeFile(dir + QStringLiteral("/2.png"), claimingPng(12000, 12000)));
        // At 4 bytes a pixel this is 8192 x 2048 x 4 = 67108864 bytes, exactly 64 MiB and so just
        // within what a slide may claim.
        const QSize large(8192, 2048);
        QVERIFY(writeFile(dir + QStringLiteral("/3.png"), claimingPng(large.width(), large.height())));
        QWidget parent;
        // Set up before the dialog, so that it catches what the dialog logs.
        MessageLog log;
        ProgressSlideshowDialog dlg({dir}, QString(), 20, &parent);
        QVERIFY(near(shownColour(&dlg), Qt::red));
        // Made directly before the step, so the growth measured belongs to this one slide.
        PeakMemory peak;
        dlg.nextSlide();
        QVERIFY2(peak.growth() < notDecodedWholeLimit(QSize(12000, 12000)), qPrintable(peak.describe()));
        QVERIFY(near(shownColour(&dlg), Qt::red));
        // The log has to name the file and the size it claimed, so a skipped slide can be traced.
        QVERIFY2(log.contains(QStringLiteral("Refused slide %1/2.png: 12000 x 12000 pixels").arg(dir)),
                 qPrintable(log.lines().join('\n')));
        // Starts a new measurement, so the second limit does not include the first slide.
        peak.reset();
        dlg.nextSlide();
        QVERIFY2(peak.growth() < notDecodedWholeLimit(large), qPrintable(peak.describe()));
        // A missing picture would read as black too; the size compared at the end shows that the
        // slide is really there.
        QVERIFY(near(shownColour(&dlg), Qt::black));
        const QSize screen = QGuiApplication::primaryScreen()->size();
        const QSize shown = label(&dlg, "imagespace")->pixmap(Qt::ReturnByValue).size();
        QVERIFY2(shown.width() <= screen.width() && shown.height() <= screen.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
        // The proportions are kept: on a screen of 1024 x 768 the 4:1 slide becomes 1024 x 256.
        QCOMPARE(shown, large.scaled(screen, Qt::KeepAspectRatio));
    }

    void singleSlideShownAgain()
    {
        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
        writePicture(dir + QStringLiteral("/only.png"), Qt::red);
        QWidget parent;
        ProgressSlideshowDialog dlg({dir}, QString(), 20, &parent);
        // With one slide the step after the last leads to the same slide again, which must not
        // leave the label empty.
        dlg.nextSlide();
        dlg.nextSlide();
        QVERIFY(near(shownColour(&dlg), Qt::red));
    }

    // The maximum is in sectors of 512 bytes and the other two numbers are in bytes. A maximum of
    // 0 leaves out the total, and a previous value of 0 leaves out the rate.
    void progressText_data()
    {
        QTest::addColumn<qint64>("progress");
        QTest::addColumn<int>("maxSectors");
        QTest::addColumn<qint64>("previous");
        QTest::addColumn<QString>("text");
        const qint64 MiB = 1024 * 1024;
        QTest::newRow("no maximum, first report") << 5 * MiB << 0 << qint64(0) << "5 MB written";
        // 8388608 sectors x 512 bytes are 4096 MB.
        QTest::newRow("maximum, first report") << 1024 * MiB << 8388608 << qint64(0) << "1024 MB of 4096 MB written";
        // 2048 sectors make 1 MB, so the maximum is 200 MB. The rate is the growth since the
        // previous report: 110 - 100 = 10.0.
        QTest::newRow("rate of 10 MB") << 110 * MiB << 2048 * 200 << 100 * MiB << "110 MB of 200 MB written (10.0 MB/sec)";
        // 3.5 MB are written, shown as 3 because the count is cut to whole megabytes. The rate is
        // computed from the bytes: 3.5 - 2 = 1.5.
        QTest::newRow("rate with a decimal") << 3 * MiB + MiB / 2 << 0 << 2 * MiB << "3 MB written (1.5 MB/sec)";
        QTest::newRow("remainder dropped") << 2 * MiB - 1 << 0 << qint64(0) << "1 MB written";
        // The text is not limited to the maximum; 300 of 200 is shown as it is.
        QTest::newRow("beyond the maximum") << 300 * MiB << 2048 * 200 << 290 * MiB
                                            << "300 MB of 200 MB written (10.0 MB/sec)";
    }
    void progressText()
    {
        QFETCH(qint64, progress);
        QFETCH(int, maxSectors);
        QFETCH(qint64, previous);
        QFETCH(QString, text);
        // The leading :: is needed because this test has the same name as the free function and
        // would hide it.
        QCOMPARE(::progressText(progress, maxSectors, previous), text);
    }

    void barAndLine()
    {
        QWidget parent;
        ProgressSlideshowDialog dlg({}, QStringLiteral("start"), 20, &parent);
        const qint64 MiB = 1024 * 1024;
        // The first report has nothing before it to compare with, so the line has no rate.
        dlg.updateIOstats(10 * MiB);
        QCOMPARE(label(&dlg, "mbwrittenLabel")->text(), QStringLiteral("10 MB written"));
        QCOMPARE(bar(&dlg)->maximum(), 0); // busy indicator until the total is known
        dlg.setMaximum(4096 * MiB);
        // 4096 MB divided into 512-byte sectors; the bar counts sectors because bytes would not
        // fit its int range.
        QCOMPARE(bar(&dlg)->maximum(), 8388608);
        dlg.updateIOstats(1024 * MiB);
        QCOMPARE(bar(&dlg)->value(), 8388608 / 4);
        // The rate is taken against the first report of 10 MB, which the dialog remembered: 1024 -
        // 10 = 1014.
        QCOMPARE(label(&dlg, "mbwrittenLabel")->text(),
                 QStringLiteral("1024 MB of 4096 MB written (1014.0 MB/sec)"));
        dlg.updateIOstats(1034 * MiB);
        QVERIFY(label(&dlg, "mbwrittenLabel")->text().endsWith(QStringLiteral("(10.0 MB/sec)")));
        dlg.updateIOstats(5000 * MiB);
        // 5000 MB are 10240000 sectors, more than the maximum, so the bar stays at its end while
        // the text gives the real amount.
        QCOMPARE(bar(&dlg)->value(), 8388608);
        QVERIFY(label(&dlg, "mbwrittenLabel")->text().startsWith(QStringLiteral("5000 MB of 4096 MB written")));
        // Beyond a 32-bit count of sectors the bar stops at its largest value.
        dlg.setMaximum(qint64(3) << 40);
        QCOMPARE(bar(&dlg)->maximum(), std::numeric_limits<int>::max());
    }

    void statusOnOneLine()
    {
        QWidget parent;
        // The constructor and setLabelText both turn a line break into a space, so both ways in
        // are checked.
        ProgressSlideshowDialog dlg({}, QStringLiteral("first\nsecond"), 20, &parent);
        QCOMPARE(label(&dlg, "statusLabel")->text(), QStringLiteral("first second"));
        dlg.setLabelText(QStringLiteral("demo: Writing\nimage"));
        QCOMPARE(label(&dlg, "statusLabel")->text(), QStringLiteral("demo: Writing image"));
    }

    void escapeLeavesItOpen()
    {
        QWidget parent;
        ProgressSlideshowDialog dlg({}, QString(), 20, &parent);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // QDialog closes on Escape by default, so the dialog has to override that. The visibility
        // is the telling check, as result() is 0 for a rejected dialog too.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.result(), 0);
    }

    // The installation connects the writer by signature text, queued, from
    // the writer's thread: qlonglong signals to qint64 slots.
    void writerSignalsReachTheSlots()
    {
        QWidget parent;
        ProgressSlideshowDialog dlg({}, QString(), 20, &parent);
        // The writer is never started and serves only as the sender, so it gets no real arguments.
        MultiImageWriteThread writer(nullptr, nullptr);
        // A connection by text is checked at run time only. connect returns false when a name or
        // an argument type does not match, hence the QVERIFY around each one.
        QVERIFY(QObject::connect(&writer, SIGNAL(statusUpdate(QString)), &dlg, SLOT(setLabelText(QString)),
                                 Qt::QueuedConnection));
        QVERIFY(QObject::connect(&writer, SIGNAL(parsedImagesize(qlonglong)), &dlg, SLOT(setMaximum(qint64)),
                                 Qt::QueuedConnection));
        QVERIFY(QObject::connect(&writer, SIGNAL(imageProgress(qlonglong)), &dlg, SLOT(updateIOstats(qint64)),
                                 Qt::QueuedConnection));
        std::thread worker([&writer] {
            emit writer.statusUpdate(QStringLiteral("demo: Writing"));
            // 6 GB, or 12582912 sectors. Both byte counts exceed 32 bits, so a value cut short on
            // the way would show.
            emit writer.parsedImagesize(qlonglong(6) << 30);
            emit writer.imageProgress(qlonglong(3) << 30);
        });
        // The thread has ended before the dialog receives anything: the queued calls wait until
        // QTRY_COMPARE runs the event loop, and then arrive in the order they were sent.
        worker.join();
        // There is no rate, since this is the first progress report.
        QTRY_COMPARE(label(&dlg, "mbwrittenLabel")->text(), QStringLiteral("3072 MB of 6144 MB written"));
        QCOMPARE(bar(&dlg)->maximum(), 12582912);
        QCOMPARE(bar(&dlg)->value(), 12582912 / 2);
        QCOMPARE(label(&dlg, "statusLabel")->text(), QStringLiteral("demo: Writing"));
    }

    void screenshot()
    {
        const QString dir = Sandbox::instance().makeTempDir(QStringLiteral("slides"));
        QImage slide(640, 400, QImage::Format_RGB32);
        slide.fill(QColor(40, 90, 160));
        QPainter p(&slide);
        p.setPen(Qt::white);
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 28));
        p.drawText(slide.rect(), Qt::AlignCenter, QStringLiteral("Demo image slide"));
        p.end();
        QVERIFY(slide.save(dir + QStringLiteral("/slide1.png")));
        QWidget parent;
        // One picture is taken with the default splash and one with a slide.
        for (const bool withSlides : {false, true}) {
            ProgressSlideshowDialog dlg(withSlides ? QStringList{dir} : QStringList{}, QString(), 20, &parent);
            dlg.setLabelText(QStringLiteral("demo-image: Writing rootfs.tar.zst"));
            dlg.setMaximum(qint64(2000) << 20);
            dlg.updateIOstats(qint64(500) << 20);
            // The second report makes a rate appear in the picture: 521 - 500 = 21.0 MB/sec.
            dlg.updateIOstats(qint64(521) << 20);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QVERIFY(!saveScreenshot(&dlg, withSlides ? QStringLiteral("progressslideshow-slides")
                                                      : QStringLiteral("progressslideshow-splash"))
                         .isEmpty());
        }
    }
};

ZARN_SANDBOX_WIDGET_TEST_MAIN(TestProgressSlideshowDialog)
#include "tst_progressslideshowdialog.moc"
