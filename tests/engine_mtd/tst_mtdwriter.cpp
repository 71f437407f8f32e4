// Whole installations onto raw NAND through MultiImageWriteThread. No MTD
// exists here: every MTD and UBI tool is a recording stub that logs its
// arguments (and the bytes it receives on stdin) into one shared call log,
// so a test sees the exact order in which the tools ran.

#include "configblock.h"
#include "httptestserver.h"
#include "imagesource.h"
#include "installtest.h"
#include "moduleinformation.h"
#include "testmain.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include <sys/sysmacros.h>

#include <memory>

using namespace zarn::test;
using namespace enginetest;

namespace {

// This name goes into image.json and comes back as the prefix of the per-device status texts, so
// both sides of the comparison use the same constant.
const char kImageName[] = "Test Image";
// The stubs append to this log, so a second run within one test would add to the lines of the
// first.
const char kCallLog[] = "/run/mtd-calls";
// Holds one file path per line, not the data itself: each capturing stub writes the name of the
// file with its stdin here, and received() follows those names.
const char kStdinLog[] = "/run/mtd-stdin";
// The setup tables and stub scripts spell this path out again, so a change here has to be made
// there too.
const char kMountPoint[] = "/run/media/tmp";
// 64-bit on purpose: 5047 * kMb is 5292163072, which would overflow a 32-bit product.
const qint64 kMb = 1048576;

// Builds the form in which the writer reports work on a device, for example "Test Image: Erasing
// partition". The final syncing message is compared without this prefix.
QString prefixed(const QString &status)
{
    return QString::fromLatin1(kImageName) + QStringLiteral(": ") + status;
}
const QString kSyncing = QStringLiteral("Finish writing (syncing)");

// The data behind a file name, whatever compression suffix it carries.
QString baseName(const QString &file)
{
    // Strips one suffix at most: "nk.bin.xz" becomes "nk.bin", and a name without a listed suffix
    // comes back unchanged.
    for (const char *suffix : {".gz", ".xz", ".zst"})
        if (file.endsWith(QLatin1String(suffix)))
            return file.chopped(int(qstrlen(suffix)));
    return file;
}
int payloadSize(const QString &base)
{
    // The size grows with the length of the name, so mixing up files of different name lengths
    // shows in the --size argument: "zImage" gives 156078 bytes and "rootfs.ubifs" gives 162156.
    // Names of equal length share a size and differ only in content.
    return 150000 + base.size() * 1013;
}
QByteArray payload(const QString &base)
{
    // Size and seed both derive from the name, so a test can produce the expected bytes again at
    // any time instead of keeping them from when the file was written.
    return randomBytes(payloadSize(base), qHash(base));
}

QByteArray stored(const QString &file)
{
    // The plain data comes from the name without its suffix, so what the writer unpacks from
    // "zImage.gz" must equal payload("zImage").
    const QByteArray data = payload(baseName(file));
    if (file.endsWith(QLatin1String(".gz")))
        return compress(QStringLiteral("gzip"), data);
    if (file.endsWith(QLatin1String(".xz")))
        return compress(QStringLiteral("xz"), data);
    if (file.endsWith(QLatin1String(".zst")))
        return compress(QStringLiteral("zstd"), data);
    return data;
}

// ---- description builders

QVariantMap rawFile(const QString &name, int sizeMb = 0, const QString &nandwriteOptions = QString(),
                    const QStringList &productIds = QStringList())
{
    // Optional keys are left out rather than stored as zero or empty, so the tables also exercise
    // how the writer treats an absent key.
    QVariantMap m{{QStringLiteral("filename"), name}};
    if (sizeMb)
        m.insert(QStringLiteral("size"), sizeMb);
    // Tests for null, not for empty: passing "" still writes the key, while the default QString()
    // leaves it out.
    if (!nandwriteOptions.isNull())
        m.insert(QStringLiteral("nandwrite_options"), nandwriteOptions);
    // Without this key a file applies to every product; with it, the tests expect the file to be
    // used only if the module's own number is listed.
    if (!productIds.isEmpty())
        m.insert(QStringLiteral("product_ids"), productIds);
    return m;
}

// The announced size of a device adds this figure to the sizes of its files: 4096 here and a file
// of 100 make 4196 MB in the expectations.
QVariantMap rawContent(const QVariantList &files, int uncompressedMb = 0)
{
    QVariantMap m{{QStringLiteral("filesystem_type"), QStringLiteral("raw")}, {QStringLiteral("rawfiles"), files}};
    if (uncompressedMb)
        m.insert(QStringLiteral("uncompressed_size"), uncompressedMb);
    return m;
}

// Both parts are optional. With neither, the volume is still formatted, mounted and unmounted, but
// stays empty.
QVariantMap ubifsContent(const QString &filename = QString(), const QStringList &filelist = QStringList())
{
    QVariantMap m{{QStringLiteral("filesystem_type"), QStringLiteral("ubifs")}};
    if (!filename.isEmpty())
        m.insert(QStringLiteral("filename"), filename);
    if (!filelist.isEmpty())
        m.insert(QStringLiteral("filelist"), filelist);
    return m;
}

// Without a size the expected ubimkvol call carries -m instead of -s, and without a type it has no
// -t.
QVariantMap volume(const QString &name, int sizeKib = 0, const QString &type = QString(),
                   const QVariantMap &content = QVariantMap())
{
    QVariantMap m{{QStringLiteral("name"), name}};
    if (sizeKib)
        m.insert(QStringLiteral("size_kib"), sizeKib);
    if (!type.isEmpty())
        m.insert(QStringLiteral("type"), type);
    if (!content.isEmpty())
        m.insert(QStringLiteral("content"), content);
    return m;
}

// The non-FS size is a QVariant so that "not given" can be told from a number. When it is missing,
// the tests expect flash_wince to be called with -n 64.
QVariantMap wince(const QString &file, const QVariant &nonfsSize = QVariant(), int sizeMb = 0)
{
    QVariantMap m{{QStringLiteral("image_filename"), file}};
    if (nonfsSize.isValid())
        m.insert(QStringLiteral("nonfs_size"), nonfsSize);
    if (sizeMb)
        m.insert(QStringLiteral("size"), sizeMb);
    return m;
}

// One "mtddevs" entry; keys: "erase", "content", "ubivolumes", "winceimage".
QVariantMap mtd(const QString &name, const QVariantMap &entries = QVariantMap())
{
    // Works on a copy, and the name goes in last, so it wins over a "name" key that the caller may
    // have put into entries.
    QVariantMap m = entries;
    m.insert(QStringLiteral("name"), name);
    return m;
}
QVariantMap withContent(const QVariantMap &content)
{
    return {{QStringLiteral("content"), content}};
}
QVariantMap withVolumes(const QVariantList &volumes)
{
    return {{QStringLiteral("ubivolumes"), volumes}};
}

// The calls that an untouched UBI set-up of the rootfs device begins with.
const QStringList kFormatAndAttach{QStringLiteral("ubiformat /dev/mtd3 -q -y"),
                                   QStringLiteral("ubiattach -p /dev/mtd3 -d 0")};
// Belongs at the end of a sequence once the attach has succeeded, whether or not the steps in
// between did. After a failed format or attach it must not appear.
const QString kDetach = QStringLiteral("ubidetach -p /dev/mtd3");

QString updatevol(int volume, const QString &file)
{
    // The device number is fixed at 0 because the writer asks ubiattach for that number. Volume 0
    // with "rootfs.ubifs" gives "ubiupdatevol /dev/ubi0_0 --size=162156 -".
    return QStringLiteral("ubiupdatevol /dev/ubi0_%1 --size=%2 -").arg(volume).arg(payloadSize(file));
}

// Lets a table append a single call to a list, as in ubifsMade + kDetach. It returns a new list,
// so the shared constants stay unchanged.
QStringList operator+(const QStringList &a, const QString &b)
{
    QStringList r = a;
    r << b;
    return r;
}

} // namespace

// Each test follows one path: init() builds a fresh sandbox with stubs, install() writes the
// description and runs the writer, and the test then compares the call log, the captured stdin and
// the recorded events. Tests that need other tool behaviour must replace a stub's script before
// install().
class TestMtdWriter : public QObject
{
    Q_OBJECT

    QString m_folder;
    // Stands for the server's document root. Files put here are absent from m_folder, so the
    // writer can only get them over HTTP.
    QString m_served;
    // Keyed by the label that also appears in the call log. operator[] would silently create an
    // empty entry for a label that addStub() never registered.
    QMap<QString, ToolStub> m_stubs;
    // The writer receives plain pointers to this block and to the module, so both must live until
    // install() has returned.
    std::unique_ptr<ConfigBlock> m_configBlock;
    std::unique_ptr<ModuleInformation> m_module;

    void addStub(const QString &label, const QString &path, bool capture)
    {
        Sandbox &sb = Sandbox::instance();
        // Tools with an absolute path are replaced at that path, the others by bare name. The log
        // shows the label in both cases, so expected calls carry no directory.
        ToolStub s = path.startsWith(QLatin1Char('/')) ? sb.stubTool(path) : sb.stubPathTool(path);
        s.setCaptureStdin(capture);
        // Has to come before setScript(), which looks the stub up in the map by its label.
        m_stubs.insert(label, s);
        setScript(label, QByteArray());
    }
    // Each stub first adds its call to the shared log, then runs extra.
    void setScript(const QString &label, const QByteArray &extra)
    {
        // Writes the label and then each argument with a space before it, giving "flash_erase
        // --quiet /dev/mtd2 0 0". Word boundaries are lost this way: an argument containing a
        // space looks like two. The variables $d and $n come from the stub's surroundings, and $n
        // is the number of this tool's current call.
        const QByteArray log = "{ printf '%s' '" + label.toUtf8() + "'; printf ' %s' \"$@\"; printf '\\n'; } >> "
            + QByteArray(kCallLog) + "\n"
            + "if [ -e \"$d/capture\" ]; then printf '%s\\n' \"$d/call.$n.stdin\" >> " + QByteArray(kStdinLog) + "; fi\n";
        // Logging goes first because extra often ends in "exit 1"; placed after it, the failing
        // call would be missing from the log.
        m_stubs[label].setScript(log + extra);
    }

    static QStringList loggedLines(const char *path)
    {
        QFile f(QString::fromLatin1(path));
        // A log that does not exist means that no stub has run, which counts as an empty list and
        // not as an error.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // The log ends in a newline, and skipping empty parts keeps that from adding an empty last
        // entry.
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static QStringList calls() { return loggedLines(kCallLog); }
    // What the pipeline tools received on stdin, in the order they ran.
    static QList<QByteArray> received()
    {
        QList<QByteArray> r;
        // Goes through the paths in log order. A capturing tool that received nothing still has an
        // entry here, so list positions match pipeline runs.
        for (const QString &file : loggedLines(kStdinLog)) {
            QFile f(file);
            f.open(QIODevice::ReadOnly);
            r << f.readAll();
        }
        return r;
    }

    void putFiles(const QStringList &files, bool remote = false)
    {
        // Compression follows from the file name through stored(). A failing QVERIFY leaves only
        // this helper: the test is marked as failed, but its function carries on.
        for (const QString &file : files)
            QVERIFY(writeFile((remote ? m_served : m_folder) + QLatin1Char('/') + file, stored(file)));
    }

    // Runs one installation of the given MTD devices to its end.
    void install(const QVariantList &mtddevs, SignalLog *events, const QString &baseUrl = QString(),
                 int source = SOURCE_USB)
    {
        // The smallest description these tests need: a name and the device list. Order within
        // mtddevs matters, as devices are handled in that order.
        const QVariantMap d{{QStringLiteral("name"), QString::fromLatin1(kImageName)},
                            {QStringLiteral("mtddevs"), mtddevs}};
        // The description must be on disk before the writer starts, since setImage() is given only
        // the folder and the file name.
        QVERIFY(writeJson(m_folder + QStringLiteral("/image.json"), d));
        // The writer is local to this function, so it is gone before the test looks at the results
        // and before cleanup() frees what it points to.
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), baseUrl, source);
        QVERIFY(runWriter(&writer, events));
    }

private slots:
    // Qt Test runs this before every data row, so no row sees stubs, logs or flags left by
    // another.
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        // Must come first: everything below is created inside the sandbox that this call empties.
        sb.reset();
        // This table turns the names in a description into device numbers: "kernel" becomes
        // /dev/mtd2 and "rootfs" /dev/mtd3. Sizes are hexadecimal bytes, so mtd2 has 8 MiB and
        // mtd1 has 1 MiB. The order of the lines is therefore part of every expected call.
        sb.writeFile(QStringLiteral("/proc/mtd"), "dev:    size   erasesize  name\n"
                                                  "mtd0: 00200000 00020000 \"u-boot\"\n"
                                                  "mtd1: 00100000 00020000 \"u-boot-env\"\n"
                                                  "mtd2: 00800000 00020000 \"kernel\"\n"
                                                  "mtd3: 10000000 00020000 \"rootfs\"\n"
                                                  "mtd4: 04000000 00020000 \"data\"\n");
        // Major 90 is Linux's MTD character device, where device i has the read-write minor 2 * i,
        // so mtd3 is 90:6. The node of mtd1 is left out here and made only by the tests that write
        // to it.
        for (int i = 2; i <= 4; ++i)
            sb.makeNode(QStringLiteral("/dev/mtd%1").arg(i), makedev(90, unsigned(2 * i)), false);

        m_stubs.clear();
        // These tools get their work from arguments alone, so their stdin is not captured.
        for (const char *tool : {"flash_erase", "ubiformat", "ubiattach", "ubimkvol", "ubidetach", "mkfs.ubifs"})
            addStub(QString::fromLatin1(tool), QStringLiteral("/usr/sbin/") + QLatin1String(tool), false);
        // These three are the last stage of a write pipeline and read the image from stdin, named
        // "-" in their arguments. Capturing it is what lets received() check the data.
        for (const char *tool : {"nandwrite", "ubiupdatevol", "flash_wince"})
            addStub(QString::fromLatin1(tool), QString::fromLatin1(tool), true);
        // The mount stub mounts nothing, so whatever the writer extracts ends up in the plain
        // directory at the mount point and can still be read after the umount call.
        for (const char *tool : {"mount", "umount"})
            addStub(QString::fromLatin1(tool), QString::fromLatin1(tool), false);

        m_folder = sb.makeTempDir(QStringLiteral("image"));
        m_served = sb.makeTempDir(QStringLiteral("served"));
        // Product number 40 decides the product filter: files listing "0040" are written and files
        // listing only "0041" are skipped.
        m_configBlock.reset(ConfigBlock::createUserConfigBlock(40, QStringLiteral("V1.1A"), QStringLiteral("01234567")));
        // Starts each row with the flag down, so a raised flag afterwards can only come from the
        // installation.
        m_configBlock->clearNeedsWrite();
        m_module = std::make_unique<ModuleInformation>(QStringLiteral("i.MX7D"), QList<quint16>{}, STORAGE_RAW_NAND,
                                                       true, true);
    }

    void cleanup()
    {
        // Nothing uses these objects any more at this point, because the writer that borrowed them
        // ended inside install().
        m_module.reset();
        m_configBlock.reset();
    }

    // ------------------------------------------------------------ success

    void deviceSequences_data()
    {
        QTest::addColumn<QVariantList>("mtddevs");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("expectedCalls");
        QTest::addColumn<QStringList>("expectedStdin"); // payload names, in the order the tools read them
        // One entry per device, in bytes and in device order. A device without any announced size
        // still contributes a 0.
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("warnsOfSecondFile");

        // An erase without content still announces a size of 0 and ends with the syncing status.
        QTest::newRow("erase only")
            << QVariantList{mtd("kernel", {{"erase", true}})} << QStringList()
            << QStringList{"flash_erase --quiet /dev/mtd2 0 0"} << QStringList() << QList<qint64>{0}
            << QStringList{prefixed("Erasing partition"), kSyncing} << false;

        // The size is 3 + 1 = 4 MB, as the 5 MB of the filtered file do not count. The content
        // alone causes the erase, once for the whole device and not per file. The start 0x700000
        // lies within the 8 MiB of mtd2, so the second nandwrite leaves the first file's pages
        // alone.
        QTest::newRow("raw files: product filter, decompression, start option")
            << QVariantList{mtd("kernel", withContent(rawContent(
                                              {rawFile("zImage.gz", 3), rawFile("other.img", 5, QString(), {"0041"}),
                                               rawFile("dtb.img", 1, "--start=0x700000", {"0036", "0040"})})))}
            << QStringList{"zImage.gz", "other.img", "dtb.img"}
            << QStringList{"flash_erase --quiet /dev/mtd2 0 0", "nandwrite --quiet --pad /dev/mtd2 -",
                           "nandwrite --quiet --pad --start=0x700000 /dev/mtd2 -"}
            << QStringList{"zImage", "dtb.img"} << QList<qint64>{4 * kMb}
            << QStringList{prefixed("Erasing partition"), prefixed("Writing raw files"), kSyncing} << false;

        // Filtering happens after the erase and the status message, so both still appear although
        // no file is left to write.
        QTest::newRow("raw files all for other products")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("other.img", 5, QString(), {"0041"})})))}
            << QStringList{"other.img"} << QStringList{"flash_erase --quiet /dev/mtd2 0 0"} << QStringList()
            << QList<qint64>{0} << QStringList{prefixed("Erasing partition"), prefixed("Writing raw files"), kSyncing} << false;

        // root.tar is deliberately not created: the row passes only if the writer never tries to
        // open it.
        QTest::newRow("content of another type: erased only")
            << QVariantList{mtd("kernel", withContent(ubifsContent("root.tar")))} << QStringList()
            << QStringList{"flash_erase --quiet /dev/mtd2 0 0"} << QStringList() << QList<qint64>{0}
            << QStringList{prefixed("Erasing partition"), kSyncing} << false;

        // There is no flash_erase, since ubiformat prepares the device. Volume numbers count up
        // from 0 in list order, and a volume without content is created but not written.
        QTest::newRow("UBI volumes without erase or content")
            << QVariantList{mtd("rootfs",
                                withVolumes({volume("rootfs", 65536, "dynamic", rawContent({rawFile("rootfs.ubifs", 7)})),
                                             volume("data")}))}
            << QStringList{"rootfs.ubifs"}
            << kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N rootfs -n 0 -s 65536KiB -t dynamic",
                                              updatevol(0, "rootfs.ubifs"), "ubimkvol /dev/ubi0 -N data -n 1 -m", kDetach}
            << QStringList{"rootfs.ubifs"} << QList<qint64>{7 * kMb}
            << QStringList{prefixed("Writing raw files"), kSyncing} << false;

        // The announced size covers both files, 2 + 3 = 5 MB, although only a.img reaches the
        // volume.
        QTest::newRow("raw volume with two files: only the first is written")
            << QVariantList{mtd("rootfs", withVolumes({volume("rootfs", 0, "static",
                                                              rawContent({rawFile("a.img", 2), rawFile("b.img", 3)}))}))}
            << QStringList{"a.img", "b.img"}
            << kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N rootfs -n 0 -m -t static", updatevol(0, "a.img"),
                                              kDetach}
            << QStringList{"a.img"} << QList<qint64>{5 * kMb} << QStringList{prefixed("Writing raw files"), kSyncing}
            << true;

        // The image is unpacked on its way into the tool, so stdin holds the plain nk.bin. No
        // erase call and no status for writing are expected for this kind of content.
        QTest::newRow("WinCE image")
            << QVariantList{mtd("data", {{"winceimage", wince("nk.bin.xz", 32, 20)}})} << QStringList{"nk.bin.xz"}
            << QStringList{"flash_wince -n 32 /dev/mtd4 -"} << QStringList{"nk.bin"} << QList<qint64>{20 * kMb}
            << QStringList{kSyncing} << false;

        // With neither size given, the announcement is 0 and the option becomes -n 64.
        QTest::newRow("WinCE image with the default non-FS size")
            << QVariantList{mtd("data", {{"winceimage", wince("nk.bin")}})} << QStringList{"nk.bin"}
            << QStringList{"flash_wince -n 64 /dev/mtd4 -"} << QStringList{"nk.bin"} << QList<qint64>{0}
            << QStringList{kSyncing} << false;

        // Sizes beyond 2 GiB in bytes (2047 MB and more); the UBI devices of
        // both entries are attached as device 0, one after the other.
        QTest::newRow("several devices in order, announcements beyond 2 GiB")
            << QVariantList{mtd("kernel", {{"content", rawContent({rawFile("zImage", 2047)})},
                                           {"winceimage", wince("nk.bin", 16, 3000)}}),
                            mtd("rootfs", withVolumes({volume("rootfs", 1024, QString(),
                                                              rawContent({rawFile("rootfs.ubifs", 100)}, 4096))})),
                            mtd("data", {{"erase", true}, {"ubivolumes", QVariantList{volume("data")}}})}
            << QStringList{"zImage", "nk.bin", "rootfs.ubifs"}
            << QStringList{"flash_erase --quiet /dev/mtd2 0 0", "nandwrite --quiet --pad /dev/mtd2 -",
                           "flash_wince -n 16 /dev/mtd2 -"}
                   + kFormatAndAttach
                   + QStringList{"ubimkvol /dev/ubi0 -N rootfs -n 0 -s 1024KiB", updatevol(0, "rootfs.ubifs"), kDetach,
                                 "flash_erase --quiet /dev/mtd4 0 0", "ubiformat /dev/mtd4 -q -y",
                                 "ubiattach -p /dev/mtd4 -d 0", "ubimkvol /dev/ubi0 -N data -n 0 -m",
                                 "ubidetach -p /dev/mtd4"}
            << QStringList{"zImage", "nk.bin", "rootfs.ubifs"}
            << QList<qint64>{5047 * kMb, 4196 * kMb, 0}
            << QStringList{prefixed("Erasing partition"), prefixed("Writing raw files"), prefixed("Writing raw files"),
                           prefixed("Erasing partition"), kSyncing} << false;
    }
    void deviceSequences()
    {
        QFETCH(QVariantList, mtddevs);
        QFETCH(QStringList, files);
        QFETCH(QStringList, expectedCalls);
        QFETCH(QStringList, expectedStdin);
        QFETCH(QList<qint64>, sizes);
        QFETCH(QStringList, statuses);
        QFETCH(bool, warnsOfSecondFile);
        putFiles(files);
        // Has to be set up before install(). Qt Test also fails the test if the announced message
        // never arrives, so this checks the warning as well as hiding it.
        if (warnsOfSecondFile)
            QTest::ignoreMessage(QtDebugMsg,
                                 "Warning: UBI volumes support only one raw file per partition. Will only flash first file.");

        SignalLog events;
        install(mtddevs, &events);

        // Compared first so that a failed run shows the writer's own message instead of a puzzling
        // difference between call lists.
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // Compares the whole list, so an extra call, a missing one or a different order fails the
        // row.
        QCOMPARE(calls(), expectedCalls);
        // In the row with several devices, kernel gives 2047 + 3000 = 5047 MB, rootfs 100 + 4096 =
        // 4196 MB and data 0. The values must arrive without being cut to 32 bits.
        QCOMPARE(events.values("size"), sizes);
        QCOMPARE(events.texts("status"), statuses);
        QList<QByteArray> expected;
        for (const QString &name : expectedStdin)
            expected << payload(name);
        const QList<QByteArray> got = received();
        // Guards the loop below, which indexes both lists with the same counter.
        QCOMPARE(got.size(), expected.size());
        // Names the pipeline whose data differs, since printing the random bytes would help
        // nobody.
        for (int i = 0; i < got.size(); ++i)
            QVERIFY2(got.at(i) == expected.at(i), qPrintable(QStringLiteral("stdin of pipeline %1 differs").arg(i)));
    }

    // Erasing or formatting the device that holds the configuration block
    // wipes the module's identity: the block must be flagged for writing
    // back. (This sandbox's MTD node cannot take it, so the flag stays set.)
    void configBlockDeviceFlagged_data()
    {
        QTest::addColumn<QVariantMap>("entry");
        QTest::addColumn<bool>("flagged");
        QTest::newRow("erase of its device") << mtd("u-boot-env", {{"erase", true}}) << true;
        // Covers the second way to lose the block: ubiformat overwrites the device without any
        // flash_erase call.
        QTest::newRow("UBI formatting of its device") << mtd("u-boot-env", withVolumes({volume("env")})) << true;
        // The counterpart rows show that the flag depends on which device is touched and is not
        // raised by every erase or format.
        QTest::newRow("erase of another device") << mtd("kernel", {{"erase", true}}) << false;
        QTest::newRow("UBI formatting of another device") << mtd("rootfs", withVolumes({volume("data")})) << false;
    }
    void configBlockDeviceFlagged()
    {
        QFETCH(QVariantMap, entry);
        QFETCH(bool, flagged);
        // init() leaves this node out. Minor 2 is the read-write minor of device 1.
        Sandbox::instance().makeNode(QStringLiteral("/dev/mtd1"), makedev(90, 2), false);

        SignalLog events;
        install({entry}, &events);

        QCOMPARE(m_configBlock->needsWrite(), flagged);
        // In the flagged rows the block cannot be put back, so the installation must not report
        // completion. The other rows have nothing to restore and finish.
        QCOMPARE(events.of("completed").size(), flagged ? 0 : 1);
    }

    // The block goes back onto its device right after that device has been
    // written, before the next device is touched: power lost from then on
    // keeps the module's identity. The erase stub leaves erased flash where
    // the node of mtd1 was (a plain file of 0xFF bytes, which the block can
    // be written to), and an erase of another device logs whether mtd1
    // holds the block at that moment.
    void configBlockBackBeforeTheNextDevice()
    {
        Sandbox &sb = Sandbox::instance();
        sb.makeNode(QStringLiteral("/dev/mtd1"), makedev(90, 2), false);
        // Gives mtd1 a page size of 2048 bytes, the unit to which the written block is padded in
        // the check at the end.
        sb.writeFile(QStringLiteral("/sys/class/mtd/mtd1/writesize"), "2048\n");
        // Taken before the installation, so the comparison does not depend on what the writer does
        // to the block object.
        const QByteArray stored = m_configBlock->storedBytes();
        // The stub is a shell script and can only compare against a file.
        QVERIFY(writeFile(QStringLiteral("/run/stored-block"), stored));
        // In "flash_erase --quiet /dev/mtd1 0 0" the device is $2. The node is removed first,
        // because a redirection would otherwise go to the device and not create a file. The
        // 1048576 bytes equal mtd1's size in /proc/mtd. For another device, cmp skips 2048 bytes
        // of mtd1 and none of the reference, then compares only the block's length.
        setScript(QStringLiteral("flash_erase"),
                  "if [ \"$2\" = /dev/mtd1 ]; then\n"
                  "  rm -f /dev/mtd1; head -c 1048576 /dev/zero | tr '\\0' '\\377' > /dev/mtd1\n"
                  "elif cmp -s -n " + QByteArray::number(stored.size()) + " -i 2048:0 /dev/mtd1 /run/stored-block; then\n"
                  "  echo 'mtd1 holds the block' >> " + QByteArray(kCallLog) + "\n"
                  "else\n"
                  "  echo 'mtd1 lacks the block' >> " + QByteArray(kCallLog) + "\n"
                  "fi\n");

        SignalLog events;
        install({mtd("u-boot-env", {{"erase", true}}), mtd("kernel", {{"erase", true}})}, &events);

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // The stub logs its call before running the extra script, so the finding about mtd1
        // follows the erase of mtd2. A block written back only at the end would give "mtd1 lacks
        // the block" here.
        QCOMPARE(calls(), (QStringList{"flash_erase --quiet /dev/mtd1 0 0", "flash_erase --quiet /dev/mtd2 0 0",
                                       "mtd1 holds the block"}));
        // Written once, a page: the block and 0xFF padding.
        const QByteArray raw = m_configBlock->rawBlock();
        // Reads two pages from offset 2048. The first must hold the block filled up with 0xFF, and
        // the second must still be erased, which shows that writing stopped after one page.
        QCOMPARE(readAt(QStringLiteral("/dev/mtd1"), 2048, 4096),
                 raw + QByteArray(2048 - raw.size(), char(0xFF)) + QByteArray(2048, char(0xFF)));
        // A successful write must also lower the flag, or the block would still count as pending.
        QVERIFY(!m_configBlock->needsWrite());
    }

    // ------------------------------------------------------------ failures

    void failures_data()
    {
        QTest::addColumn<QVariantList>("mtddevs");
        QTest::addColumn<QStringList>("files");
        // An empty name leaves the stubs as they are; the failure then comes from a file that does
        // not exist.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QByteArray>("script"); // run by that tool after logging its call
        QTest::addColumn<QString>("error");     // exact, or a prefix when ending in "*"
        QTest::addColumn<QStringList>("expectedCalls");

        // The second device is there to be left alone: its erase must not show up in the expected
        // calls of a row that fails on the first.
        const QVariantList rawKernelThenData{mtd("kernel", withContent(rawContent({rawFile("zImage")}))),
                                             mtd("data", {{"erase", true}})};
        const QVariantList ubiRootfs{mtd("rootfs", withVolumes({volume("rootfs", 0, QString(),
                                                                       rawContent({rawFile("rootfs.ubifs")}))}))};
        // Three volumes leave room for a failure in the middle: one volume is already written, one
        // fails, and one must never be reached.
        const QVariantList threeVolumes{
            mtd("rootfs", withVolumes({volume("first", 1024, QString(), rawContent({rawFile("first.img")})),
                                       volume("second", 1024), volume("third")}))};
        const QVariantList ubifsVolume{mtd("rootfs", withVolumes({volume("root", 0, QString(), ubifsContent())}))};
        // The calls up to and including the mount. Rows add what must follow, which depends on
        // whether the mount succeeded.
        const QStringList ubifsMade = kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N root -n 0 -m",
                                                                     "mkfs.ubifs /dev/ubi0_0",
                                                                     "mount -t ubifs /dev/ubi0_0 /run/media/tmp"};

        // The error text is a heading with the exit code, then the tool's output on a new line.
        // This stub prints to stdout, which must be reported too.
        QTest::newRow("erase fails") << rawKernelThenData << QStringList{"zImage"} << "flash_erase"
                                     << QByteArray("echo 'flash_erase: error!: bad eraseblock'; exit 1")
                                     << "Erasing flash failed (exited with code 1)\nflash_erase: error!: bad eraseblock"
                                     << QStringList{"flash_erase --quiet /dev/mtd2 0 0"};
        // Here the message goes to stderr, and the pipeline must still bring it into the error
        // text. The list ends at nandwrite, so the erase of mtd4 never ran.
        QTest::newRow("nandwrite fails: no later device is touched")
            << rawKernelThenData << QStringList{"zImage"} << "nandwrite"
            << QByteArray("echo 'nandwrite: error!: write failed' >&2; exit 1")
            << "Error downloading or writing image (exited with code 1)\nnandwrite: error!: write failed"
            << QStringList{"flash_erase --quiet /dev/mtd2 0 0", "nandwrite --quiet --pad /dev/mtd2 -"};
        // The tool prints nothing, so only the start of the message is pinned down.
        QTest::newRow("flash_wince fails") << QVariantList{mtd("data", {{"winceimage", wince("nk.bin")}})}
                                           << QStringList{"nk.bin"} << "flash_wince" << QByteArray("exit 3")
                                           << "Error downloading or writing image*"
                                           << QStringList{"flash_wince -n 64 /dev/mtd4 -"};
        // Nothing is attached yet at this point, so a detach call would act on something the
        // writer did not set up.
        QTest::newRow("format fails: nothing attached, nothing detached")
            << ubiRootfs << QStringList{"rootfs.ubifs"} << "ubiformat"
            << QByteArray("echo 'ubiformat: error!: please, first detach mtd3 from ubi0'; exit 1")
            << "Formatting UBI partition failed! (exited with code 1)\nubiformat: error!: please, first detach mtd3 from ubi0"
            << QStringList{"ubiformat /dev/mtd3 -q -y"};
        QTest::newRow("attach fails: nothing detached")
            << ubiRootfs << QStringList{"rootfs.ubifs"} << "ubiattach"
            << QByteArray("echo 'ubiattach: error!: cannot attach mtd3'; exit 1")
            << "Attaching UBI failed! (exited with code 1)\nubiattach: error!: cannot attach mtd3" << kFormatAndAttach;
        // The stub behaves as the kernel does while another MTD device holds
        // UBI device 0: a request for number 0 fails, an attach without a
        // number succeeds as ubi1, where "/dev/ubi0" would be the wrong
        // partition.
        QTest::newRow("UBI device 0 is taken by another partition")
            << ubiRootfs << QStringList{"rootfs.ubifs"} << "ubiattach"
            << QByteArray("want=; while [ $# -gt 0 ]; do [ \"$1\" = -d ] && want=$2; shift; done\n"
                          "if [ \"$want\" = 0 ]; then echo 'ubiattach: error!: UBI device number 0 is already taken';"
                          " exit 1; fi\n"
                          "echo 'UBI device number 1, total 2048 LEBs'")
            << "Attaching UBI failed! (exited with code 1)\nubiattach: error!: UBI device number 0 is already taken" << kFormatAndAttach;
        // $n counts the calls of ubimkvol, so only the second volume fails. The first one is
        // complete by then, the third is never tried, and the device is released.
        QTest::newRow("second of three volumes cannot be created: detached all the same")
            << threeVolumes << QStringList{"first.img"} << "ubimkvol"
            << QByteArray("if [ \"$n\" = 2 ]; then echo 'ubimkvol: error!: not enough space'; exit 1; fi")
            << "Creating UBI volume failed! (exited with code 1)\nubimkvol: error!: not enough space"
            << kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N first -n 0 -s 1024KiB", updatevol(0, "first.img"),
                                              "ubimkvol /dev/ubi0 -N second -n 1 -s 1024KiB", kDetach};
        // The failure hits the first volume's data, so no ubimkvol call for the second may follow,
        // only the detach.
        QTest::newRow("volume content fails: detached all the same")
            << threeVolumes << QStringList{"first.img"} << "ubiupdatevol"
            << QByteArray("echo 'ubiupdatevol: error!: cannot write' >&2; exit 1")
            << "Error downloading or writing image (exited with code 1)\nubiupdatevol: error!: cannot write"
            << kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N first -n 0 -s 1024KiB", updatevol(0, "first.img"),
                                              kDetach};
        // The size of a missing file comes out as 0 and ubiupdatevol is still started. Its stub is
        // not told to fail, so the error must come from the reading end of the pipeline.
        QTest::newRow("missing local volume file") << ubiRootfs << QStringList() << QString() << QByteArray()
                                                   << "Error downloading or writing image*"
                                                   << kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N rootfs -n 0 -m",
                                                                                     "ubiupdatevol /dev/ubi0_0 --size=0 -",
                                                                                     kDetach};
        // There is no umount in the list, since a failed mount leaves nothing to unmount.
        QTest::newRow("mount fails: detached all the same")
            << ubifsVolume << QStringList() << "mount" << QByteArray("echo 'mount: wrong fs type'; exit 32")
            << "Error mounting file system (exited with code 32)\nmount: wrong fs type" << ubifsMade + kDetach;
        // The failed umount is tried once, and the detach follows regardless.
        QTest::newRow("unmount fails: detached all the same")
            << ubifsVolume << QStringList() << "umount" << QByteArray("echo 'umount: target is busy'; exit 32")
            << "Error unmounting file system (exited with code 32)\numount: target is busy"
            << ubifsMade + "umount /run/media/tmp" + kDetach;
        // The archive does not exist. Clean-up has to run in reverse order of set-up: first
        // umount, then detach, as a mounted volume keeps its UBI device busy.
        QTest::newRow("extraction fails: unmounted and detached all the same")
            << QVariantList{mtd("rootfs", withVolumes({volume("root", 0, QString(), ubifsContent("missing.tar"))}))}
            << QStringList() << QString() << QByteArray() << "Error downloading or writing image*"
            << ubifsMade + "umount /run/media/tmp" + kDetach;
    }
    void failures()
    {
        QFETCH(QVariantList, mtddevs);
        QFETCH(QStringList, files);
        QFETCH(QString, tool);
        QFETCH(QByteArray, script);
        QFETCH(QString, error);
        QFETCH(QStringList, expectedCalls);
        putFiles(files);
        // Replaces the stub's earlier script but keeps the logging that setScript() puts in front.
        if (!tool.isEmpty())
            setScript(tool, script);

        SignalLog events;
        install(mtddevs, &events);

        const QStringList errors = events.texts("error");
        // Exactly one error is expected: trouble during clean-up or a consequence of the first
        // failure must not be reported as another.
        QCOMPARE(errors.size(), 1);
        // The asterisk is a marker of this table and is cut off before comparing. On a mismatch
        // the full message is printed.
        if (error.endsWith(QLatin1Char('*')))
            QVERIFY2(errors.first().startsWith(error.chopped(1)), qPrintable(errors.first()));
        else
            QCOMPARE(errors.first(), error);
        QCOMPARE(events.of("completed").size(), 0);
        QCOMPARE(calls(), expectedCalls);
    }

    // ------------------------------------------- refused before any change

    void combinations_data()
    {
        QTest::addColumn<QVariantList>("mtddevs");
        QTest::addColumn<QString>("error"); // empty: the image is installed

        const QVariantMap ubiVolumes = withVolumes({volume("rootfs")});
        // QVariantMap copies by value, so each variant starts from the same volumes and ubiVolumes
        // itself stays unchanged.
        QVariantMap rawAndUbi = ubiVolumes;
        rawAndUbi.insert("content", rawContent({rawFile("boot.img")}));
        QVariantMap otherProductRawAndUbi = ubiVolumes;
        otherProductRawAndUbi.insert("content", rawContent({rawFile("boot.img", 0, QString(), {"0041"})}));
        QVariantMap ubiAndWince = ubiVolumes;
        ubiAndWince.insert("winceimage", wince("nk.bin"));

        // The first entry is valid and would erase mtd2. As no call is expected, the row shows
        // that the whole list is checked before the first device is touched.
        QTest::newRow("raw files and UBI volumes on one device")
            << QVariantList{mtd("kernel", {{"erase", true}}), mtd("rootfs", rawAndUbi)}
            << "MTD device 'rootfs' cannot take both raw files and UBI volumes: formatting it for UBI would wipe the "
               "raw files";
        QTest::newRow("UBI volumes and a WinCE image on one device")
            << QVariantList{mtd("rootfs", ubiAndWince)}
            << "MTD device 'rootfs' cannot take both UBI volumes and a WinCE image: the WinCE image would overwrite "
               "the volumes";
        // Options without a start count as start 0, so "--noecc" does not separate the second file
        // from the first.
        QTest::newRow("two raw files without a start")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage"), rawFile("dtb.img", 0, "--noecc")})))}
            << "Raw files 'zImage' and 'dtb.img' of MTD device 'kernel' would be written over the same pages: each "
               "needs its own start in \"nandwrite_options\"";
        // "-s 0" names the same place as no option at all.
        QTest::newRow("an explicit start at 0 beside a file without start")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage"), rawFile("dtb.img", 0, "-s 0")})))}
            << "Raw files 'zImage' and 'dtb.img' of MTD device 'kernel' would be written over the same pages: each "
               "needs its own start in \"nandwrite_options\"";
        // The starts must be compared as numbers and not as text: 0x100000 is 1048576.
        QTest::newRow("the same start in hex and decimal")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage", 0, "--start=0x100000"),
                                                                 rawFile("dtb.img", 0, "-s 1048576")})))}
            << "Raw files 'zImage' and 'dtb.img' of MTD device 'kernel' would be written over the same pages: each "
               "needs its own start in \"nandwrite_options\"";
        // The offending file sits on the second device, and the valid first device must remain
        // untouched as well.
        QTest::newRow("compressed raw file for a UBI volume, on a later device")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage")}))),
                            mtd("rootfs", withVolumes({volume("rootfs", 0, QString(),
                                                              rawContent({rawFile("rootfs.ubifs.gz")}))}))}
            << "Raw file 'rootfs.ubifs.gz' of UBI volume 'rootfs' on MTD device 'rootfs' is compressed: UBI volumes "
               "take only uncompressed raw files";
        // The order is what makes this wrong: the erase would come after the kernel was written.
        // The last row of this table has it the other way round and is accepted.
        QTest::newRow("a later entry for a device already written")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage")}))), mtd("kernel", {{"erase", true}})}
            << "MTD device 'kernel' is listed more than once: a later entry would destroy what an earlier one wrote";

        // The starts are 0, 0x700000 and 0x780000. They all differ, and each lies within the 8 MiB
        // of the device.
        QTest::newRow("accepted: raw files with their own starts")
            << QVariantList{mtd("kernel", withContent(rawContent({rawFile("zImage"), rawFile("dtb.img", 0, "-s 0x700000"),
                                                                 rawFile("boot.img", 0, "--start=0x780000")})))}
            << QString();
        // The product filter has to apply before the check: once the foreign file is dropped, only
        // the UBI volumes remain.
        QTest::newRow("accepted: raw files for other products only, beside UBI volumes")
            << QVariantList{mtd("rootfs", otherProductRawAndUbi)} << QString();
        // The compressed file is dropped by the filter, which leaves rootfs.ubifs as the volume's
        // only file.
        QTest::newRow("accepted: a compressed volume file for another product")
            << QVariantList{mtd("rootfs",
                                withVolumes({volume("rootfs", 0, QString(),
                                                    rawContent({rawFile("other.ubifs.gz", 0, QString(), {"0041"}),
                                                                rawFile("rootfs.ubifs")}))}))}
            << QString();
        // An earlier entry that only erases has written nothing that the later one could destroy.
        QTest::newRow("accepted: an erase before the device's content")
            << QVariantList{mtd("kernel", {{"erase", true}}), mtd("kernel", withContent(rawContent({rawFile("zImage")})))}
            << QString();
    }
    void combinations()
    {
        QFETCH(QVariantList, mtddevs);
        QFETCH(QString, error);
        // Every file the rows refer to exists, except where the product filter drops it anyway, so
        // a refusal cannot be mistaken for a missing file.
        putFiles({"zImage", "dtb.img", "boot.img", "nk.bin", "rootfs.ubifs", "rootfs.ubifs.gz", "other.ubifs.gz"});

        SignalLog events;
        install(mtddevs, &events);

        if (error.isEmpty()) {
            QCOMPARE(events.texts("error"), QStringList());
            QCOMPARE(events.of("completed").size(), 1);
            // It is enough that tools ran at all; the exact sequences are the business of
            // deviceSequences().
            QVERIFY(!calls().isEmpty());
            return;
        }
        QCOMPARE(events.texts("error"), QStringList(error));
        QCOMPARE(events.of("completed").size(), 0);
        // Refused before the first device: no tool ran, nothing announced.
        QCOMPARE(calls(), QStringList());
        QCOMPARE(events.of("size").size(), 0);
        QCOMPARE(events.texts("status"), QStringList());
    }

    // ---------------------------------------------- volume data from servers

    void remoteVolumeSize_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain server") << QString() << true;
        QTest::newRow("lower-case header names") << "lowerheaders/" << true;
        // The redirect response has a length of its own. Taking that one would put a wrong --size
        // into the ubiupdatevol call.
        QTest::newRow("redirect: the final response's length") << "redirect/302/" << true;
        QTest::newRow("not found: never the error page's length") << "status/404/" << false;
        QTest::newRow("server error") << "status/500/" << false;
    }
    void remoteVolumeSize()
    {
        QFETCH(QString, route);
        QFETCH(bool, found);
        // The file is placed only in the served folder, so a wrong fallback to the image folder
        // would fail.
        putFiles({"rootfs.ubifs"}, true);
        // Lives until the end of the test, so it is up during both the size request and the
        // download.
        HttpTestServer server(m_served);
        QVERIFY(server.isRunning());
        const QString baseUrl = server.url(route);

        SignalLog events;
        install({mtd("rootfs", withVolumes({volume("rootfs", 0, QString(), rawContent({rawFile("rootfs.ubifs")}))}))},
                &events, baseUrl, SOURCE_NETWORK);

        // The volume is created before the size is requested, so these calls appear even if the
        // server refuses.
        const QStringList made = kFormatAndAttach + QStringList{"ubimkvol /dev/ubi0 -N rootfs -n 0 -m"};
        if (found) {
            QCOMPARE(events.texts("error"), QStringList());
            // The expected --size is the true payload size, which the writer can only learn from
            // the server, since the description gives none.
            QCOMPARE(calls(), made + updatevol(0, "rootfs.ubifs") + kDetach);
            const QList<QByteArray> got = received();
            QCOMPARE(got.size(), 1);
            QVERIFY(got.first() == payload("rootfs.ubifs"));
        } else {
            // Why, as curl says it; never the error page.
            const QString status = route.mid(7, 3);
            // The route doubles as the expected status: from "status/404/", mid(7, 3) cuts out
            // "404". Exit code 22 is the one curl uses for an HTTP error when told to fail on it.
            QCOMPARE(events.texts("error"),
                     QStringList(QStringLiteral("Failed to get size of file at URL ") + baseUrl
                                 + "rootfs.ubifs (exited with code 22)\ncurl: (22) The requested URL returned error: "
                                 + status));
            // Without a size ubiupdatevol must not start, but the attached device still has to be
            // released.
            QCOMPARE(calls(), made + kDetach);
        }
    }

    // ------------------------------------------------------------ options

    // Options reach nandwrite as separate words, never as shell text; words
    // that are no option of nandwrite are refused before anything runs.
    void nandwriteOptionsStayArguments_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QStringList>("words"); // empty: refused
        // Leading, trailing and mixed white space must not produce empty words, and the combined
        // short options "-pq" stay one word.
        QTest::newRow("several options, any white space")
            << "  --noecc\t--start=0x20000 -s 4096 -pq " << QStringList{"--noecc", "--start=0x20000", "-s", "4096", "-pq"};
        QTest::newRow("command after a semicolon") << "--noecc; touch /var/volatile/pwned" << QStringList();
        QTest::newRow("command substitution") << "$(touch /var/volatile/pwned)" << QStringList();
        QTest::newRow("backticks") << "`touch /var/volatile/pwned`" << QStringList();
        QTest::newRow("redirection") << "> /var/volatile/pwned" << QStringList();
        // Quotes have no shell meaning here: they belong to the word, which then is no option of
        // nandwrite.
        QTest::newRow("quotes") << "'--start=1' \"x\"" << QStringList();
        // A word that is no option would take the place of the device argument, so it is refused
        // even next to a valid option.
        QTest::newRow("another device") << "--pad /dev/mtd0" << QStringList();
        QTest::newRow("another input") << "--noecc /var/volatile/other.img" << QStringList();
        QTest::newRow("help writes nothing and succeeds") << "--help" << QStringList();
        // In "--start /dev/mtd2 -" the device name would be read as the value of --start, so the
        // option must bring its own value.
        QTest::newRow("start without a value takes the device") << "--start" << QStringList();
    }
    void nandwriteOptionsStayArguments()
    {
        QFETCH(QString, options);
        QFETCH(QStringList, words);
        putFiles({"zImage"});

        SignalLog events;
        install({mtd("kernel", withContent(rawContent({rawFile("zImage", 0, options)})))}, &events);

        // Checked before the branch, so it covers both refused and accepted options.
        QVERIFY(!QFileInfo::exists("/var/volatile/pwned"));
        if (words.isEmpty()) {
            QCOMPARE(events.texts("error").size(), 1);
            // Only the file name and the key are pinned down; the reason that follows differs
            // between the rows.
            QVERIFY2(events.texts("error").first().contains("Raw file 'zImage': \"nandwrite_options\" "),
                     qPrintable(events.texts("error").first()));
            QCOMPARE(events.of("completed").size(), 0);
            QCOMPARE(calls(), QStringList());
            return;
        }
        QCOMPARE(events.texts("error"), QStringList());
        // Uses the stub's own record instead of the shared log, because the log joins arguments
        // with spaces and could not show whether words stayed separate.
        const QList<ToolCall> nandwrite = m_stubs.value("nandwrite").calls();
        QCOMPARE(nandwrite.size(), 1);
        // The given words come after the fixed options and before the device, in the order in
        // which they were written.
        const QStringList expected = QStringList({"--quiet", "--pad"}) + words + QStringList({"/dev/mtd2", "-"});
        // mid(1) drops the tool's own name from argv.
        QCOMPARE(nandwrite.first().argv.mid(1), expected);
        QVERIFY(nandwrite.first().stdinData == payload("zImage"));
        QVERIFY(!QFileInfo::exists("/var/volatile/pwned"));
    }

    // ------------------------------------------------------------- UBIFS

    void ubifsVolume_data()
    {
        QTest::addColumn<QVariantMap>("content");
        QTest::addColumn<QStringList>("written"); // files below the mount point, while it was mounted
        QTest::addColumn<int>("mkfsExit");
        // An entry is source:directory, so extra.cfg lands in etc/app. With a third field of 1 the
        // archive is unpacked: the volume holds opt/tool and not opt/tools.tar. The expected names
        // are in sorted order, to match the listing.
        QTest::newRow("archive and file list")
            << ubifsContent("root.tar.gz", {"extra.cfg:/etc/app", "tools.tar:opt:1"})
            << QStringList{"bin/app", "etc/app/extra.cfg", "etc/hostname", "opt/tool"} << 0;
        QTest::newRow("neither archive nor file list") << ubifsContent() << QStringList() << 0;
        // The exit code 1 must lead neither to an error nor to an early stop: the mount and the
        // extraction still follow.
        QTest::newRow("mkfs.ubifs failure is not reported by itself")
            << ubifsContent("root.tar.gz") << QStringList{"bin/app", "etc/hostname"} << 1;
    }
    void ubifsVolume()
    {
        QFETCH(QVariantMap, content);
        QFETCH(QStringList, written);
        QFETCH(int, mkfsExit);

        Sandbox &sb = Sandbox::instance();
        // The trees are built outside the image folder, so the writer can reach their files only
        // through the archives.
        const QString tree = sb.makeTempDir(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + "/etc") && QDir().mkpath(tree + "/bin"));
        QVERIFY(writeFile(tree + "/etc/hostname", "module\n"));
        QVERIFY(writeFile(tree + "/bin/app", payload("app")));
        // -C makes the names in the archive relative to the tree, so they unpack directly below
        // the mount point.
        QCOMPARE(QProcess::execute("tar", {"-czf", m_folder + "/root.tar.gz", "-C", tree, "etc", "bin"}), 0);
        const QString tools = sb.makeTempDir(QStringLiteral("tools"));
        QVERIFY(writeFile(tools + "/tool", "#!/bin/sh\n"));
        QCOMPARE(QProcess::execute("tar", {"-cf", m_folder + "/tools.tar", "-C", tools, "tool"}), 0);
        QVERIFY(writeFile(m_folder + "/extra.cfg", "key=value\n"));

        // Only the exit code changes, so the call is still logged in the failing row.
        m_stubs["mkfs.ubifs"].setExitCode(mkfsExit);
        // What the volume holds when it is unmounted.
        setScript("umount", "(cd /run/media/tmp && find . -type f | cut -c3- | sort) > /run/at-umount");

        SignalLog events;
        install({mtd("rootfs", withVolumes({volume("root", 0, QString(), content)}))}, &events);

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // The sequence is the same for all rows: neither missing content nor a failing mkfs.ubifs
        // changes which tools run.
        const QStringList expected =
            kFormatAndAttach
            + QStringList({"ubimkvol /dev/ubi0 -N root -n 0 -m", "mkfs.ubifs /dev/ubi0_0",
                           "mount -t ubifs /dev/ubi0_0 /run/media/tmp", "umount /run/media/tmp", kDetach});
        QCOMPARE(calls(), expected);
        QCOMPARE(events.texts("status"), QStringList({prefixed("Creating filesystem (ubifs)"),
                                                      prefixed("Extracting file(s)"), kSyncing}));
        // The listing was taken inside the umount stub, which shows that extraction had finished
        // before unmounting. The stub cuts the leading "./" from each name, and an empty volume
        // gives an empty list.
        QCOMPARE(loggedLines("/run/at-umount"), written);
        if (written.contains("bin/app")) {
            // Still readable here because neither mount nor umount really did anything.
            QFile app(QString::fromLatin1(kMountPoint) + "/bin/app");
            QVERIFY(app.open(QIODevice::ReadOnly));
            QVERIFY(app.readAll() == payload("app"));
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included below
// it.
ZARN_SANDBOX_TEST_MAIN(TestMtdWriter)
#include "tst_mtdwriter.moc"
