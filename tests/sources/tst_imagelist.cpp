// The catalogue: supported marks, "uri", sorting, the automatic-install pick,
// removals and the clean-up of download folders. Runs in the sandbox because
// it creates and removes folders under "/var/volatile/".

#include "imagelist.h"
#include "util.h"

#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace zarn::test;

namespace {

// The first four digits are the "0029" that image() lists as supported, so a helper image fits
// this product unless a test overrides the ids.
const QString kPid8 = QStringLiteral("00290100");

// Builds the smallest map the tests need: a name, a source and a product id that matches kPid8.
// Without further keys such an image is supported, so a maker's image built here stays listed.
QVariantMap image(const QString &name, int source, const QVariantMap &extra = {})
{
    QVariantMap m{{QStringLiteral("name"), name},
                  {QStringLiteral("source"), source},
                  {QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0029")}}};
    // The extra keys go in last, and insert replaces a value already there. A test can thus swap
    // the default "supported_product_ids" for its own, as droppedOnlyForMakerServers does.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

// Keeps the order of the list, so sorting can be checked on the names. A map without a name still
// yields an empty entry, and the count stays right.
QStringList names(const QList<QVariantMap> &images)
{
    QStringList result;
    for (const QVariantMap &m : images)
        result << m.value(QStringLiteral("name")).toString();
    return result;
}

// The file inside makes the folder non-empty, so a clean-up must remove contents too before the
// folder is gone.
QString makeDownloadFolder(const QString &name)
{
    // The name must be a single path part: folderCleanup expects a folder nested deeper to be left
    // alone.
    const QString folder = QStringLiteral("/var/volatile/") + name;
    Sandbox::instance().writeFile(folder + QStringLiteral("/image.json"), "{}");
    return folder;
}

} // namespace

// Qt Test runs the private slots in the order declared and feeds each test from the slot of the
// same name ending in "_data". A new row has to fill the columns in their order and with their
// exact types.
class TestImageList : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before every data row too, not just once per test. That matters here
    // because several rows use the same "/var/volatile/demo", and some expect it to survive.
    void init() { Sandbox::instance().reset(); }

    void supportedMarks_data();
    void supportedMarks();
    void droppedOnlyForMakerServers_data();
    void droppedOnlyForMakerServers();
    void uri_data();
    void uri();
    void sortOrder_data();
    void sortOrder();
    void emptyIncomingListStillSortsAndSignals();
    void installerVersionRule_data();
    void installerVersionRule();
    void autoinstallCandidate_data();
    void autoinstallCandidate();
    void signalsAreEmittedUnlocked();
    void removals_data();
    void removals();
    void folderCleanup_data();
    void folderCleanup();
    void nominalSize_data();
    void nominalSize();
    void sourceOwnedKeysAreRemoved();
};

// The first two columns are variants so that an invalid one can stand for a key that is absent
// from the map. The two expected marks are separate verdicts: neither one decides the other.
void TestImageList::supportedMarks_data()
{
    QTest::addColumn<QVariant>("productIds");
    QTest::addColumn<QVariant>("configFormat");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<bool>("formatAccepted");

    // Held as a QVariant because the column is one. Qt Test checks the type of streamed data, so a
    // bare QStringList would not fit the column.
    const QVariant ids0029 = QStringList{QStringLiteral("0029")};
    QTest::newRow("product number, no format") << ids0029 << QVariant() << true << true;
    QTest::newRow("other product") << QVariant(QStringList{QStringLiteral("0030")}) << QVariant() << false << true;
    QTest::newRow("several, one matching")
        << QVariant(QStringList{QStringLiteral("0030"), QStringLiteral("0029")}) << QVariant() << true << true;
    // An empty list and a missing key both mean unsupported. An image that names no product is not
    // taken as fitting every product.
    QTest::newRow("empty id list") << QVariant(QStringList()) << QVariant() << false << true;
    QTest::newRow("no ids at all") << QVariant() << QVariant() << false << true;
    QTest::newRow("full product number") << QVariant(QStringList{kPid8}) << QVariant(1) << true << true;
    QTest::newRow("other full product number")
        << QVariant(QStringList{QStringLiteral("00290101")}) << QVariant(1) << false << true;
    // The range is matched on the full number: 00290100 lies between 00290000 and 00299999.
    QTest::newRow("range") << QVariant(QStringList{QStringLiteral("00290000-00299999")}) << QVariant(1) << true << true;
    // The rows place the limit here: 5 is accepted, 6 is refused.
    QTest::newRow("format 5") << ids0029 << QVariant(5) << true << true;
    QTest::newRow("format 6") << ids0029 << QVariant(6) << true << false;
    QTest::newRow("format as text 7") << ids0029 << QVariant(QStringLiteral("7")) << true << false;
    // Text that holds no number does not block the image, while "7" in the row above is read as
    // the number 7 and refused.
    QTest::newRow("format not a number") << ids0029 << QVariant(QStringLiteral("new")) << true << true;
    QTest::newRow("unsupported, format 6")
        << QVariant(QStringList{QStringLiteral("0030")}) << QVariant(6) << false << false;
}

void TestImageList::supportedMarks()
{
    QFETCH(QVariant, productIds);
    QFETCH(QVariant, configFormat);
    QFETCH(bool, supported);
    QFETCH(bool, formatAccepted);

    // Built by hand instead of with image(), which would put in a product id even for the rows
    // that want none. The source is a custom server because an unsupported image from the maker's
    // server would be dropped, and there would be no marks to read.
    QVariantMap m{{QStringLiteral("name"), QStringLiteral("x")}, {QStringLiteral("source"), int(SOURCE_NETWORK)}};
    if (productIds.isValid())
        m.insert(QStringLiteral("supported_product_ids"), productIds);
    if (configFormat.isValid())
        m.insert(QStringLiteral("config_format"), configFormat);

    ImageList list(kPid8);
    list.addImages({m});
    QCOMPARE(list.images.size(), 1);
    // Compared as variants on purpose: a missing mark would be an invalid variant, which does not
    // equal false. The check therefore also proves that the mark was written.
    QCOMPARE(list.images.first().value(QStringLiteral("supported_image")), QVariant(supported));
    QCOMPARE(list.images.first().value(QStringLiteral("supported_config_format")), QVariant(formatAccepted));
    // The same rule decides for an installation by URL.
    QCOMPARE(ImageList::isProductSupported(kPid8, m), supported);
    QCOMPARE(ImageList::isConfigFormatSupported(m), formatAccepted);
}

// An image is dropped when two things meet: it comes from the maker's server and it does not fit
// the product. The rows vary one of them at a time.
void TestImageList::droppedOnlyForMakerServers_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<QStringList>("productIds");
    QTest::addColumn<int>("configFormat");
    QTest::addColumn<bool>("listed");

    const QStringList other{QStringLiteral("0030")};
    const QStringList ours{QStringLiteral("0029")};
    QTest::newRow("maker's server, unsupported") << int(SOURCE_INTERNET) << other << 1 << false;
    QTest::newRow("maker's server, supported") << int(SOURCE_INTERNET) << ours << 1 << true;
    // A format that is refused does not drop the image; it stays in the list, where its mark can
    // tell why it cannot be installed.
    QTest::newRow("maker's server, format 6") << int(SOURCE_INTERNET) << ours << 6 << true;
    QTest::newRow("custom server, unsupported") << int(SOURCE_NETWORK) << other << 1 << true;
    QTest::newRow("RNDIS host, unsupported") << int(SOURCE_RNDIS) << other << 1 << true;
    QTest::newRow("USB stick, unsupported") << int(SOURCE_USB) << other << 1 << true;
    QTest::newRow("SD card, unsupported") << int(SOURCE_SDCARD) << other << 1 << true;
}

void TestImageList::droppedOnlyForMakerServers()
{
    QFETCH(int, source);
    QFETCH(QStringList, productIds);
    QFETCH(int, configFormat);
    QFETCH(bool, listed);

    // The folder exists before the call in every row, so its presence afterwards shows whether
    // addImages removed it.
    const QString folder = makeDownloadFolder(QStringLiteral("demo-image"));
    ImageList list(kPid8);
    QSignalSpy updated(&list, &ImageList::imageListUpdated);
    list.addImages({image(QStringLiteral("demo"), source,
                          {{QStringLiteral("supported_product_ids"), productIds},
                           {QStringLiteral("config_format"), configFormat},
                           {QStringLiteral("folder"), folder}})});
    QCOMPARE(list.images.size(), listed ? 1 : 0);
    // Only a dropped image loses its downloaded folder.
    QCOMPARE(QFileInfo::exists(folder), listed);
    // The signal comes once per call, even when the only image was dropped and the list stays
    // empty.
    QCOMPARE(updated.count(), 1);
}

// Media images get a scheme, a colon and slash, and then the folder name: "images/demo" on a stick
// becomes "usb:/images/demo". The others take the base URL unchanged, with its closing slash.
void TestImageList::uri_data()
{
    QTest::addColumn<QVariant>("source");
    QTest::addColumn<QString>("expected");

    QTest::newRow("USB stick") << QVariant(int(SOURCE_USB)) << QStringLiteral("usb:/images/demo");
    QTest::newRow("SD card") << QVariant(int(SOURCE_SDCARD)) << QStringLiteral("sdcard:/images/demo");
    QTest::newRow("custom server") << QVariant(int(SOURCE_NETWORK)) << QStringLiteral("http://h:8/feeds/demo/");
    QTest::newRow("maker's server") << QVariant(int(SOURCE_INTERNET)) << QStringLiteral("http://h:8/feeds/demo/");
    QTest::newRow("RNDIS host") << QVariant(int(SOURCE_RNDIS)) << QStringLiteral("http://h:8/feeds/demo/");
    // Without a source the image is treated like one from a server, not like one on a medium.
    QTest::newRow("no source") << QVariant() << QStringLiteral("http://h:8/feeds/demo/");
}

void TestImageList::uri()
{
    QFETCH(QVariant, source);
    QFETCH(QString, expected);

    // The map carries both a folder name and a base URL, so the result shows which of the two the
    // source selected. The 0 is a placeholder, as the source is taken out again below.
    QVariantMap m = image(QStringLiteral("demo"), 0,
                          {{QStringLiteral("foldername"), QStringLiteral("images/demo")},
                           {QStringLiteral("baseurl"), QStringLiteral("http://h:8/feeds/demo/")}});
    m.remove(QStringLiteral("source"));
    if (source.isValid())
        m.insert(QStringLiteral("source"), source);
    ImageList list(kPid8);
    list.addImages({m});
    QCOMPARE(list.images.size(), 1);
    QCOMPARE(list.images.first().value(QStringLiteral("uri")).toString(), expected);

    // A network image without a base URL gets an empty "uri".
    if (source.toInt() == SOURCE_NETWORK) {
        QVariantMap bare = m;
        bare.remove(QStringLiteral("baseurl"));
        list.addImages({bare});
        // Comparing variants instead of texts tells a key that holds an empty text from a key that
        // is not there.
        QCOMPARE(list.images.last().value(QStringLiteral("uri")), QVariant(QString()));
    }
}

void TestImageList::sortOrder_data()
{
    // Each batch is one addImages call of "name:source:feedindex:index"
    // entries (an empty field leaves the key out).
    QTest::addColumn<QList<QStringList>>("batches");
    // The expected order is split in two: the part after the media images is compared exactly, the
    // media part only by its names.
    QTest::addColumn<QStringList>("expectedTail");
    QTest::addColumn<QStringList>("expectedMediaFirst");

    // Feed index -2 puts the media images ahead of feed 0. Then the feed decides before the index:
    // n0a is (0,0), n0b is (0,1) and n1b is (1,0), although n1b came in first with a lower index
    // than n0b.
    QTest::newRow("media first, then by feed and index")
        << QList<QStringList>{{"n1b:3:1:0", "n0b:3:0:1", "usb:1:-2:", "n0a:3:0:0", "sd:2:-2:"}}
        << QStringList{"n0a", "n0b", "n1b"} << QStringList{"usb", "sd"};
    QTest::newRow("one feed keeps the list order")
        << QList<QStringList>{{"c:3:0:2", "a:3:0:0", "d:3:0:3", "b:3:0:1"}}
        << QStringList{"a", "b", "c", "d"} << QStringList{};
    // The source is no sort key. inet0 and rndis0 are both (0,0), inet1 and rndis1 both (0,1), and
    // inet2 alone is (0,2). On a tie the expected order has the image of the earlier batch first.
    QTest::newRow("two sources of feed 0 interleave by index")
        << QList<QStringList>{{"inet0:4:0:0", "inet1:4:0:1", "inet2:4:0:2"}, {"rndis0:5:0:0", "rndis1:5:0:1"}}
        << QStringList{"inet0", "rndis0", "inet1", "rndis1", "inet2"} << QStringList{};
    // Three calls, each bringing an image that belongs ahead of those already listed. Sorting just
    // the new images and appending them would give f1, f0, m.
    QTest::newRow("later batches sort into the whole list")
        << QList<QStringList>{{"f1:3:1:0"}, {"f0:3:0:0"}, {"m:1:-2:"}}
        << QStringList{"f0", "f1"} << QStringList{"m"};
    // "none" counts as (0,0) and so stands before "one" at (0,1). "neg" at (-1,5) leads both,
    // since a lower feed outranks a higher index.
    QTest::newRow("absent keys read as 0")
        << QList<QStringList>{{"one:3:0:1", "none:3::", "neg:3:-1:5"}}
        << QStringList{"neg", "none", "one"} << QStringList{};
}

void TestImageList::sortOrder()
{
    QFETCH(QList<QStringList>, batches);
    QFETCH(QStringList, expectedTail);
    QFETCH(QStringList, expectedMediaFirst);

    ImageList list(kPid8);
    for (const QStringList &batch : batches) {
        QListVariantMap maps;
        for (const QString &entry : batch) {
            // The split keeps empty parts, so "none:3::" still gives four fields. An entry with
            // fewer than three colons would make the accesses below run past the end.
            const QStringList f = entry.split(QLatin1Char(':'));
            QVariantMap m = image(f[0], f[1].toInt());
            if (!f[2].isEmpty())
                m.insert(QStringLiteral("feedindex"), f[2].toInt());
            if (!f[3].isEmpty())
                m.insert(QStringLiteral("index"), f[3].toInt());
            maps << m;
        }
        list.addImages(maps);
    }
    const QStringList got = names(list.images);
    // With no media images expected this is 0: the head is then empty and the whole list is
    // compared in order.
    const int media = expectedMediaFirst.size();
    // Media images share their sort key: their order among each other is free.
    QStringList head = got.mid(0, media);
    QStringList want = expectedMediaFirst;
    head.sort();
    want.sort();
    QCOMPARE(head, want);
    QCOMPARE(got.mid(media), expectedTail);
}

// A call without new images is not skipped: it sorts what is already listed and reports it. The
// two images are appended in the wrong order so that the sort has something to do.
void TestImageList::emptyIncomingListStillSortsAndSignals()
{
    ImageList list(kPid8);
    list.appendImage(image(QStringLiteral("second"), SOURCE_NETWORK, {{QStringLiteral("index"), 1}}));
    list.appendImage(image(QStringLiteral("first"), SOURCE_NETWORK, {{QStringLiteral("index"), 0}}));
    // appendImage adds the map as it is: no marks, no sort, no signal.
    QVERIFY(!list.images.first().contains(QStringLiteral("supported_image")));
    QCOMPARE(names(list.images), (QStringList{"second", "first"}));

    // The spies start after the images were appended, so the counts below belong to the addImages
    // call alone.
    QSignalSpy updated(&list, &ImageList::imageListUpdated);
    QSignalSpy install(&list, &ImageList::installImage);
    list.addImages({});
    QCOMPARE(names(list.images), (QStringList{"first", "second"}));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(install.count(), 0);
}

// An image that is an installer is picked automatically only if it is newer than the running
// 5.7.7-devel; an equal, older or unreadable version holds it back. For other images the version
// plays no part.
void TestImageList::installerVersionRule_data()
{
    QTest::addColumn<QVariant>("version");
    QTest::addColumn<bool>("isInstaller");
    QTest::addColumn<bool>("emitted");

    QTest::newRow("5.7.8") << QVariant(QStringLiteral("5.7.8")) << true << true;
    // A plain release counts as newer than the devel version of the same number, so a devel
    // installer may move on to it.
    QTest::newRow("5.7.7, own is devel") << QVariant(QStringLiteral("5.7.7")) << true << true;
    // An additional part makes a version higher, even if it is 0. In the same way 5.7 below is
    // older than 5.7.7, being its shorter beginning.
    QTest::newRow("5.7.7.0 is longer") << QVariant(QStringLiteral("5.7.7.0")) << true << true;
    QTest::newRow("6") << QVariant(QStringLiteral("6")) << true << true;
    QTest::newRow("5.7.7-devel") << QVariant(QStringLiteral("5.7.7-devel")) << true << false;
    QTest::newRow("5.7.6") << QVariant(QStringLiteral("5.7.6")) << true << false;
    QTest::newRow("5.7") << QVariant(QStringLiteral("5.7")) << true << false;
    // An installer that does not say its version is never started by itself, whereas an ordinary
    // image without one is.
    QTest::newRow("no version") << QVariant() << true << false;
    QTest::newRow("text version") << QVariant(QStringLiteral("latest")) << true << false;
    QTest::newRow("not an installer, old version") << QVariant(QStringLiteral("1.0")) << false << true;
    QTest::newRow("not an installer, no version") << QVariant() << false << true;
}

void TestImageList::installerVersionRule()
{
    QFETCH(QVariant, version);
    QFETCH(bool, isInstaller);
    QFETCH(bool, emitted);

    // The rows are written around this exact version. When it changes, this line fails first and
    // shows that the rows need new numbers, before they fail in ways that are harder to read.
    QCOMPARE(installerVersion(), QStringLiteral("5.7.7-devel"));
    QVariantMap m = image(QStringLiteral("installer"), SOURCE_NETWORK,
                          {{QStringLiteral("autoinstall"), true}, {QStringLiteral("isinstaller"), isInstaller}});
    if (version.isValid())
        m.insert(QStringLiteral("version"), version);
    ImageList list(kPid8);
    QSignalSpy install(&list, &ImageList::installImage);
    list.addImages({m});
    QCOMPARE(install.count(), emitted ? 1 : 0);
    // Checked only when the signal came, because first() must not be called on an empty spy.
    if (emitted)
        QCOMPARE(install.first().at(1).toBool(), true);
}

void TestImageList::autoinstallCandidate_data()
{
    // Incoming maps: "name:source:productId:configFormat:autoinstall".
    QTest::addColumn<QStringList>("incoming");
    // An empty name means that no image may be picked and installImage must not be sent.
    QTest::addColumn<QString>("candidate");

    // The last suitable image of the incoming list wins, so b replaces a. c comes later still but
    // does not ask for automatic installation.
    QTest::newRow("the later of two wins") << QStringList{"a:3:0029:1:1", "b:3:0029:1:1", "c:3:0029:1:0"}
                                           << QStringLiteral("b");
    // b comes later, but it is made for 0030, so it must not push out a, which was already found.
    QTest::newRow("unsupported is never a candidate") << QStringList{"a:3:0029:1:1", "b:3:0030:1:1"}
                                                      << QStringLiteral("a");
    QTest::newRow("format 6 is never a candidate") << QStringList{"a:3:0029:6:1"} << QString();
    QTest::newRow("dropped maker image is never a candidate") << QStringList{"a:4:0030:1:1"} << QString();
    QTest::newRow("without autoinstall") << QStringList{"a:3:0029:1:0"} << QString();
    QTest::newRow("media image") << QStringList{"a:1:0029:0:1"} << QStringLiteral("a");
}

void TestImageList::autoinstallCandidate()
{
    QFETCH(QStringList, incoming);
    QFETCH(QString, candidate);

    QListVariantMap maps;
    for (const QString &entry : incoming) {
        const QStringList f = entry.split(QLatin1Char(':'));
        // Every map gets both a folder name and a base URL, so the candidate ends up with a
        // non-empty "uri" whether it is a media or a server image.
        maps << image(f[0], f[1].toInt(),
                      {{QStringLiteral("supported_product_ids"), QStringList{f[2]}},
                       {QStringLiteral("config_format"), f[3].toInt()},
                       {QStringLiteral("autoinstall"), f[4] == QLatin1String("1")},
                       {QStringLiteral("foldername"), QStringLiteral("dir")},
                       {QStringLiteral("baseurl"), QStringLiteral("http://h/")}});
    }
    ImageList list(kPid8);
    // Both slots write into one list and are called directly, in the emitting thread, so the
    // entries stand in the order in which the signals were sent. Two separate spies could only
    // give counts.
    QStringList order;
    connect(&list, &ImageList::installImage, this, [&order] { order << QStringLiteral("installImage"); });
    connect(&list, &ImageList::imageListUpdated, this, [&order] { order << QStringLiteral("imageListUpdated"); });
    QSignalSpy install(&list, &ImageList::installImage);
    list.addImages(maps);

    if (candidate.isEmpty()) {
        QCOMPARE(install.count(), 0);
        // Without a candidate the list signal is still sent.
        QCOMPARE(order, QStringList{QStringLiteral("imageListUpdated")});
        return;
    }
    // Two suitable images still lead to a single signal: the choice is made before anything is
    // emitted.
    QCOMPARE(install.count(), 1);
    // The installation is announced before the list update. Swapping the two emits in addImages
    // would fail here.
    QCOMPARE(order, (QStringList{QStringLiteral("installImage"), QStringLiteral("imageListUpdated")}));
    const QVariantMap got = install.first().at(0).toMap();
    QCOMPARE(got.value(QStringLiteral("name")).toString(), candidate);
    QCOMPARE(install.first().at(1).toBool(), true);
    // The candidate carries the catalogue's own keys.
    QCOMPARE(got.value(QStringLiteral("supported_image")), QVariant(true));
    QCOMPARE(got.value(QStringLiteral("supported_config_format")), QVariant(true));
    QVERIFY(!got.value(QStringLiteral("uri")).toString().isEmpty());
}

void TestImageList::signalsAreEmittedUnlocked()
{
    ImageList list(kPid8);
    // A slot that takes the mutex (as the HTTP interface does inside the
    // install slot's nested loops) must find it free for every signal.
    QStringList lockedDuring;
    // tryLock does not wait, so a signal sent with the mutex held is noted by name instead of
    // hanging the test. A lock that was obtained is given back at once, since the calls under test
    // need it again.
    auto probe = [&list, &lockedDuring](const QString &what) {
        if (list.mutex.tryLock())
            list.mutex.unlock();
        else
            lockedDuring << what;
    };
    connect(&list, &ImageList::imageListUpdated, this, [&] { probe(QStringLiteral("imageListUpdated")); });
    connect(&list, &ImageList::installImage, this, [&] { probe(QStringLiteral("installImage")); });
    QSignalSpy updated(&list, &ImageList::imageListUpdated);

    // The stick image asks for automatic installation, so this one call sends both signals through
    // the probe. Its device and the network source of b then give the two removals below something
    // to remove.
    list.addImages({image(QStringLiteral("a"), SOURCE_USB,
                          {{QStringLiteral("autoinstall"), true},
                           {QStringLiteral("image_source_blockdev"), QStringLiteral("/dev/sdz1")}}),
                    image(QStringLiteral("b"), SOURCE_NETWORK), image(QStringLiteral("c"), SOURCE_RNDIS)});
    list.removeImagesByBlockdev(QStringLiteral("/dev/sdz1"));
    list.removeImagesBySource(SOURCE_NETWORK);
    // One for addImages and one for each of the two removals.
    QCOMPARE(updated.count(), 3);
    QCOMPARE(lockedDuring, QStringList());
}

void TestImageList::removals_data()
{
    // Catalogue entries "name:source:blockdev" (blockdev "-" for none); the
    // removal "source:N" or "blockdev:TEXT".
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("removal");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<int>("signalCount");

    const QStringList mixed{"u1:1:/dev/sdz1", "u2:1:/dev/sdz2", "s1:2:/dev/mmcblk1p1", "n1:3:-", "i1:4:-", "r1:5:-"};
    QTest::newRow("by source, network") << mixed << "source:3" << QStringList{"u1", "u2", "s1", "i1", "r1"} << 1;
    QTest::newRow("by source, USB") << mixed << "source:1" << QStringList{"s1", "n1", "i1", "r1"} << 1;
    // Nothing matched, so nothing changed and no signal is expected, unlike addImages, which
    // signals even for an empty list.
    QTest::newRow("by source without images") << QStringList{"n1:3:-"} << "source:5" << QStringList{"n1"} << 0;
    // Both copies must go in one pass, and the signal counts calls, not removed images.
    QTest::newRow("listed twice, removed twice") << QStringList{"n1:3:-", "n1:3:-", "r1:5:-"} << "source:3"
                                                 << QStringList{"r1"} << 1;
    QTest::newRow("by device") << mixed << "blockdev:/dev/sdz1"
                               << QStringList{"u2", "s1", "n1", "i1", "r1"} << 1;
    QTest::newRow("by device, case matters") << mixed << "blockdev:/dev/SDZ1"
                                             << QStringList{"u1", "u2", "s1", "n1", "i1", "r1"} << 0;
    QTest::newRow("by device without images") << mixed << "blockdev:/dev/sdy1"
                                              << QStringList{"u1", "u2", "s1", "n1", "i1", "r1"} << 0;
    // A missing device key reads as empty text and would equal the empty argument. The removal
    // must tell the two apart, or it would take every network image with it.
    QTest::newRow("empty device text matches no network image")
        << mixed << "blockdev:" << QStringList{"u1", "u2", "s1", "n1", "i1", "r1"} << 0;
}

void TestImageList::removals()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, removal);
    QFETCH(QStringList, remaining);
    QFETCH(int, signalCount);

    ImageList list(kPid8);
    QListVariantMap maps;
    int index = 0;
    for (const QString &entry : entries) {
        const QStringList f = entry.split(QLatin1Char(':'));
        // Each image gets its own index, and image() lists a matching product, so i1 from the
        // maker's server is not dropped before the removal is tried.
        QVariantMap m = image(f[0], f[1].toInt(), {{QStringLiteral("index"), index++}});
        // Relies on the media sources having the lowest numbers: 1 is USB and 2 is the SD card.
        // They get the feed index -2, as in the sort rows.
        if (f[1].toInt() <= SOURCE_SDCARD)
            m.insert(QStringLiteral("feedindex"), -2);
        if (f[2] != QLatin1String("-"))
            m.insert(QStringLiteral("image_source_blockdev"), f[2]);
        maps << m;
    }
    list.addImages(maps);
    // Created after addImages, whose own signal would otherwise be counted as well.
    QSignalSpy updated(&list, &ImageList::imageListUpdated);
    const QString kind = removal.section(QLatin1Char(':'), 0, 0);
    // Takes everything after the first colon, so "blockdev:" gives an empty text and a device text
    // may itself hold colons.
    const QString arg = removal.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("source"))
        list.removeImagesBySource(ImageSource(arg.toInt()));
    else
        list.removeImagesByBlockdev(arg);
    QStringList got = names(list.images);
    QStringList want = remaining;
    got.sort();
    want.sort();
    QCOMPARE(got, want);
    QCOMPARE(updated.count(), signalCount);
}

// A folder is removed only if it belonged to a server image, lies directly below "/var/volatile",
// is not in use and is not one of the installer's own. Each row that expects it to stay breaks one
// of these conditions.
void TestImageList::folderCleanup_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("inUse");
    QTest::addColumn<bool>("removed");

    QTest::newRow("network image") << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/demo") << QString() << true;
    QTest::newRow("maker's image") << int(SOURCE_INTERNET) << QStringLiteral("/var/volatile/demo") << QString() << true;
    QTest::newRow("RNDIS image") << int(SOURCE_RNDIS) << QStringLiteral("/var/volatile/demo__") << QString() << true;
    // The folder in use is given with a closing slash and the image's folder without one. A plain
    // text comparison would miss the match and delete the files of the running installation.
    QTest::newRow("folder of the installation in progress")
        << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/demo") << QStringLiteral("/var/volatile/demo/") << false;
    QTest::newRow("another folder in use")
        << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/demo") << QStringLiteral("/var/volatile/other") << true;
    QTest::newRow("outside the working area") << int(SOURCE_NETWORK) << QStringLiteral("/var/tmp/demo") << QString()
                                              << false;
    // The text starts with the working area, but the path resolves to "/var/tmp/demo". A check of
    // the beginning alone would let it through.
    QTest::newRow("dot-dot out of the working area")
        << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/../tmp/demo") << QString() << false;
    QTest::newRow("nested below the working area")
        << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/a/demo") << QString() << false;
    // It lies directly below the working area like a download folder, so its place cannot protect
    // it; its name must.
    QTest::newRow("installer's own working folder")
        << int(SOURCE_NETWORK) << QStringLiteral("/var/volatile/marketing") << QString() << false;
    QTest::newRow("media image is never cleaned up")
        << int(SOURCE_USB) << QStringLiteral("/var/volatile/demo") << QString() << false;
}

void TestImageList::folderCleanup()
{
    QFETCH(int, source);
    QFETCH(QString, folder);
    QFETCH(QString, inUse);
    QFETCH(bool, removed);

    Sandbox &sb = Sandbox::instance();
    // The path is cleaned so that the dot-dot row creates its files where the path really leads.
    sb.writeFile(QDir::cleanPath(folder) + QStringLiteral("/image.json"), "{}");
    // A second file, so that removing just the description would leave the folder behind and fail
    // the test.
    sb.writeFile(QDir::cleanPath(folder) + QStringLiteral("/license.txt"), "side file");

    ImageList list(kPid8);
    // Must come before the removal, which is when the folder in use is spared.
    list.setFolderInUse(inUse);
    list.addImages({image(QStringLiteral("demo"), source, {{QStringLiteral("folder"), folder}})});
    list.removeImagesBySource(ImageSource(source));
    // The image leaves the list in every row, also where its folder has to stay.
    QVERIFY(list.images.isEmpty());
    QCOMPARE(!QFileInfo::exists(folder), removed);
}

void TestImageList::sourceOwnedKeysAreRemoved()
{
    // These two keys are the description's own and must come through untouched; the comparison
    // below allows nothing besides them.
    QVariantMap m{{QStringLiteral("name"), QStringLiteral("n")}, {QStringLiteral("nominal_size"), 5}};
    for (const QString &key : sourceOwnedImageKeys())
        m.insert(key, QStringLiteral("from the description"));
    removeSourceOwnedKeys(m);
    QCOMPARE(m, (QVariantMap{{QStringLiteral("name"), QStringLiteral("n")}, {QStringLiteral("nominal_size"), 5}}));
    const QStringList keys = sourceOwnedImageKeys();
    // The loop above fills in whatever the function names, so it would not notice a key that went
    // missing from it. This written-out list does. Further keys in the function are allowed.
    for (const char *key : {"baseurl", "image_source_blockdev", "source", "folder", "foldername", "image_info",
                            "feedindex", "index", "iconimage", "supported_image", "supported_config_format", "uri"})
        QVERIFY2(keys.contains(QLatin1String(key)), key);
}

// The expected size is the sum over the partitions of the block device named exactly "emmc".
// Descriptions without such partitions give 0 and no error.
void TestImageList::nominalSize_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<int>("expected");

    // 128 + 3000 = 3128. The boot area has a raw file and no partitions, so it adds nothing.
    QTest::newRow("emmc partitions, raw boot area")
        << QByteArray(R"({"blockdevs":[{"name":"emmc","partitions":[{"partition_size_nominal":128},)"
                      R"({"partition_size_nominal":3000}]},{"name":"emmc-boot0","content":{"rawfile":"u-boot"}}]})")
        << 3128;
    QTest::newRow("raw NAND") << QByteArray(R"({"mtddevs":[{"name":"rootfs","ubivolumes":[]}]})") << 0;
    QTest::newRow("emmc without partitions") << QByteArray(R"({"blockdevs":[{"name":"emmc"}]})") << 0;
    QTest::newRow("partition without size") << QByteArray(R"({"blockdevs":[{"name":"emmc","partitions":[{}]}]})") << 0;
    QTest::newRow("other block device only")
        << QByteArray(R"({"blockdevs":[{"name":"emmc-boot1","partitions":[{"partition_size_nominal":9}]}]})") << 0;
    QTest::newRow("name is exact") << QByteArray(R"({"blockdevs":[{"name":"EMMC","partitions":[{"partition_size_nominal":9}]}]})")
                                   << 0;
    // A size written as text is converted, so "64" counts as 64.
    QTest::newRow("sizes as text") << QByteArray(R"({"blockdevs":[{"name":"emmc","partitions":[{"partition_size_nominal":"64"}]}]})")
                                   << 64;
}

void TestImageList::nominalSize()
{
    QFETCH(QByteArray, description);
    QFETCH(int, expected);
    const QVariantMap m = QJsonDocument::fromJson(description).toVariant().toMap();
    // A typing error in a row's JSON would give an empty map, and the rows that expect 0 would
    // then pass without testing anything.
    QVERIFY(!m.isEmpty());
    QCOMPARE(imageNominalSize(m), expected);
}

ZARN_SANDBOX_TEST_MAIN(TestImageList)
#include "tst_imagelist.moc"
