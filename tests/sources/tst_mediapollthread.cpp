// The removable-media poller in the sandbox: a fixture /sys/block with USB
// disks and SD cards backed by loop devices, real ext4 and FAT file systems,
// real mount and umount at "/run/media/src", and the mount token.

#include "downloadbudget.h"
#include "imagelist.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "mounttoken.h"

#include "picturefixtures.h"
#include "runprogram.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace zarn::test;

namespace {

// The poller mounts every medium here. The tests compare this path with the mount table and with
// the "folder" value of the images found.
const QString kMountPoint = QStringLiteral("/run/media/src");

// Gives "zt" and six digits, eight characters in all, which fits both the 11 characters of a FAT
// label and the 16 of an ext4 one. The upper bound is exclusive, so 999998 is the largest number.
QString uniqueLabel()
{
    return QStringLiteral("zt%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
}

// Writes a tree of files; "path -> target" entries make symbolic links.
void makeTree(const QString &root, const QMap<QString, QByteArray> &files)
{
    // The map iterates in key order, not in the order the entries were written, so no entry may
    // rely on an earlier one. Links may be made before their target exists, or without one.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        // Opening a file for writing does not create its folders, so each entry makes its own;
        // "d1/d2/d3/d4/image.json" needs four of them.
        QDir().mkpath(QFileInfo(path).path());
        // The three characters of the arrow are cut off and the rest is the target as written. "->
        // d1" therefore makes a relative link, resolved from the folder that holds it, and the
        // entry never becomes a regular file.
        if (it.value().startsWith("-> ")) {
            QFile::link(QString::fromUtf8(it.value().mid(3)), path);
            continue;
        }
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(it.value());
    }
}

// The "-d" option fills the file system while it is being made, so the fixture needs no mount of
// its own at the mount point under test. With "-F" the target may also be a plain image file,
// which wholeDiskStick() uses before any loop device exists.
bool makeExt4(const QString &device, const QString &treeDir)
{
    return runTool(QStringLiteral("mkfs.ext4"),
                   {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-L"), uniqueLabel(), QStringLiteral("-d"),
                    treeDir, device});
}

// FAT labels are conventionally upper case, hence "ZT123456" where the ext4 helper would write
// "zt123456". The partition is recognised as having a file system, yet its mount fails in the
// sandbox, which is how the tests get an errorMounting from a properly formatted device.
bool makeFat(const QString &device)
{
    return runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QStringLiteral("16"), QStringLiteral("-n"),
                                                uniqueLabel().toUpper(), device});
}

// The catalogue's view of a poller signal, in the order of emission.
struct Events {
    // Each entry is the signal's name and its argument, joined by a colon. Comparing the whole
    // list then checks which signals came, how often, in what order and with what values.
    QStringList log;
    // One element per newImagesToAdd, so first() is the batch of the first device that had images.
    QList<QListVariantMap> images;

    // With the direct default the lambdas run inside the emit, so the log is complete when a call
    // such as pollMedia() returns. Tests that start the poller's thread pass a queued connection
    // instead: the lambdas then run in the test's thread, and only while its event loop is
    // running.
    void attach(MediaPollThread *poller, Qt::ConnectionType type = Qt::DirectConnection)
    {
        // The context object decides which thread queued lambdas run in, and its destruction cuts
        // the connections, so no lambda can run on an Events that is gone.
        QObject *ctx = &m_context;
        QObject::connect(poller, &MediaPollThread::firstScanFinished, ctx, [this] { log << QStringLiteral("firstScanFinished"); }, type);
        QObject::connect(poller, &MediaPollThread::errorMounting, ctx,
                         [this](const QString &d) { log << QStringLiteral("errorMounting:") + d; }, type);
        QObject::connect(poller, &MediaPollThread::removedBlockdev, ctx,
                         [this](const QString &d) { log << QStringLiteral("removedBlockdev:") + d; }, type);
        QObject::connect(poller, &MediaPollThread::newImageUrl, ctx,
                         [this](const QString &u) { log << QStringLiteral("newImageUrl:") + u; }, type);
        QObject::connect(poller, &MediaPollThread::disableFeed, ctx,
                         [this](const QString &f) { log << QStringLiteral("disableFeed:") + f; }, type);
        // The device is taken from the first image, as the signal itself carries only the list.
        // Five images from the first partition give "newImagesToAdd:/dev/sdz1:5"; an empty list
        // has no first element and would give "newImagesToAdd::0".
        QObject::connect(poller, &MediaPollThread::newImagesToAdd, ctx, [this](const QListVariantMap &list) {
            const QString device =
                list.isEmpty() ? QString() : list.first().value(QStringLiteral("image_source_blockdev")).toString();
            log << QStringLiteral("newImagesToAdd:%1:%2").arg(device).arg(list.size());
            images << list;
        }, type);
    }
    // Used between passes so that the next comparison covers one pass only; the connections stay
    // in place.
    void clear()
    {
        log.clear();
        images.clear();
    }

private:
    QObject m_context;
};

// Sorted, because the order in which folders are read is no part of what the tests require. Lists
// compared with the result must be sorted too, as kMediumImages is.
QStringList names(const QListVariantMap &images)
{
    QStringList result;
    for (const QVariantMap &m : images)
        result << m.value(QStringLiteral("name")).toString();
    result.sort();
    return result;
}

// Returns the first match. Without one the map is empty, and a following value() yields an invalid
// variant that fails its comparison with a real value.
QVariantMap byName(const QListVariantMap &images, const QString &name)
{
    for (const QVariantMap &m : images)
        if (m.value(QStringLiteral("name")).toString() == name)
            return m;
    return QVariantMap();
}

// A medium's content: the cases of depth, names, links, sizes and keys that
// the poller must handle.
QMap<QString, QByteArray> mediumTree()
{
    // Names that count are "image.json", "image_x.json" and "Image.JSON", but not "notimage.json".
    // Each entry to be passed over has a valid description with a name of its own, so a wrong pick
    // shows up by name: "d4" is one level too deep, "escaped" lies behind two links, and "big"
    // exceeds the cap because its padding alone is MaxFileSize bytes. Following "inside" would
    // list d1 a second time.
    return {
        {"zarn_config.json",
         R"({"show_default_feed":false,"show_3rdparty_feed":true,"image_lists":["http://127.0.0.1:1/a.json","http://127.0.0.1:1/b.json"]})"},
        {"image.json",
         R"({"name":"root","icon":"icon.png","nominal_size":77,"baseurl":"http://evil.example/","source":4,)"
         R"("image_source_blockdev":"/dev/other","folder":"/etc","foldername":"x","image_info":"y","feedindex":7,)"
         R"("index":3,"uri":"http://evil.example/","iconimage":"AAAA","supported_image":true})"},
        {"icon.png", filledPng(48, 48, Qt::red)},
        {"d1/image.json",
         R"({"name":"d1a","icon":"sub/icon.png","blockdevs":[{"name":"emmc","partitions":[{"partition_size_nominal":10},{"partition_size_nominal":5}]}]})"},
        {"d1/sub/icon.png", "SUB"},
        {"d1/image_x.json", R"({"name":"d1b","icon":"link.png"})"},
        {"d1/link.png", "-> /var/volatile/secret.png"},
        {"d1/d2/Image.JSON", R"({"name":"d2","icon":"huge.png"})"},
        {"d1/d2/huge.png", claimingPng(12000, 12000)},
        {"d1/d2/d3/image.json", R"({"name":"d3","icon":"missing.png"})"},
        {"d1/d2/d3/d4/image.json", R"({"name":"d4"})"},
        {".hidden/image.json", R"({"name":"hidden"})"},
        {"d1/notimage.json", R"({"name":"notimage"})"},
        {"outside", "-> /var/volatile/outside"},
        {"inside", "-> d1"},
        {"image_link.json", "-> /var/volatile/outside/image.json"},
        {"big/image.json", R"({"name":"big","pad":")" + QByteArray(MediaPollThread::MaxFileSize, 'p') + R"("})"},
    };
}

// In sorted order for names(). Missing on purpose are "d4", "hidden", "notimage", "escaped" and
// "big".
const QStringList kMediumImages{"d1a", "d1b", "d2", "d3", "root"};

} // namespace

// Qt Test runs each private slot as a test, with init() before every test and every data row. The
// parsing tests call a poller method directly with no module. The device tests build their disks
// first and then call pollMedia() or mount() in the test's own thread, so that the outcome is
// settled on return. Only the last three tests start the poller's thread and wait for queued
// signals. Many tests also look at the poller's mountMutex, because a token left taken would delay
// or block the next mount.
class TestMediaPollThread : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void mountToken();
    void mountPointField_data();
    void mountPointField();
    void isMountedComparesTheMountPoint_data();
    void isMountedComparesTheMountPoint();
    void zarnConfig_data();
    void zarnConfig();
    void imagesFromMedium();
    void partitionedStick();
    void wholeDiskStick_data();
    void wholeDiskStick();
    void sdCards_data();
    void sdCards();
    void partitionNames();
    void constructorUnmountsLeftover();
    void mountTokenAcrossThreads();
    void busyMountPointIsGivenUpOn();
    void staleHolderIsTakenOver();
    void failedMountGivesTheTokenBack();
    void mountTimesOut();
    void mediumMountedWithoutDevicesAndSetuid();
    void threadSignalsFirstScanAndStops();
    void stopGetsThroughWhilePollingIsPaused();
    void destructorJoinsTheThread();

private:
    // A USB disk "sdz" with an ext4 partition holding mediumTree(), a FAT
    // partition and a partition without a file system.
    void makePartitionedStick();
    // The result belongs to m_module and lives until the next call or the next init(), so it
    // outlasts a poller that is local to the test.
    ModuleInformation *makeEmmcModule(int storageClass = STORAGE_EMMC);

    // The devices are members because makePartitionedStick() returns while the test still needs
    // them. They are destroyed by the init() of the following test, or with the test object.
    std::unique_ptr<LoopDevice> m_stick;
    std::unique_ptr<LoopDevice> m_second;
    // Held by pointer, so that the addresses partitionNames() keeps stay valid while the vector
    // grows.
    std::vector<std::unique_ptr<LoopDevice>> m_more;
    std::unique_ptr<ModuleInformation> m_module;
};

void TestMediaPollThread::init()
{
    // Runs before each data row as well. Devices and module of the previous test are dropped
    // before the sandbox is reset, also when that test ended early at a failed check.
    m_stick.reset();
    m_second.reset();
    m_more.clear();
    m_module.reset();
    Sandbox &sb = Sandbox::instance();
    sb.reset();
    // These two files are what the links in mediumTree() point to. They must exist: a dangling
    // link yields nothing even when it is followed, and the tests could not tell the difference.
    sb.writeFile(QStringLiteral("/var/volatile/secret.png"), "SECRET");
    sb.writeFile(QStringLiteral("/var/volatile/outside/image.json"), R"({"name":"escaped"})");
}

ModuleInformation *TestMediaPollThread::makeEmmcModule(int storageClass)
{
    Sandbox &sb = Sandbox::instance();
    // The links resolve when the module is built: its internal devices are
    // the fixture's names.
    sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc"));
    sb.makeSymlink(QStringLiteral("mmcblk0boot0"), QStringLiteral("/dev/emmc-boot0"));
    sb.makeSymlink(QStringLiteral("mmcblk0boot1"), QStringLiteral("/dev/emmc-boot1"));
    // The storage class decides whether mmcblk0 is the module's own memory or a card like any
    // other; sdCards() runs with both.
    m_module.reset(new ModuleInformation(QStringLiteral("i.MX8MM"), {}, storageClass, true, true));
    return m_module.get();
}

void TestMediaPollThread::makePartitionedStick()
{
    Sandbox &sb = Sandbox::instance();
    // 64 << 20 is 64 MiB. The partitions take 24 + 24 + 8 = 56 MiB, which leaves room for the
    // partition table and alignment.
    const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("stick")) + QStringLiteral("/stick.img"), 64 << 20);
    // Each line leaves the start empty, so sfdisk places the partition after the one before it.
    // "L" is the Linux type and "6" is FAT16.
    QVERIFY(runTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), file},
                    "label: dos\n,24M,L\n,24M,6\n,8M,L\n"));
    m_stick.reset(new LoopDevice(file));
    m_stick->addAlias(QStringLiteral("sdz"));
    sb.writeFile(QStringLiteral("/sys/block/sdz/removable"), "1\n");
    // The partition nodes are needed before the file systems can be made. The first and the last
    // are checked here, because a missing third partition would otherwise look just like the
    // failed mount that some tests expect of it.
    sb.refreshPartitions();
    QVERIFY(QFileInfo::exists(QStringLiteral("/dev/sdz1")));
    QVERIFY(QFileInfo::exists(QStringLiteral("/dev/sdz3")));
    const QString tree = sb.makeTempDir(QStringLiteral("tree"));
    makeTree(tree, mediumTree());
    // The third partition gets no file system. A pass stays silent about it, while a direct
    // mount() of it fails, which failedMountGivesTheTokenBack() uses.
    QVERIFY(makeExt4(QStringLiteral("/dev/sdz1"), tree));
    QVERIFY(makeFat(QStringLiteral("/dev/sdz2")));
}

void TestMediaPollThread::mountToken()
{
    MountToken token;
    QVERIFY(!token.isTaken());
    QVERIFY(token.tryAcquire(0));
    QVERIFY(token.isTaken());
    QElapsedTimer t;
    t.start();
    // The token is not recursive: a second try by the same thread waits out its time and fails.
    // The check allows 10 ms less than the 200 asked for, as timers are not exact.
    QVERIFY(!token.tryAcquire(200));
    QVERIFY(t.elapsed() >= 190);

    // Another thread gives it back while this one waits for it.
    std::unique_ptr<QThread> releaser(QThread::create([&token] {
        // The releasing thread never acquired the token. That is allowed here, unlike with a
        // QMutex, and mountTokenAcrossThreads() depends on it. The delay makes it likely that the
        // main thread is already waiting.
        QThread::msleep(100);
        token.release();
    }));
    releaser->start();
    QVERIFY(token.tryAcquire(5000));
    // A QThread object must not be destroyed while its thread still runs, so the thread is joined
    // before the pointer goes out of scope.
    releaser->wait();

    token.release();
    token.release(); // twice: no harm
    QVERIFY(!token.isTaken());
    QVERIFY(token.tryAcquire(0));
    // Taking over a token that is already taken leaves it taken once: the single release() below
    // frees it.
    token.takeOver();
    QVERIFY(token.isTaken());
    token.release();
    QVERIFY(!token.isTaken());
}

void TestMediaPollThread::mountPointField_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("mountPoint");

    QTest::newRow("plain") << QByteArray("/dev/sda1 /run/media/src ext4 ro,relatime 0 0") << kMountPoint;
    // The mount table writes special characters as a backslash and three octal digits: \040 is 32,
    // a blank. In the next row \011 is a tab, \012 a line feed and \134 the backslash itself.
    QTest::newRow("blank escaped") << QByteArray("/dev/sda1 /mnt/with\\040blank vfat ro 0 0")
                                   << QStringLiteral("/mnt/with blank");
    QTest::newRow("tab, line feed, backslash") << QByteArray("x /a\\011b\\012c\\134d ext4 rw 0 0")
                                               << QStringLiteral("/a\tb\nc\\d");
    // 9 is no octal digit, so the backslash stays as text. The following row ends after two
    // digits, where decoding must neither happen nor read past the end of the line.
    QTest::newRow("not an escape") << QByteArray("x /a\\9b ext4 rw 0 0") << QStringLiteral("/a\\9b");
    QTest::newRow("short escape at the end") << QByteArray("x /a\\04 ext4 rw 0 0") << QStringLiteral("/a\\04");
    // Without a second field there is no mount point, and the result is empty.
    QTest::newRow("one field") << QByteArray("garbage") << QString();
}

void TestMediaPollThread::mountPointField()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, mountPoint);
    QCOMPARE(MediaPollThread::mountPointOfLine(line), mountPoint);
}

void TestMediaPollThread::isMountedComparesTheMountPoint_data()
{
    QTest::addColumn<QByteArray>("mounts");
    QTest::addColumn<bool>("mounted");

    // Only an exact match of the second field counts. The other rows hold the path as a prefix, as
    // the first field or inside the options, where a plain search of the text would wrongly say
    // yes.
    QTest::newRow("listed") << QByteArray("proc /proc proc rw 0 0\n/dev/sda1 /run/media/src ext4 ro 0 0\n") << true;
    QTest::newRow("longer path") << QByteArray("/dev/sda1 /run/media/src2 ext4 ro 0 0\n") << false;
    QTest::newRow("below it") << QByteArray("/dev/sda1 /run/media/src/x ext4 ro 0 0\n") << false;
    QTest::newRow("as the source") << QByteArray("/run/media/src /mnt none bind 0 0\n") << false;
    QTest::newRow("in the options") << QByteArray("o /mnt overlay rw,upperdir=/run/media/src 0 0\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestMediaPollThread::isMountedComparesTheMountPoint()
{
    QFETCH(QByteArray, mounts);
    QFETCH(bool, mounted);
    Sandbox::instance().writeFile(QStringLiteral("/proc/mounts"), mounts);
    QCOMPARE(MediaPollThread::isMounted(kMountPoint), mounted);
    // With the file gone the answer must be false for every row. For "listed" it changes from true
    // to false, which shows that the table is read on each call.
    Sandbox::instance().removePath(QStringLiteral("/proc/mounts"));
    QCOMPARE(MediaPollThread::isMounted(kMountPoint), false);
}

void TestMediaPollThread::zarnConfig_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("events");

    // Shared by the rows that expect the first URL, whether it is given in a list or as a single
    // text.
    const QString lists = QStringLiteral("newImageUrl:http://h/one.json");
    QTest::newRow("default feed off") << QByteArray(R"({"show_default_feed":false})")
                                      << QStringList{"disableFeed:show_default_feed"};
    QTest::newRow("3rd party feed off") << QByteArray(R"({"show_3rdparty_feed":false})")
                                        << QStringList{"disableFeed:show_3rdparty_feed"};
    // The file names the keys in another order than the expected signals, so the order comes from
    // the poller's table and not from the JSON. The 0 counts as false here.
    QTest::newRow("all, in table order")
        << QByteArray(R"({"image_lists":["http://h/one.json","http://h/two.json"],"show_3rdparty_feed":0,"show_default_feed":false})")
        << QStringList{"disableFeed:show_default_feed", "disableFeed:show_3rdparty_feed", lists,
                       "newImageUrl:http://h/two.json"};
    QTest::newRow("true changes nothing") << QByteArray(R"({"show_default_feed":true,"show_3rdparty_feed":1})")
                                          << QStringList();
    QTest::newRow("null counts as false") << QByteArray(R"({"show_default_feed":null})")
                                          << QStringList{"disableFeed:show_default_feed"};
    QTest::newRow("single URL text") << QByteArray(R"({"image_lists":"http://h/one.json"})") << QStringList{lists};
    QTest::newRow("URL list of another kind") << QByteArray(R"({"image_lists":5})") << QStringList();
    QTest::newRow("not JSON") << QByteArray("show_default_feed=false") << QStringList();
    QTest::newRow("no file") << QByteArray() << QStringList();
    // The target does exist and turns the default feed off, so following the link would add a
    // disableFeed to the log.
    QTest::newRow("link to a file off the medium") << QByteArray("-> /var/volatile/config.json") << QStringList();
    // Valid JSON that would turn the feed off if it were read; only its size, with MaxFileSize
    // bytes of padding, keeps it from having an effect.
    QTest::newRow("over the size cap")
        << QByteArray(R"({"show_default_feed":false,"pad":")" + QByteArray(MediaPollThread::MaxFileSize, 'p') + R"("})")
        << QStringList();
    // Five URLs more than the cap. The events stop at index MaxImageListUrls - 1, so the first
    // ones are kept, in order, and the last five are dropped.
    QByteArray many = R"({"image_lists":[)";
    QStringList manyEvents;
    for (int i = 0; i < MediaPollThread::MaxImageListUrls + 5; ++i) {
        // The comma goes before every entry but the first, which keeps the array valid JSON.
        many += (i ? "," : "") + QByteArray("\"http://h/") + QByteArray::number(i) + "\"";
        if (i < MediaPollThread::MaxImageListUrls)
            manyEvents << QStringLiteral("newImageUrl:http://h/%1").arg(i);
    }
    QTest::newRow("more URLs than the cap") << many + "]}" << manyEvents;
}

void TestMediaPollThread::zarnConfig()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, events);

    Sandbox &sb = Sandbox::instance();
    sb.writeFile(QStringLiteral("/var/volatile/config.json"), R"({"show_default_feed":false})");
    const QString medium = sb.makeTempDir(QStringLiteral("medium"));
    // The "no file" row has an empty config and leaves the medium without a configuration file,
    // rather than with an empty one.
    if (!config.isEmpty())
        makeTree(medium, {{QStringLiteral("zarn_config.json"), config}});

    // Reading the configuration needs no module, so none is built.
    MediaPollThread poller(nullptr);
    Events ev;
    ev.attach(&poller);
    poller.readZarnConfig(medium);
    QCOMPARE(ev.log, events);
}

void TestMediaPollThread::imagesFromMedium()
{
    Sandbox &sb = Sandbox::instance();
    const QString medium = sb.makeTempDir(QStringLiteral("medium"));
    makeTree(medium, mediumTree());

    MediaPollThread poller(nullptr);
    // Both observers are created after the fixture files and before the read: the log has to be
    // there when the refusal is written, and the memory for making the test pictures should not
    // count.
    MessageLog log;
    PeakMemory peak;
    // The device name is only stamped on the images; no such device exists in this test.
    const QListVariantMap images = poller.readImagesFromMedia(medium, QStringLiteral("/dev/sdz1"), SOURCE_SDCARD);
    // d2's icon, which claims 12000 x 12000 pixels, is never decoded whole.
    QVERIFY2(peak.growth() < notDecodedWholeLimit(QSize(12000, 12000)), qPrintable(peak.describe()));
    // Depth 0 to 3, any case of the name; not depth 4, hidden folders,
    // links, or a file over the size cap.
    QCOMPARE(names(images), kMediumImages);

    // The root description sets most of these keys itself, for example "folder" to "/etc",
    // "source" to 4 and "feedindex" to 7. What the poller knows has to replace them.
    const QVariantMap root = byName(images, QStringLiteral("root"));
    QCOMPARE(root.value(QStringLiteral("foldername")), QVariant(QStringLiteral(".")));
    QCOMPARE(root.value(QStringLiteral("folder")), QVariant(medium));
    QCOMPARE(root.value(QStringLiteral("image_info")), QVariant(QStringLiteral("image.json")));
    QCOMPARE(root.value(QStringLiteral("source")), QVariant(int(SOURCE_SDCARD)));
    QCOMPARE(root.value(QStringLiteral("feedindex")), QVariant(-2));
    QCOMPARE(root.value(QStringLiteral("image_source_blockdev")), QVariant(QStringLiteral("/dev/sdz1")));
    // This key is the description's own to set and passes unchanged. It is converted first because
    // a number from JSON does not arrive as an int variant.
    QCOMPARE(root.value(QStringLiteral("nominal_size")).toInt(), 77);
    // Decoded here, at the list's icon size.
    QCOMPARE(iconOf(root).size(), QSize(32, 32));
    // A red centre shows that icon.png was decoded and that the text "AAAA", which the description
    // had put under "iconimage", is gone.
    QCOMPARE(iconOf(root).pixelColor(16, 16), QColor(Qt::red));
    // Keys of the sources that the description tried to set are gone.
    for (const char *key : {"baseurl", "index", "uri", "supported_image"})
        QVERIFY2(!root.contains(QLatin1String(key)), key);

    const QVariantMap d1a = byName(images, QStringLiteral("d1a"));
    QCOMPARE(d1a.value(QStringLiteral("foldername")), QVariant(QStringLiteral("d1")));
    QCOMPARE(d1a.value(QStringLiteral("folder")), QVariant(medium + QStringLiteral("/d1")));
    // The description gives no size of its own, so it is added up from its partitions: 10 + 5 =
    // 15.
    QCOMPARE(d1a.value(QStringLiteral("nominal_size")), QVariant(15));
    QVERIFY(!d1a.contains(QStringLiteral("iconimage"))); // an icon path with "/"
    const QVariantMap d1b = byName(images, QStringLiteral("d1b"));
    // Two descriptions in one folder are two images; they differ only in "image_info" here, not in
    // where their files are looked for.
    QCOMPARE(d1b.value(QStringLiteral("folder")), d1a.value(QStringLiteral("folder")));
    QCOMPARE(d1b.value(QStringLiteral("image_info")), QVariant(QStringLiteral("image_x.json")));
    // A linked icon is not read: it could be any file of the system.
    QVERIFY(d1b.contains(QStringLiteral("iconimage")));
    QVERIFY(iconOf(d1b).isNull());
    const QVariantMap d2 = byName(images, QStringLiteral("d2"));
    QCOMPARE(d2.value(QStringLiteral("image_info")), QVariant(QStringLiteral("Image.JSON")));
    // An icon that claims 12000 x 12000 pixels is refused by its header:
    // nothing of it is decoded (nor did the peak memory above rise anywhere
    // near the 570 MB of a whole decode).
    QVERIFY(d2.contains(QStringLiteral("iconimage")));
    QVERIFY(iconOf(d2).isNull());
    QVERIFY2(log.contains(QStringLiteral("Refused icon %1/d1/d2/huge.png: 12000 x 12000 pixels").arg(medium)),
             qPrintable(log.lines().join('\n')));
    const QVariantMap d3 = byName(images, QStringLiteral("d3"));
    QCOMPARE(d3.value(QStringLiteral("foldername")), QVariant(QStringLiteral("d1/d2/d3")));
    QVERIFY(d3.contains(QStringLiteral("iconimage")));
    // A missing icon file ends like a linked or a refused one: the key is there with a null
    // picture. Only an icon name that contains a slash leaves the key out, as for "d1a".
    QVERIFY(iconOf(d3).isNull());

    // Files and directories beyond the cap are not looked at.
    const QString crowded = sb.makeTempDir(QStringLiteral("crowded"));
    QMap<QString, QByteArray> many;
    // Ten folders more than the cap, each with one description, so the exact count shows where the
    // search stops.
    for (int i = 0; i < MediaPollThread::MaxImageFiles + 10; ++i)
        many.insert(QStringLiteral("d%1/image.json").arg(i), "{}");
    makeTree(crowded, many);
    QCOMPARE(poller.findImageJsonFiles(crowded, 0).size(), MediaPollThread::MaxImageFiles);

    // Many descriptions just under the single cap add up to a bound, each
    // counted at what it takes parsed (its text of letters twice over).
    const QString heavy = sb.makeTempDir(QStringLiteral("heavy"));
    QMap<QString, QByteArray> heavyFiles;
    // 19 characters stand before the padding and 2 after it, so the text has 999,976 + 21 =
    // 999,997 bytes.
    const QByteArray heavyText = R"({"name":"h","pad":")" + QByteArray(1000000 - 24, 'h') + R"("})";
    for (int i = 0; i < 20; ++i)
        heavyFiles.insert(QStringLiteral("d%1/image.json").arg(i), heavyText);
    makeTree(heavy, heavyFiles);
    const qint64 eachHeld = DownloadBudget::heldBy(QJsonDocument::fromJson(heavyText).toVariant());
    // At two bytes a letter the padding alone takes 1,999,952 bytes, so the figure passes
    // 2,000,000 only when the rest of the parsed map is counted as well.
    QVERIFY(eachHeld > 2 * 1000000);
    // The division rounds down: a description that no longer fits whole is left out. Twenty are
    // offered.
    QCOMPARE(poller.readImagesFromMedia(heavy, QStringLiteral("/dev/sdz1"), SOURCE_USB).size(),
             int(MediaPollThread::MaxTotalSize / eachHeld));
}

void TestMediaPollThread::partitionedStick()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    Events ev;
    ev.attach(&poller);
    // The catalogue hangs on the same signals as the log. Both objects live in the test's thread,
    // so it is up to date as soon as pollMedia() returns.
    ImageList catalogue(QStringLiteral("00290100"));
    connect(&poller, &MediaPollThread::newImagesToAdd, &catalogue, &ImageList::addImages);
    connect(&poller, &MediaPollThread::removedBlockdev, &catalogue, &ImageList::removeImagesByBlockdev);

    poller.pollMedia();
    // The disk itself carries only a partition table; the FAT partition
    // cannot be mounted here; the third partition has no file system.
    QCOMPARE(ev.log, (QStringList{"disableFeed:show_default_feed", "newImageUrl:http://127.0.0.1:1/a.json",
                                  "newImageUrl:http://127.0.0.1:1/b.json", "newImagesToAdd:/dev/sdz1:5",
                                  "errorMounting:/dev/sdz2"}));
    QCOMPARE(names(ev.images.first()), kMediumImages);
    const QVariantMap root = byName(ev.images.first(), QStringLiteral("root"));
    QCOMPARE(root.value(QStringLiteral("folder")), QVariant(kMountPoint));
    QCOMPARE(root.value(QStringLiteral("source")), QVariant(int(SOURCE_USB)));
    QCOMPARE(iconOf(root).size(), QSize(32, 32));
    QCOMPARE(byName(ev.images.first(), QStringLiteral("d1a")).value(QStringLiteral("folder")),
             QVariant(kMountPoint + QStringLiteral("/d1")));
    QCOMPARE(names(catalogue.images), kMediumImages);
    // The catalogue builds the address from the image's source and its folder on the medium, so
    // the mount point does not appear in it.
    QCOMPARE(byName(catalogue.images, QStringLiteral("d1a")).value(QStringLiteral("uri")),
             QVariant(QStringLiteral("usb:/d1")));
    // Read, then unmounted and the token given back.
    QVERIFY(!MediaPollThread::isMounted(kMountPoint));
    QVERIFY(!poller.mountMutex.isTaken());
    // The partitions that gave an error or had no file system are remembered as well. This is why
    // the next pass is silent about them instead of trying again.
    QCOMPARE(poller.previousScan,
             (QSet<QString>{"/dev/sdz", "/dev/sdz1", "/dev/sdz2", "/dev/sdz3"}));

    // Known devices are not read again, nor is a failed mount reported twice.
    ev.clear();
    poller.pollMedia();
    QCOMPARE(ev.log, QStringList());

    // Pulled out: the kernel drops the disk from /sys/block.
    Sandbox::instance().removePath(QStringLiteral("/sys/block/sdz"));
    poller.pollMedia();
    QStringList removed = ev.log;
    // The devices that vanished come from a set, whose order is not fixed, so the log is sorted
    // before it is compared.
    removed.sort();
    QCOMPARE(removed, (QStringList{"removedBlockdev:/dev/sdz", "removedBlockdev:/dev/sdz1",
                                   "removedBlockdev:/dev/sdz2", "removedBlockdev:/dev/sdz3"}));
    QVERIFY(catalogue.images.isEmpty());
    ev.clear();
    // A removal is reported once; after that the disk is simply unknown.
    poller.pollMedia();
    QCOMPARE(ev.log, QStringList());
}

void TestMediaPollThread::wholeDiskStick_data()
{
    QTest::addColumn<QByteArray>("removable");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("removable") << QByteArray("1\n") << QStringList{"newImagesToAdd:/dev/sdz:1"};
    QTest::newRow("fixed disk") << QByteArray("0\n") << QStringList();
    // An empty value means that the attribute file is not written at all. Such a disk is treated
    // like a fixed one.
    QTest::newRow("no removable attribute") << QByteArray() << QStringList();
}

void TestMediaPollThread::wholeDiskStick()
{
    QFETCH(QByteArray, removable);
    QFETCH(QStringList, events);

    Sandbox &sb = Sandbox::instance();
    const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("disk")) + QStringLiteral("/disk.img"), 16 << 20);
    const QString tree = sb.makeTempDir(QStringLiteral("tree"));
    makeTree(tree, {{QStringLiteral("image.json"), R"({"name":"whole"})"}});
    // The file system covers the whole disk without a partition table, so the device to be read is
    // "sdz" itself and not a partition.
    QVERIFY(makeExt4(file, tree));
    m_stick.reset(new LoopDevice(file));
    m_stick->addAlias(QStringLiteral("sdz"));
    if (!removable.isEmpty())
        sb.writeFile(QStringLiteral("/sys/block/sdz/removable"), removable);

    MediaPollThread poller(makeEmmcModule());
    Events ev;
    ev.attach(&poller);
    poller.pollMedia();
    QCOMPARE(ev.log, events);
    if (!events.isEmpty()) {
        QCOMPARE(ev.images.first().first().value(QStringLiteral("source")), QVariant(int(SOURCE_USB)));
        QCOMPARE(ev.images.first().first().value(QStringLiteral("foldername")), QVariant(QStringLiteral(".")));
    } else {
        // A disk that is not removable is not even remembered, so its disappearance could not be
        // reported as a removal either.
        QVERIFY(poller.previousScan.isEmpty());
    }
}

void TestMediaPollThread::sdCards_data()
{
    QTest::addColumn<int>("storageClass");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QSet<QString>>("scanned");

    QTest::newRow("eMMC module skips its own eMMC")
        << int(STORAGE_EMMC) << QStringList{"newImagesToAdd:/dev/mmcblk1p1:1"}
        << QSet<QString>{"/dev/mmcblk1", "/dev/mmcblk1p1"};
    // Without an eMMC of its own the module takes mmcblk0 for a card. The boot areas are then
    // remembered too, though nothing is read from them, while the RPMB entries are passed over in
    // both rows.
    QTest::newRow("raw NAND module reads every card")
        << int(STORAGE_RAW_NAND) << QStringList{"newImagesToAdd:/dev/mmcblk0:1", "newImagesToAdd:/dev/mmcblk1p1:1"}
        << QSet<QString>{"/dev/mmcblk0", "/dev/mmcblk0boot0", "/dev/mmcblk0boot1", "/dev/mmcblk1", "/dev/mmcblk1p1"};
}

void TestMediaPollThread::sdCards()
{
    QFETCH(int, storageClass);
    QFETCH(QStringList, events);
    QFETCH(QSet<QString>, scanned);

    Sandbox &sb = Sandbox::instance();
    // The module's own eMMC, with a file system that would be read if it
    // were taken for a card, its boot areas and its RPMB.
    const QString internalFile = makeImageFile(sb.makeTempDir(QStringLiteral("emmc")) + QStringLiteral("/emmc.img"), 16 << 20);
    const QString internalTree = sb.makeTempDir(QStringLiteral("tree"));
    makeTree(internalTree, {{QStringLiteral("image.json"), R"({"name":"internal"})"}});
    QVERIFY(makeExt4(internalFile, internalTree));
    m_second.reset(new LoopDevice(internalFile));
    m_second->addAlias(QStringLiteral("mmcblk0"));
    // Directories only, with no device behind them: they test which names are picked, not what
    // could be read.
    for (const char *dir : {"mmcblk0boot0", "mmcblk0boot1", "mmcblk0rpmb", "mmcblk1rpmb"})
        sb.makeDir(QStringLiteral("/sys/block/") + QLatin1String(dir));

    // An SD card with a partition table and one ext4 partition.
    const QString cardFile = makeImageFile(sb.makeTempDir(QStringLiteral("card")) + QStringLiteral("/card.img"), 32 << 20);
    QVERIFY(runTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), cardFile}, "label: dos\n,16M,L\n"));
    m_stick.reset(new LoopDevice(cardFile));
    m_stick->addAlias(QStringLiteral("mmcblk1"));
    sb.refreshPartitions();
    const QString cardTree = sb.makeTempDir(QStringLiteral("tree"));
    // Two folders deep, so that the card's address shows the path within the medium:
    // "sdcard:/images/demo".
    makeTree(cardTree, {{QStringLiteral("images/demo/image.json"), R"({"name":"card"})"}});
    QVERIFY(makeExt4(QStringLiteral("/dev/mmcblk1p1"), cardTree));

    MediaPollThread poller(makeEmmcModule(storageClass));
    Events ev;
    ev.attach(&poller);
    ImageList catalogue(QStringLiteral("00290100"));
    connect(&poller, &MediaPollThread::newImagesToAdd, &catalogue, &ImageList::addImages);
    poller.pollMedia();
    QCOMPARE(ev.log, events);
    QCOMPARE(poller.previousScan, scanned);
    // Looked up by name, as the raw NAND row also puts "internal" in the catalogue.
    const QVariantMap card = byName(catalogue.images, QStringLiteral("card"));
    QCOMPARE(card.value(QStringLiteral("source")), QVariant(int(SOURCE_SDCARD)));
    QCOMPARE(card.value(QStringLiteral("uri")), QVariant(QStringLiteral("sdcard:/images/demo")));
}

// Which device files belong to which disk: a USB disk's partitions are its
// name and a number, so "sdaa" is a disk of its own and read once, not also
// as a partition of "sda"; an SD card's partitions are its name, "p" and one
// more character, so "mmcblk1p10" is passed over.
void TestMediaPollThread::partitionNames()
{
    Sandbox &sb = Sandbox::instance();
    // Makes a device that holds one image of the given name, or a blank one for an empty name.
    // m_more owns it; the caller gets a plain pointer, null when the file system could not be
    // made.
    auto loopWithImage = [&](const QString &name) {
        const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("dev")) + QStringLiteral("/dev.img"), 16 << 20);
        if (!name.isEmpty()) {
            const QString tree = sb.makeTempDir(QStringLiteral("tree"));
            makeTree(tree, {{QStringLiteral("image.json"), QStringLiteral(R"({"name":"%1"})").arg(name).toUtf8()}});
            // QVERIFY returns without a value and cannot be used in a lambda that returns one, so
            // the failure is passed on as null and checked by the caller. The cast gives both
            // return statements the same type, which the deduced return type needs.
            if (!makeExt4(file, tree))
                return static_cast<LoopDevice *>(nullptr);
        }
        m_more.push_back(std::make_unique<LoopDevice>(file));
        return m_more.back().get();
    };
    LoopDevice *empty = loopWithImage(QString());
    LoopDevice *first = loopWithImage(QStringLiteral("first partition"));
    LoopDevice *tenth = loopWithImage(QStringLiteral("tenth partition"));
    LoopDevice *sdaa = loopWithImage(QStringLiteral("disk sdaa"));
    QVERIFY(empty && first && tenth && sdaa);
    // One blank device stands for both disks. Having no file system, it gives neither images nor
    // errors, so the log speaks of the partitions alone.
    empty->addAlias(QStringLiteral("sda"));
    empty->addAlias(QStringLiteral("mmcblk1"));
    sdaa->addAlias(QStringLiteral("sdaa"));
    sb.writeFile(QStringLiteral("/sys/block/sda/removable"), "1\n");
    sb.writeFile(QStringLiteral("/sys/block/sdaa/removable"), "1\n");
    // These nodes carry the numbers of other loop devices; the disks have no real partitions. Only
    // the names tie them to a disk, and the same device can serve under two of them.
    sb.makeNode(QStringLiteral("/dev/sda1"), first->dev());
    sb.makeNode(QStringLiteral("/dev/mmcblk1p1"), first->dev());
    // It holds a readable image, so if the name were accepted the log would show a further
    // newImagesToAdd.
    sb.makeNode(QStringLiteral("/dev/mmcblk1p10"), tenth->dev());

    MediaPollThread poller(makeEmmcModule());
    Events ev;
    ev.attach(&poller);
    poller.pollMedia();
    QCOMPARE(ev.log, (QStringList{"newImagesToAdd:/dev/sda1:1", "newImagesToAdd:/dev/sdaa:1",
                                  "newImagesToAdd:/dev/mmcblk1p1:1"}));
    QCOMPARE(poller.previousScan,
             (QSet<QString>{"/dev/sda", "/dev/sda1", "/dev/sdaa", "/dev/mmcblk1", "/dev/mmcblk1p1"}));
}

void TestMediaPollThread::constructorUnmountsLeftover()
{
    makePartitionedStick();
    QDir().mkpath(kMountPoint);
    // Mounted with the tool and not through a poller, as by an earlier run that ended in the
    // middle. No token belongs to this mount, so the constructor has to find it in the mount
    // table.
    QVERIFY(runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("ro"), QStringLiteral("/dev/sdz1"), kMountPoint}));
    QVERIFY(MediaPollThread::isMounted(kMountPoint));
    MediaPollThread poller(makeEmmcModule());
    QVERIFY(!MediaPollThread::isMounted(kMountPoint));
    QVERIFY(!poller.mountMutex.isTaken());
}

void TestMediaPollThread::mountTokenAcrossThreads()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    // An installation mounts in one thread and may unmount in another.
    bool mounted = false;
    // The flag is written in the other thread and read only after wait() has returned, so it needs
    // no lock.
    std::unique_ptr<QThread> other(QThread::create([&] { mounted = poller.mount(QStringLiteral("/dev/sdz1")); }));
    other->start();
    QVERIFY(other->wait(60000));
    QVERIFY(mounted);
    // The thread that mounted has ended, yet the token stays taken: it belongs to the mount and
    // not to a thread.
    QVERIFY(poller.mountMutex.isTaken());
    QVERIFY(QFileInfo::exists(kMountPoint + QStringLiteral("/zarn_config.json")));
    QVERIFY(poller.unmount());
    QVERIFY(!poller.mountMutex.isTaken());
    // Unmounting what is not mounted fails and leaves the token free.
    QVERIFY(!poller.unmount());
    QVERIFY(!poller.mountMutex.isTaken());
    QElapsedTimer t;
    t.start();
    QVERIFY(poller.mount(QStringLiteral("/dev/sdz1")));
    // Had the failed unmount left the token taken, this mount would first have waited about two
    // seconds, as in staleHolderIsTakenOver().
    QVERIFY(t.elapsed() < 2000);
    QVERIFY(poller.unmount());
}

void TestMediaPollThread::busyMountPointIsGivenUpOn()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    QVERIFY(poller.mount(QStringLiteral("/dev/sdz1")));

    // A second mount while the first stays: bounded wait, then the failure
    // path, with the first mount and its token untouched.
    QElapsedTimer t;
    t.start();
    QVERIFY(!poller.mount(QStringLiteral("/dev/sdz1")));
    // The half second below and the five above the limit leave room for coarse timers and a slow
    // machine.
    QVERIFY(t.elapsed() >= MediaPollThread::MountWaitLimitMs - 500);
    QVERIFY(t.elapsed() < MediaPollThread::MountWaitLimitMs + 5000);
    QVERIFY(MediaPollThread::isMounted(kMountPoint));
    QVERIFY(poller.mountMutex.isTaken());

    // The same through a pass: errorMounting, and the pass ends.
    Events ev;
    ev.attach(&poller);
    poller.pollMedia();
    // The disk and its third partition stay silent, as in partitionedStick(); the two partitions
    // with a file system fail because the mount point is taken.
    QCOMPARE(ev.log, (QStringList{"errorMounting:/dev/sdz1", "errorMounting:/dev/sdz2"}));

    QVERIFY(poller.unmount());
    QVERIFY(!poller.mountMutex.isTaken());
}

void TestMediaPollThread::staleHolderIsTakenOver()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    // Taken by someone who never gave it back, with nothing mounted.
    QVERIFY(poller.mountMutex.tryAcquire(0));
    QElapsedTimer t;
    t.start();
    QVERIFY(poller.mount(QStringLiteral("/dev/sdz1")));
    // The mount waits about two seconds for the holder and then takes the token over. The upper
    // bound shows that it does not wait for the long limit of a busy mount point.
    QVERIFY(t.elapsed() >= 1900);
    QVERIFY(t.elapsed() < 5000);
    QVERIFY(MediaPollThread::isMounted(kMountPoint));
    QVERIFY(poller.unmount());
    QVERIFY(!poller.mountMutex.isTaken());
}

void TestMediaPollThread::failedMountGivesTheTokenBack()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    // Goes straight to mount(), since a pass would not try a partition without a file system.
    QVERIFY(!poller.mount(QStringLiteral("/dev/sdz3")));
    QVERIFY(!poller.mountMutex.isTaken());
    QVERIFY(!MediaPollThread::isMounted(kMountPoint));
    QElapsedTimer t;
    t.start();
    QVERIFY(poller.mount(QStringLiteral("/dev/sdz1")));
    // A token lost in the failed attempt would show up here as the wait before a takeover.
    QVERIFY(t.elapsed() < 2000);
    QVERIFY(poller.unmount());
}

void TestMediaPollThread::mountTimesOut()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    // A mount that hangs (a dying stick) must not hold the pass forever.
    ToolStub mount = Sandbox::instance().stubPathTool(QStringLiteral("mount"));
    // With exec the shell becomes the sleep, so ending the started process ends the sleep too and
    // no child is left behind.
    mount.setScript("exec sleep 3600\n");
    // Without its signature the FAT partition no longer counts as having a file system, so the
    // pass hangs on one mount only and the upper bound below can hold.
    QVERIFY(runTool(QStringLiteral("wipefs"), {QStringLiteral("-q"), QStringLiteral("-a"), QStringLiteral("/dev/sdz2")}));
    Events ev;
    ev.attach(&poller);
    QElapsedTimer t;
    t.start();
    poller.pollMedia();
    QVERIFY(t.elapsed() >= MediaPollThread::MountTimeoutMs);
    QVERIFY(t.elapsed() < MediaPollThread::MountTimeoutMs + 10000);
    QCOMPARE(ev.log, QStringList{"errorMounting:/dev/sdz1"});
    QVERIFY(!poller.mountMutex.isTaken());
}

// A medium is anyone's: a device node on it must not give access to the
// module's devices (an "image file" with the numbers of the eMMC would
// copy it, one of /dev/zero would never end), and nothing on it runs as a
// set-user-ID program.
void TestMediaPollThread::mediumMountedWithoutDevicesAndSetuid()
{
    Sandbox &sb = Sandbox::instance();
    const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("disk")) + QStringLiteral("/disk.img"), 16 << 20);
    const QString tree = sb.makeTempDir(QStringLiteral("tree"));
    makeTree(tree, {{QStringLiteral("image.json"), R"({"name":"nodes"})"}});
    const QByteArray node = QFile::encodeName(tree + QStringLiteral("/image.img"));
    QCOMPARE(::mknod(node.constData(), S_IFCHR | 0644, makedev(1, 5)), 0); // the numbers of /dev/zero
    // A program that says whom it runs as, root's and set-user-ID: a script
    // would not do, the kernel ignores the bit on those.
    const QString setuidProgram = tree + QStringLiteral("/whoami");
    QVERIFY(QFile::copy(QStringLiteral("/usr/bin/id"), setuidProgram));
    // Set after the copy, because QFile::copy() does not carry the set-user-ID bit over.
    QCOMPARE(::chmod(QFile::encodeName(setuidProgram).constData(), S_ISUID | 0755), 0);
    // The medium's root folder must be open to other users, since the program on it is started
    // below as user 65534.
    QCOMPARE(::chmod(QFile::encodeName(tree).constData(), 0755), 0);
    QVERIFY(makeExt4(file, tree));
    m_stick.reset(new LoopDevice(file));
    m_stick->addAlias(QStringLiteral("sdz"));

    MediaPollThread poller(makeEmmcModule());
    QVERIFY(poller.mount(QStringLiteral("/dev/sdz")));
    QStringList options;
    // The test's own view of the mounts, split into source, mount point, type and options. The
    // fields of interest are therefore 1 and 3, and a line needs at least four.
    const QList<QByteArray> mounts = readFile(QStringLiteral("/proc/self/mounts")).split('\n');
    for (const QByteArray &line : mounts) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 3 && fields.at(1) == kMountPoint.toUtf8())
            options = QString::fromUtf8(fields.at(3)).split(QLatin1Char(','));
    }
    QVERIFY2(options.contains(QStringLiteral("ro")) && options.contains(QStringLiteral("nodev"))
                 && options.contains(QStringLiteral("nosuid")),
             qPrintable(options.join(QLatin1Char(','))));
    const QString onMedium = kMountPoint + QStringLiteral("/image.img");
    // Makes sure that the node reached the medium; otherwise the open below would fail for the
    // wrong reason.
    QVERIFY(QFileInfo(onMedium).exists());
    const int fd = ::open(QFile::encodeName(onMedium).constData(), O_RDONLY | O_CLOEXEC);
    // Saved at once, because later calls may change errno.
    const int openError = errno;
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
    // EACCES is what a "nodev" mount answers when a device node is opened.
    QCOMPARE(openError, EACCES);
    // Started by nobody, it runs as nobody.
    int exitCode = -1;
    // The program prints its effective user. If the set-user-ID bit had any effect, the answer
    // would be 0 and not 65534. The exit code is checked first, as only a program that really ran
    // proves something.
    const QByteArray euid = runProgram(QStringLiteral("setpriv"),
                                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                        QStringLiteral("--clear-groups"), kMountPoint + QStringLiteral("/whoami"),
                                        QStringLiteral("-u")},
                                       &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(euid.trimmed(), QByteArray("65534"));
    QVERIFY(poller.unmount());
}

void TestMediaPollThread::threadSignalsFirstScanAndStops()
{
    makePartitionedStick();
    MediaPollThread poller(makeEmmcModule());
    Events ev;
    ev.attach(&poller, Qt::QueuedConnection);
    poller.start();
    // The signals are emitted in the poller's thread and reach the log while this macro runs the
    // event loop.
    QTRY_VERIFY_WITH_TIMEOUT(ev.log.contains(QStringLiteral("firstScanFinished")), 60000);
    // The first pass's signals come before the end of the first scan.
    QCOMPARE(ev.log.last(), QStringLiteral("firstScanFinished"));
    QVERIFY(ev.log.contains(QStringLiteral("newImagesToAdd:/dev/sdz1:5")));

    // Later passes see the stick as known; a removal is found within a pass.
    Sandbox::instance().removePath(QStringLiteral("/sys/block/sdz"));
    QTRY_VERIFY_WITH_TIMEOUT(ev.log.contains(QStringLiteral("removedBlockdev:/dev/sdz1")), 10000);

    QElapsedTimer t;
    t.start();
    poller.stop();
    // The wait has the wider limit and the clock the narrower one, so a slow stop and a stop that
    // never comes fail at different checks.
    QVERIFY(poller.wait(5000));
    QVERIFY(t.elapsed() < 1500);
    QVERIFY(!MediaPollThread::isMounted(kMountPoint));
}

void TestMediaPollThread::stopGetsThroughWhilePollingIsPaused()
{
    MediaPollThread poller(makeEmmcModule());
    Events ev;
    ev.attach(&poller, Qt::QueuedConnection);
    // The main window pauses polling for an installation.
    poller.pollMutex.lock();
    poller.start();
    // Runs the event loop, without which queued signals would stay undelivered and the empty log
    // would prove nothing.
    QTest::qWait(500);
    QVERIFY(ev.log.isEmpty());
    QElapsedTimer t;
    t.start();
    poller.stop();
    // The lock is still held here: the thread has to end without ever getting it.
    QVERIFY(poller.wait(3000));
    QVERIFY(t.elapsed() < 1000);
    // Released before the poller goes, since a locked mutex must not be destroyed.
    poller.pollMutex.unlock();
    // Gives signals that are still queued the chance to arrive. Not even firstScanFinished may
    // come from a thread that was stopped before its first pass.
    QTest::qWait(50);
    QCOMPARE(ev.log, QStringList());
}

void TestMediaPollThread::destructorJoinsTheThread()
{
    makePartitionedStick();
    // On the heap, so that the test chooses the moment of destruction and can time it.
    auto *poller = new MediaPollThread(makeEmmcModule());
    Events ev;
    ev.attach(poller, Qt::QueuedConnection);
    bool threadEnded = false;
    // Direct, so that the flag is set in the ending thread itself. A queued call would still be
    // waiting in the event loop when the flag is read.
    connect(poller, &QThread::finished, this, [&threadEnded] { threadEnded = true; }, Qt::DirectConnection);
    poller->start();
    QTRY_VERIFY_WITH_TIMEOUT(ev.log.contains(QStringLiteral("firstScanFinished")), 60000);
    QElapsedTimer t;
    t.start();
    // Deleted without a stop() before it: the destructor has to stop the thread and wait for it,
    // since Qt aborts the program when a running QThread is destroyed.
    delete poller;
    QVERIFY(threadEnded);
    QVERIFY(t.elapsed() < 1500);
}

// The class with Q_OBJECT is defined in a source file and not in a header, so the moc output has
// to be included after it.
ZARN_SANDBOX_TEST_MAIN(TestMediaPollThread)
#include "tst_mediapollthread.moc"
