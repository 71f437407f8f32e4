// The one reader of pictures from outside: the size a picture claims is read
// and judged before anything is decoded, accepted pictures are decoded
// scaled to what is shown (the test's peak memory tells that neither is ever
// decoded whole), and files are read only when they are regular and small
// enough. Hostile pictures are made here (a PNG that claims
// 12000 x 12000 pixels is 420 KB).
#include "picturereader.h"

#include "picturefixtures.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QImage>
#include <QImageWriter>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace zarn::test;

namespace {

// Makes the plain pictures that the tests encode. One colour everywhere survives any scaling, so a
// single pixel from the middle is enough to judge the decoded result.
QImage filled(int width, int height, const QColor &colour)
{
    // A QImage of a given size starts with undefined pixels, so it has to be filled before it is
    // used.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Turns the word in a data row into the constant the reader takes. Any word but "icon" and "slide"
// ends at InText, so a misspelt row is run as a picture in a text and does not fail here.
const PictureUse &useNamed(const QString &name)
{
    if (name == QLatin1String("icon"))
        return picture::Icon;
    if (name == QLatin1String("slide"))
        return picture::Slide;
    return picture::InText;
}

} // namespace

// The tests build on each other: first the judgements on bare numbers (the size to decode to, the
// reason to refuse), then the whole way from bytes to image, then the same from a file. A slot
// ending in _data fills the table for the slot named without it, which QtTest runs once for each
// row.
class TestPictureReader : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before each row of a table, not only once for each test, so the sandbox is
    // reset between rows too.
    void init() { Sandbox::instance().reset(); }

    void decodedSize_data()
    {
        QTest::addColumn<QSize>("claimed");
        QTest::addColumn<QSize>("bound");
        QTest::addColumn<QSize>("decoded");
        QTest::newRow("fits: as it is") << QSize(20, 10) << QSize(32, 32) << QSize(20, 10);
        QTest::newRow("never enlarged") << QSize(1, 1) << QSize(32, 32) << QSize(1, 1);
        QTest::newRow("square to the bound") << QSize(48, 48) << QSize(32, 32) << QSize(32, 32);
        // The width is the tighter side: 300 shrinks to 32, and the height follows as 30 * 32 /
        // 300 = 3.2, which gives 3.
        QTest::newRow("wide keeps its proportions") << QSize(300, 30) << QSize(32, 32) << QSize(32, 3);
        // Here the height decides: 400 to 200 is one half, so the width is 50, although the bound
        // would leave room for 640.
        QTest::newRow("tall keeps its proportions") << QSize(100, 400) << QSize(640, 200) << QSize(50, 200);
        // In proportion the height would be 1 * 32 / 2000 = 0.016. Rounded to zero it would give a
        // picture without pixels, so it is kept at 1.
        QTest::newRow("a pixel at least") << QSize(2000, 1) << QSize(32, 32) << QSize(32, 1);
        // A default QSize is -1 x -1, which is invalid. As a bound it means that nothing is
        // scaled.
        QTest::newRow("no bound") << QSize(300, 30) << QSize() << QSize(300, 30);
    }
    void decodedSize()
    {
        QFETCH(QSize, claimed);
        QFETCH(QSize, bound);
        QFETCH(QSize, decoded);
        QCOMPARE(picture::decodedSize(claimed, bound), decoded);
    }

    // The reason is compared as a whole, so its wording is part of what is tested. The limits
    // themselves are still accepted, and a single pixel more is refused.
    void refusal_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("claimed");
        QTest::addColumn<QString>("use");
        QTest::addColumn<QString>("reason"); // empty: accepted
        QTest::newRow("icon at the limit") << QByteArray("png") << QSize(2048, 2048) << "icon" << "";
        QTest::newRow("icon a pixel too wide")
            << QByteArray("png") << QSize(2049, 16) << "icon" << "2049 x 16 pixels, more than 2048 wide or high";
        QTest::newRow("icon a pixel too high")
            << QByteArray("jpeg") << QSize(16, 2049) << "icon" << "16 x 2049 pixels, more than 2048 wide or high";
        // This size breaks both slide limits, as it is 144000000 pixels in all. The reason that is
        // expected names the sides, so they are judged before the product.
        QTest::newRow("12000 x 12000 slide")
            << QByteArray("png") << QSize(12000, 12000) << "slide"
            << "12000 x 12000 pixels, more than 8192 wide or high";
        // Both sides are below 8192, but 8000 * 4000 = 32000000 is more than 16777216, so the
        // sides alone do not decide.
        QTest::newRow("slide sides fit, pixels do not")
            << QByteArray("gif") << QSize(8000, 4000) << "slide"
            << "8000 x 4000 pixels, more than 16777216 pixels in all";
        // 4096 * 4096 is 16777216 exactly, the largest product that passes.
        QTest::newRow("slide of 4096 x 4096") << QByteArray("bmp") << QSize(4096, 4096) << "slide" << "";
        QTest::newRow("no size") << QByteArray("png") << QSize() << "icon" << "its size cannot be read";
        // To Qt a size of 0 x 10 is valid though empty, so a check with isValid() alone would let
        // it through. It has to end with the same reason as no size at all.
        QTest::newRow("no pixels") << QByteArray("png") << QSize(0, 10) << "icon" << "its size cannot be read";
        // 16 x 16 would fit, so the format alone is the reason for the refusal.
        QTest::newRow("SVG") << QByteArray("svg") << QSize(16, 16) << "icon" << "the format \"svg\" is not read";
        QTest::newRow("ICO") << QByteArray("ico") << QSize(16, 16) << "icon" << "the format \"ico\" is not read";
        // An empty format is what Qt reports when it recognises nothing. It gets a reason of its
        // own instead of one that quotes an empty name.
        QTest::newRow("unknown") << QByteArray() << QSize(16, 16) << "text"
                                 << "not a picture in a format that is read";
    }
    void refusal()
    {
        QFETCH(QByteArray, format);
        QFETCH(QSize, claimed);
        QFETCH(QString, use);
        QFETCH(QString, reason);
        QCOMPARE(picture::refusal(format, claimed, useNamed(use)), reason);
    }

    // The fixture itself: a valid PNG of zero rows that claims its size.
    void claimingPngIsAPicture()
    {
        // The tests below need this fixture to be a picture Qt can load. If it were broken, they
        // could see a refusal or a failure for the wrong reason.
        QImage image;
        QVERIFY(image.loadFromData(claimingPng(100, 50), "PNG"));
        QCOMPARE(image.size(), QSize(100, 50));
        // The last pixel of the last row: the rows that are not there read as black, which is the
        // colour the accepted claiming pictures are compared with.
        QCOMPARE(image.pixelColor(99, 49), QColor(Qt::black));
        // Decoded whole at 4 bytes a pixel it would take 576000000 bytes. The data itself stays
        // under 512 KB, so it hardly counts in the peak memory.
        QVERIFY(claimingPng(12000, 12000).size() < 512 * 1024);
    }

    void fromData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("use");
        QTest::addColumn<QSize>("bound");
        QTest::addColumn<QSize>("decoded"); // invalid: refused
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("logged");
        // The size the picture claims where decoding it whole would show in
        // the peak memory (16 MB and more): it is not; invalid: too small to
        // tell.
        QTest::addColumn<QSize>("claimed");

        // At 48 x 48 it is larger than the 32 x 32 bound, so the rows that use it have to be
        // scaled.
        const QImage red = filled(48, 48, Qt::red);
        QTest::newRow("PNG icon scaled to 32") << encodedPicture(red, "PNG") << "icon" << QSize(32, 32) << QSize(32, 32)
                                               << QColor(Qt::red) << "" << QSize();
        QTest::newRow("JPEG icon scaled to 32") << encodedPicture(red, "JPEG") << "icon" << QSize(32, 32) << QSize(32, 32)
                                                << QColor(Qt::red) << "" << QSize();
        QTest::newRow("BMP, small: as it is") << encodedPicture(filled(20, 10, Qt::blue), "BMP") << "icon" << QSize(32, 32)
                                              << QSize(20, 10) << QColor(Qt::blue) << "" << QSize();
        // The width decides: 640 / 800 = 0.8, so the height goes from 100 to 80.
        QTest::newRow("wide slide keeps its proportions")
            << encodedPicture(filled(800, 100, Qt::green), "PNG") << "slide" << QSize(640, 480) << QSize(640, 80)
            << QColor(Qt::green) << "" << QSize();
        QTest::newRow("icon claiming 12000 x 12000")
            << claimingPng(12000, 12000) << "icon" << QSize(32, 32) << QSize() << QColor()
            << "Refused icon origin: 12000 x 12000 pixels, more than 2048 wide or high" << QSize(12000, 12000);
        // The text is only the start of the reason, since the log is searched for it and not
        // compared with it.
        QTest::newRow("slide claiming 12000 x 12000")
            << claimingPng(12000, 12000) << "slide" << QSize(640, 480) << QSize() << QColor()
            << "Refused slide origin: 12000 x 12000 pixels" << QSize(12000, 12000);
        QTest::newRow("slide of too many pixels")
            << claimingPng(8000, 4000) << "slide" << QSize(640, 480) << QSize() << QColor()
            << "Refused slide origin: 8000 x 4000 pixels, more than 16777216 pixels in all" << QSize(8000, 4000);
        // Accepted at the limit, and decoded scaled: the result is the size
        // shown, not the size claimed, and the claimed size is never decoded
        // on the way (a slide at the limit takes 64 MB whole).
        QTest::newRow("icon at the limit, zero rows") << claimingPng(2048, 2048) << "icon" << QSize(32, 32)
                                                      << QSize(32, 32) << QColor(Qt::black) << "" << QSize(2048, 2048);
        // At both slide limits at once: 8192 wide, and 8192 * 2048 = 16777216 pixels. Scaled by
        // 640 / 8192 the height is 2048 * 5 / 64 = 160.
        QTest::newRow("slide at the limit") << claimingPng(8192, 2048) << "slide" << QSize(640, 480) << QSize(640, 160)
                                            << QColor(Qt::black) << "" << QSize(8192, 2048);
        // Telling its size decodes what an SVG embeds and opens what it names.
        QTest::newRow("SVG") << QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                                           R"(<image width="16" height="16" xlink:href="/dev/zero"/></svg>)")
                             << "icon" << QSize(32, 32) << QSize() << QColor()
                             << "Refused icon origin: the format \"svg\" is not read" << QSize();
        // The length is given because the pixel holds zero bytes, at which a plain literal would
        // end: 11 bytes of header and 3 of colour. Qt can read this format, so the refusal is the
        // reader's own choice.
        QTest::newRow("PPM") << QByteArray("P6 1 1 255 \xff\x00\x00", 14) << "icon" << QSize(32, 32) << QSize()
                             << QColor() << "Refused icon origin: the format \"ppm\" is not read" << QSize();
        QTest::newRow("not a picture") << QByteArray("PNG-A") << "icon" << QSize(32, 32) << QSize() << QColor()
                                       << "Refused icon origin: not a picture in a format that is read" << QSize();
        // The log line calls this use "picture in a text", not by the word of the row.
        QTest::newRow("nothing") << QByteArray() << "text" << QSize(32, 32) << QSize() << QColor()
                                 << "Refused picture in a text origin: not a picture" << QSize();
        // The header is believed, the rest is not there.
        QTest::newRow("PNG cut short") << claimingPng(100, 100).chopped(20) << "icon" << QSize(32, 32)
                                                  << QSize() << QColor() << "Cannot decode icon origin:" << QSize();
    }
    void fromData()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, use);
        QFETCH(QSize, bound);
        QFETCH(QSize, decoded);
        QFETCH(QColor, colour);
        QFETCH(QString, logged);
        QFETCH(QSize, claimed);
        // The log and the memory peak have to be set up before the reader runs, and the growth is
        // checked first thing after it, before the checks below use memory of their own.
        MessageLog log;
        PeakMemory peak;
        const QImage image = picture::fromData(data, useNamed(use), bound, QStringLiteral("origin"));
        if (claimed.isValid())
            QVERIFY2(peak.growth() < notDecodedWholeLimit(claimed), qPrintable(peak.describe()));
        // An invalid expected size stands for a picture that is refused or cannot be decoded. Both
        // have to give a null image.
        if (!decoded.isValid()) {
            QVERIFY(image.isNull());
        } else {
            QCOMPARE(image.size(), decoded);
            // JPEG is lossy: near enough.
            const QColor shown = image.pixelColor(image.width() / 2, image.height() / 2);
            QVERIFY2(qAbs(shown.red() - colour.red()) < 16 && qAbs(shown.green() - colour.green()) < 16
                         && qAbs(shown.blue() - colour.blue()) < 16,
                     qPrintable(shown.name()));
        }
        // An accepted picture must leave no line that names its origin. Other lines may be in the
        // log, so only those are looked for.
        if (logged.isEmpty())
            QVERIFY2(log.filter(QStringLiteral("origin")).isEmpty(), qPrintable(log.lines().join('\n')));
        else
            QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
    }

    // Files: only regular ones, and not larger than the caller's cap; a
    // FIFO is neither waited for nor read.
    void fromFile_data()
    {
        // The kind says what is put at the path before it is read. Wherever nothing is shown, the
        // log must give the reason.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("logged");
        QTest::newRow("picture") << "picture" << true << "";
        QTest::newRow("larger than the cap") << "large" << false << "larger than 1048576 bytes";
        QTest::newRow("FIFO") << "fifo" << false << "not a regular file";
        QTest::newRow("character device") << "device" << false << "not a regular file";
        QTest::newRow("directory") << "directory" << false << "not a regular file";
        QTest::newRow("missing") << "missing" << false << "No such file or directory";
        // This file is below the cap of 1048576 bytes, so it is opened and then refused for the
        // size it claims.
        QTest::newRow("hostile picture") << "hostile" << false << "12000 x 12000 pixels";
    }
    void fromFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, shown);
        QFETCH(QString, logged);
        // The name ends in .png for every kind, so the kinds differ only in what is found there.
        const QString path = Sandbox::instance().makeTempDir(QStringLiteral("pictures")) + QStringLiteral("/slide.png");
        const QByteArray png = encodedPicture(filled(64, 40, Qt::red), "PNG");
        const qint64 cap = 1024 * 1024;
        // "missing" matches no branch and leaves the path empty. The large file is the good PNG
        // with zeros behind it up to 1048577 bytes, one over the cap, so that its length alone is
        // the reason to refuse it.
        if (kind == QLatin1String("picture"))
            QVERIFY(writeFile(path, png));
        else if (kind == QLatin1String("large")) // a picture all the same
            QVERIFY(writeFile(path, png + QByteArray(int(cap) + 1 - png.size(), '\0')));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        else if (kind == QLatin1String("device"))
            QCOMPARE(::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0644, makedev(1, 5)), 0);
        else if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(path));
        else if (kind == QLatin1String("hostile"))
            QVERIFY(writeFile(path, claimingPng(12000, 12000)));
        // Set up once the path is filled and before the reader opens it. The count must stay at
        // zero: the reader has to come back from a FIFO without help.
        FifoRescue rescue(path);
        MessageLog log;
        PeakMemory peak;
        const QImage image = picture::fromFile(path, cap, picture::Slide, QSize(32, 32));
        QCOMPARE(rescue.rescues(), 0);
        if (kind == QLatin1String("hostile"))
            QVERIFY2(peak.growth() < notDecodedWholeLimit(QSize(12000, 12000)), qPrintable(peak.describe()));
        QCOMPARE(!image.isNull(), shown);
        // 64 x 40 in a bound of 32 x 32 is halved to 32 x 20.
        if (shown)
            QCOMPARE(image.size(), QSize(32, 20));
        else
            QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
    }
};

// Supplies main(). As the test class is declared in a .cpp file, the output of moc has to be
// included after it.
ZARN_SANDBOX_TEST_MAIN(TestPictureReader)
#include "tst_picturereader.moc"
