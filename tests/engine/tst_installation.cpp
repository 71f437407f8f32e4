// Whole installations through MultiImageWriteThread on loop devices: the
// bytes on the device, the signals, and every way an installation can fail.

#include "configblock.h"
#include "contentinfo.h"
#include "httptestserver.h"
#include "imagesource.h"
#include "installrules.h"
#include "installtest.h"
#include "moduleinformation.h"
#include "rawfileinfo.h"
#include "testmain.h"
#include "writepipeline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThreadPool>

#include <algorithm>
#include <sys/sysmacros.h>

#include <memory>

using namespace zarn::test;
using namespace enginetest;

namespace {

// Writes an image.json, runs the writer on it and compares the device, the signal log and the
// traces of helper programs with what was expected. init() gives each row a new 16 MiB loop
// device, an image folder, a folder for the HTTP server, a configuration block and a module. A
// slot places content with putFile(), describes it through rawfile(), rawBlockdev() and
// description(), and calls runWriter(). Only after that has returned are the log and the device
// read, the device against bytes put together in memory.
const qint64 kDeviceSize = 16 << 20;
const char kImageName[] = "Test Image";
// 5242887, deliberately no multiple of 512 or of a larger block size: the position has to be
// honoured to the byte. The two MiB written there end at 7340039, clear of the other two files.
const qint64 kSecondOffset = (5 << 20) + 7;

// Keys without a value are left out of the map instead of being stored empty, so the writer sees
// them as absent. An invalid QVariant means no offset, which is different from an offset of 0.
QVariantMap rawfile(const QString &name, const QVariant &offset = QVariant(), const QString &ddOptions = QString(),
                    const QStringList &productIds = QStringList())
{
    QVariantMap m{{QStringLiteral("filename"), name}};
    if (offset.isValid())
        m.insert(QStringLiteral("offset"), offset);
    // Tests for null, not for empty: an empty string would be stored as "dd_options", while a null
    // one leaves the key out.
    if (!ddOptions.isNull())
        m.insert(QStringLiteral("dd_options"), ddOptions);
    if (!productIds.isEmpty())
        m.insert(QStringLiteral("product_ids"), productIds);
    return m;
}

// The name can be replaced to point at a device that is missing or of the wrong type. "erase" is
// stored only when it is true.
QVariantMap rawBlockdev(const QVariantList &rawfiles, const QString &name = QStringLiteral("emmc"), bool erase = false)
{
    QVariantMap content{{QStringLiteral("filesystem_type"), QStringLiteral("raw")}, {QStringLiteral("rawfiles"), rawfiles}};
    QVariantMap dev{{QStringLiteral("name"), name}, {QStringLiteral("content"), content}};
    if (erase)
        dev.insert(QStringLiteral("erase"), true);
    return dev;
}

QVariantMap description(const QVariantList &blockdevs, const QVariantMap &extra = QVariantMap())
{
    QVariantMap d{{QStringLiteral("config_format"), 1},
                  {QStringLiteral("name"), QString::fromLatin1(kImageName)},
                  {QStringLiteral("description"), QStringLiteral("engine test image")},
                  {QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0040")}},
                  {QStringLiteral("blockdevs"), blockdevs}};
    // Inserted last, so an entry in extra replaces the default under the same key.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        d.insert(it.key(), it.value());
    return d;
}

// Covers three ways of placing a file: no offset, an odd offset with a compressed file, and a
// negative offset counted from the end of the device. On 16 MiB, -512 means 16776704.
QVariantList standardRawfiles()
{
    return {rawfile(QStringLiteral("first.img")), rawfile(QStringLiteral("second.img.zst"), kSecondOffset),
            rawfile(QStringLiteral("tail.img"), -512)};
}

} // namespace

class TestInstallation : public QObject
{
    Q_OBJECT

    std::unique_ptr<LoopDevice> m_emmc;
    QString m_folder;  // the image folder (description, scripts, local content)
    QString m_served;  // what the test server serves
    // The device's content before the writer runs, and the starting point for each expected
    // content that was not erased.
    QByteArray m_initial;
    QByteArray m_first, m_second, m_tail;
    std::unique_ptr<ConfigBlock> m_configBlock;
    std::unique_ptr<ModuleInformation> m_module;

    // Uses the decompressed bytes of the second file although the folder holds it as .zst. Each
    // replace() puts in as many bytes as it takes out, so the result keeps the size of the device.
    QByteArray expectedStandardDevice() const
    {
        QByteArray e = m_initial;
        e.replace(0, m_first.size(), m_first);
        e.replace(int(kSecondOffset), m_second.size(), m_second);
        e.replace(int(kDeviceSize - 512), 512, m_tail);
        return e;
    }
    // Counts decompressed bytes: 1048699 + 2097152 + 512 = 3146363. Progress has to end at exactly
    // this value, whatever the size of the .zst file.
    qint64 standardTotal() const { return m_first.size() + m_second.size() + m_tail.size(); }

    // The flag chooses between the served folder and the image folder. Descriptions and scripts
    // belong in the image folder even when the content is remote.
    void putFile(const QString &name, const QByteArray &data, bool remote)
    {
        QVERIFY(writeFile((remote ? m_served : m_folder) + QLatin1Char('/') + name, data));
    }
    void putStandardFiles(bool remote)
    {
        putFile(QStringLiteral("first.img"), m_first, remote);
        putFile(QStringLiteral("second.img.zst"), compress(QStringLiteral("zstd"), m_second), remote);
        putFile(QStringLiteral("tail.img"), m_tail, remote);
    }
    // Reads the whole device through its node, so what is compared is what a reader of the device
    // would get.
    QByteArray device() const { return readDevice(m_emmc->path(), kDeviceSize); }

    // Kept apart from init() because configBlockWrittenBackAfterLaterFailure() has to make the
    // module again once its boot device exists.
    void makeModule()
    {
        m_module = std::make_unique<ModuleInformation>(QStringLiteral("i.MX8MM"), QList<quint16>{}, STORAGE_EMMC, true, true);
    }

private slots:
    void initTestCase()
    {
        m_first = randomBytes((1 << 20) + 123, 1);
        // The second half is zeros on a device filled with 0x5A. If zeros were skipped instead of
        // written, the old bytes would stay there and the comparison would fail.
        m_second = randomBytes(1 << 20, 2) + QByteArray(1 << 20, '\0');
        m_tail = randomBytes(512, 3);
    }

    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        const QString backing = sb.makeTempDir(QStringLiteral("emmc")) + QStringLiteral("/emmc.img");
        m_initial = QByteArray(int(kDeviceSize), char(0x5A));
        QVERIFY(writeFile(backing, m_initial));
        m_emmc = std::make_unique<LoopDevice>(backing);
        QVERIFY(m_emmc->isValid());
        m_emmc->addAlias(QStringLiteral("mmcblk0"));
        // Descriptions can now name the device either way: "emmc" through this link or "mmcblk0"
        // through the alias.
        sb.makeSymlink(QStringLiteral("mmcblk0"), QStringLiteral("/dev/emmc"));
        m_folder = sb.makeTempDir(QStringLiteral("image"));
        m_served = sb.makeTempDir(QStringLiteral("served"));
        m_configBlock.reset(ConfigBlock::createUserConfigBlock(40, QStringLiteral("V1.1A"), QStringLiteral("01234567")));
        // The writer then has no block to write on its own account. Two slots further down set or
        // provoke the flag on purpose.
        m_configBlock->clearNeedsWrite();
        makeModule();
    }

    void cleanup()
    {
        m_module.reset();
        m_emmc.reset();
        // A test may have changed the system's shells.
        forgetPipelineShell();
    }

    // This machine's "sh" is dash, without pipefail: with no bash either,
    // nothing could tell a failed download from a written image, and the
    // installation ends before the prepare script and any device.
    void noShellWithPipefail()
    {
        Sandbox &sb = Sandbox::instance();
        putStandardFiles(false);
        putFile(QStringLiteral("prepare.sh"), "touch /var/volatile/prepare-ran\n", false);
        // The erase is asked for so that one done too early would be visible: the device would no
        // longer hold its 0x5A bytes.
        QVERIFY(writeJson(m_folder + "/image.json",
                          description({rawBlockdev(standardRawfiles(), QStringLiteral("emmc"), true)},
                                      {{QStringLiteral("prepare_script"), QStringLiteral("prepare.sh")}})));
        // A stand-in that cannot even start (its own interpreter would be
        // itself).
        sb.stubTool(QStringLiteral("/bin/bash"));
        // Has to follow the stub and precede the writer; otherwise a shell found for an earlier
        // test could still be in use.
        forgetPipelineShell();

        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        // Comes before the checks, because a failing QCOMPARE leaves the slot at once and the
        // stubbed /bin/bash would otherwise still be in place.
        sb.reset();

        QCOMPARE(events.texts("error"), QStringList("No shell with pipefail found"));
        // One event in all: not even a status text may come before the error.
        QCOMPARE(events.events().size(), 1);
        QVERIFY(!QFile::exists("/var/volatile/prepare-ran"));
        QCOMPARE(firstDifference(device(), m_initial), qint64(-1));
    }

    // ------------------------------------------------------------ success

    void writesRawContent_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("route"); // server path in front of the file names
        QTest::newRow("from the image folder") << false << QString();
        QTest::newRow("from an image server") << true << QString();
        QTest::newRow("from an image server, redirected") << true << "redirect/302/";
    }
    void writesRawContent()
    {
        QFETCH(bool, remote);
        QFETCH(QString, route);
        putStandardFiles(remote);
        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev(standardRawfiles())})));
        const QString log = Sandbox::instance().makeTempDir(QStringLiteral("httplog")) + "/requests";
        // Runs in the local row as well. Its request log is what proves that a local image asks
        // for nothing, and it lies outside the served folder.
        HttpTestServer server(m_served, log);
        QVERIFY(server.isRunning());

        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        // The server's address is passed in each row, so only the source argument tells the writer
        // where to take the files from.
        writer.setImage(m_folder, QStringLiteral("image.json"), server.url(route), remote ? SOURCE_NETWORK : SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));

        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QCOMPARE(events.events().last().kind, QString("completed"));
        // Three files give a single "Writing raw files", and no erase is reported because the
        // description asks for none.
        QCOMPARE(events.texts("status"),
                 QStringList({QString(kImageName) + ": Writing raw files", QString("Finish writing (syncing)")}));

        const QList<qint64> progress = events.values("progress");
        QVERIFY(!progress.isEmpty());
        // Equal neighbours are allowed. The value runs on over all three files and does not start
        // again with each one, which is why the last one equals the sum.
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY2(progress[i] >= progress[i - 1], "progress went backwards");
        QCOMPARE(progress.last(), standardTotal());

        QCOMPARE(firstDifference(device(), expectedStandardDevice()), qint64(-1));

        // A local image never asks the server; a remote one fetches every file.
        QFile requests(log);
        requests.open(QIODevice::ReadOnly);
        const QByteArray asked = requests.readAll();
        // Three files are three requests. With the redirect each file is asked for twice, once at
        // the redirecting path and once at its target, which makes six.
        QCOMPARE(asked.count("GET /"), remote ? (route.isEmpty() ? 3 : 6) : 0);
    }

    // xz decodes a file of several blocks on several threads, and a file of
    // one block (or of several streams) as before: the device must hold the
    // same bytes either way.
    void xzImagesOfEveryShape_data()
    {
        QTest::addColumn<QString>("options"); // xz's, for each stream
        QTest::addColumn<int>("streams");
        QTest::addColumn<bool>("severalBlocks");
        QTest::newRow("one block") << "-T1" << 1 << false;
        // The data has 3145851 bytes, which is twelve blocks of 262144 and 123 bytes more:
        // thirteen blocks, the last one short.
        QTest::newRow("blocks of 256 KiB") << "-T0 --block-size=256KiB" << 1 << true;
        QTest::newRow("two streams of several blocks") << "-T0 --block-size=256KiB" << 2 << true;
    }
    void xzImagesOfEveryShape()
    {
        QFETCH(QString, options);
        QFETCH(int, streams);
        QFETCH(bool, severalBlocks);
        const QByteArray data = m_second + m_first; // not a whole number of blocks long
        QByteArray file;
        // Rounded down: for two streams 1572925 bytes. The last stream takes all that is left,
        // here one byte more, so nothing is lost by the division.
        const int part = data.size() / streams;
        for (int i = 0; i < streams; ++i) {
            QProcess xz;
            xz.start(QStringLiteral("xz"), options.split(QLatin1Char(' ')) + QStringList{QStringLiteral("-c")});
            QVERIFY(xz.waitForStarted());
            xz.write(i + 1 < streams ? data.mid(i * part, part) : data.mid(i * part));
            xz.closeWriteChannel();
            QVERIFY(xz.waitForFinished(60000));
            QCOMPARE(xz.exitCode(), 0);
            // Complete xz streams written one after the other form a valid file, so appending is
            // all that the two-stream row needs.
            file += xz.readAllStandardOutput();
        }
        putFile(QStringLiteral("image.img.xz"), file, false);
        // The fixture is what the row says it is.
        QProcess list;
        list.start(QStringLiteral("xz"), {QStringLiteral("--robot"), QStringLiteral("--list"), m_folder + "/image.img.xz"});
        QVERIFY(list.waitForFinished(60000));
        const QList<QByteArray> lines = list.readAllStandardOutput().split('\n');
        // The line of totals holds tab-separated fields, with the streams at index 1 and the
        // blocks at index 2. Finding none means that xz could not list the file.
        const auto totals = std::find_if(lines.cbegin(), lines.cend(), [](const QByteArray &l) { return l.startsWith("totals\t"); });
        QVERIFY(totals != lines.cend());
        QCOMPARE(totals->split('\t').value(1).toInt(), streams);
        // Several blocks means more blocks than streams. The first row has 1 and 1, the second 13
        // and 1, the third 14 and 2, since each half gives seven blocks.
        QCOMPARE(totals->split('\t').value(2).toInt() > streams, severalBlocks);

        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev({rawfile(QStringLiteral("image.img.xz"))})})));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        // Progress counts the decoded bytes, so it ends at the same number for each shape of the
        // file.
        QCOMPARE(events.values("progress").last(), qint64(data.size()));
        QByteArray expected = m_initial;
        expected.replace(0, data.size(), data);
        QCOMPARE(firstDifference(device(), expected), qint64(-1));
    }

    void statusTextsAndErase()
    {
        putStandardFiles(false);
        // Of the files in the folder only first.img is described; the others must not be written
        // merely because they are there.
        QVERIFY(writeJson(m_folder + "/image.json",
                          description({rawBlockdev({rawfile(QStringLiteral("first.img"))}, QStringLiteral("emmc"), true)})));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));

        // Per-image steps carry the image name, the final sync does not.
        QCOMPARE(events.texts("status"),
                 QStringList({QString(kImageName) + ": Erasing partition", QString(kImageName) + ": Writing raw files",
                              QString("Finish writing (syncing)")}));
        QCOMPARE(events.of("completed").size(), 1);
        // Starts from zeros and not from the old content: after the erase no 0x5A byte may be left
        // outside the written file.
        QByteArray expected(int(kDeviceSize), '\0');
        expected.replace(0, m_first.size(), m_first);
        QCOMPARE(firstDifference(device(), expected), qint64(-1));
    }

    void productFilterSkipsRawFiles()
    {
        putStandardFiles(false);
        // first.img is for another product only, so the start of the device has to keep its old
        // bytes. For tail.img it is enough that one of its two ids fits.
        const QVariantList files{rawfile(QStringLiteral("first.img"), QVariant(), QString(), {QStringLiteral("0041")}),
                                 rawfile(QStringLiteral("tail.img"), -512, QString(),
                                         {QStringLiteral("0036"), QStringLiteral("0040")})};
        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev(files)})));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.of("completed").size(), 1);
        QByteArray expected = m_initial;
        expected.replace(int(kDeviceSize - 512), 512, m_tail);
        QCOMPARE(firstDifference(device(), expected), qint64(-1));
    }

    void filterRawFiles_data()
    {
        QTest::addColumn<QStringList>("productIds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("no product ids") << QStringList() << true;
        QTest::newRow("this product among others") << QStringList({"0036", "0040"}) << true;
        QTest::newRow("only other products") << QStringList({"0036", "0041"}) << false;
        // Eight digits are compared with the full number of the module. The block made from 40 and
        // V1.1A gives 00401100, so 00401101 belongs to another module while a plain "0040" would
        // fit.
        QTest::newRow("full product number") << QStringList({"00401100"}) << true;
        QTest::newRow("other full product number") << QStringList({"00401101"}) << false;
    }
    void filterRawFiles()
    {
        QFETCH(QStringList, productIds);
        QFETCH(bool, kept);
        QVariantMap withIds = rawfile(QStringLiteral("a.img"));
        if (!productIds.isEmpty())
            withIds.insert(QStringLiteral("product_ids"), productIds);
        // The file without ids is a control: it has to be kept in each row, and in front, so the
        // filter must also preserve the order.
        ContentInfo content(QVariantMap{{QStringLiteral("rawfiles"), QVariantList{rawfile(QStringLiteral("always.img")), withIds}}});
        QStringList names;
        // Calls the filter directly, without a writer or a device; the product number comes from
        // the block that init() made.
        for (RawFileInfo *rf : rawFilesForProduct(m_configBlock->getFullProductNumber(), content.rawfiles))
            names << rf->filename;
        QCOMPARE(names, kept ? QStringList({"always.img", "a.img"}) : QStringList({"always.img"}));
    }

    void scriptsAndBootLoaderEnvironment_data()
    {
        QTest::addColumn<QString>("uBootEnv");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("environment set") << "env.txt" << 0 << QString();
        QTest::newRow("no environment") << QString() << 0 << QString();
        QTest::newRow("environment tool fails") << "env.txt" << 1 << "Error setting U-Boot environment (exited with code 1)\nbad env";
    }
    void scriptsAndBootLoaderEnvironment()
    {
        QFETCH(QString, uBootEnv);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        Sandbox &sb = Sandbox::instance();
        ToolStub fwSetenv = sb.stubTool(QStringLiteral("/usr/bin/fw_setenv"));
        // Has to be set before the writer starts, like the output and the script below, since the
        // tool is called from the writer's thread.
        fwSetenv.setExitCode(exitCode);
        if (exitCode != 0)
            fwSetenv.setOutput("bad env\n");
        // The tool and both scripts append to the same file, so its lines show the order in which
        // three separate programs ran.
        fwSetenv.setScript("echo fw_setenv >> /var/volatile/order\n");
        putFile(QStringLiteral("prepare.sh"), "echo prepare >> /var/volatile/order\n", false);
        putFile(QStringLiteral("wrapup.sh"), "echo wrapup >> /var/volatile/order\n", false);
        QVariantMap d = description({}, {{QStringLiteral("prepare_script"), QStringLiteral("prepare.sh")},
                                         {QStringLiteral("wrapup_script"), QStringLiteral("wrapup.sh")}});
        // description() puts in an empty list of devices; without the key only the scripts and the
        // environment are left to do.
        d.remove(QStringLiteral("blockdevs"));
        if (!uBootEnv.isEmpty())
            d.insert(QStringLiteral("u_boot_env"), uBootEnv);
        QVERIFY(writeJson(m_folder + "/image.json", d));

        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));

        const QList<ToolCall> calls = fwSetenv.calls();
        QCOMPARE(calls.size(), uBootEnv.isEmpty() ? 0 : 1);
        // The first argument is the program itself and is skipped. The environment file has to
        // arrive with its full path in the image folder.
        if (!uBootEnv.isEmpty())
            QCOMPARE(calls[0].argv.mid(1), QStringList({"--config", "/etc/fw_env.config", "--defenv", "/dev/null",
                                                        "--script", m_folder + "/" + uBootEnv}));
        QFile order("/var/volatile/order");
        order.open(QIODevice::ReadOnly);
        if (error.isEmpty()) {
            QCOMPARE(events.texts("error"), QStringList());
            QCOMPARE(events.of("completed").size(), 1);
            QCOMPARE(order.readAll(), QByteArray(uBootEnv.isEmpty() ? "prepare\nwrapup\n" : "prepare\nfw_setenv\nwrapup\n"));
        } else {
            // The error is the sentence with the exit code, a line break and what the tool
            // printed, without the line break at its end.
            QCOMPARE(events.texts("error"), QStringList(error));
            QCOMPARE(events.of("completed").size(), 0);
            // The wrap-up script is missing from the order: it must not run once the environment
            // could not be set.
            QCOMPARE(order.readAll(), QByteArray("prepare\nfw_setenv\n"));
        }
    }

    // ----------------------------------------------------------- failures

    void failures_data()
    {
        QTest::addColumn<QVariantMap>("desc");
        QTest::addColumn<QVariantMap>("files");   // written beside the standard files
        QTest::addColumn<QString>("route");       // null: local image; else the server path before the file
        QTest::addColumn<QString>("error");       // the exact error text ("@FOLDER@" = image folder)
        QTest::addColumn<QString>("errorStart");  // or its beginning,
        QTest::addColumn<QString>("errorHolds");  // and a part of it
        QTest::addColumn<bool>("untouched");      // the device keeps its old bytes

        // Null and empty differ here. Null makes the row a local installation, while the empty
        // route of the 404 row is a remote one without a prefix.
        const QString noRoute;
        const QVariantMap prepareOk{{QStringLiteral("prepare_script"), QStringLiteral("prepare.sh")}};
        const QVariantMap wrapup{{QStringLiteral("wrapup_script"), QStringLiteral("wrapup.sh")}};
        // Stops before the exit code, which depends on the stage that failed. Such rows check this
        // beginning and a fragment that identifies the failing program.
        const QString pipeError = QStringLiteral("Error downloading or writing image (exited with code ");
        const QVariantMap standard = description({rawBlockdev(standardRawfiles())});

        QTest::newRow("prepare script missing")
            << description({rawBlockdev(standardRawfiles())}, prepareOk) << QVariantMap() << noRoute
            << "Prepare script '@FOLDER@/prepare.sh' does not exist" << QString() << QString() << true;
        QTest::newRow("prepare script fails")
            << description({rawBlockdev(standardRawfiles())}, prepareOk)
            << QVariantMap{{"prepare.sh", QByteArray("echo prep-broke\nexit 3\n")}} << noRoute
            << "Error executing prepare script (exited with code 3)\nprep-broke" << QString() << QString() << true;
        // False in the last column only turns off the comparison of the device; it does not
        // require the device to have changed.
        QTest::newRow("wrap-up script missing")
            << description({rawBlockdev(standardRawfiles())}, wrapup) << QVariantMap() << noRoute
            << "Wrap-up script '@FOLDER@/wrapup.sh' does not exist" << QString() << QString() << false;
        // This script writes to standard error and the prepare script above to standard output.
        // Both texts have to appear in the error.
        QTest::newRow("wrap-up script fails")
            << description({rawBlockdev(standardRawfiles())}, wrapup)
            << QVariantMap{{"wrapup.sh", QByteArray("echo wrap-broke >&2\nexit 1\n")}} << noRoute
            << "Error executing wrap-up script (exited with code 1)\nwrap-broke" << QString() << QString() << false;
        QTest::newRow("device missing")
            << description({rawBlockdev(standardRawfiles(), "mmcblk9")}) << QVariantMap() << noRoute
            << "Block device '/dev/mmcblk9' does not exist" << QString() << QString() << true;
        // /dev/null exists, but not as a block device. Existence alone is not enough, and the
        // message is the same as for a missing node.
        QTest::newRow("device is a character device")
            << description({rawBlockdev(standardRawfiles(), "null")}) << QVariantMap() << noRoute
            << "Block device '/dev/null' does not exist" << QString() << QString() << true;
        QTest::newRow("device is a directory")
            << description({rawBlockdev(standardRawfiles(), "shm")}) << QVariantMap() << noRoute
            << "Block device '/dev/shm' does not exist" << QString() << QString() << true;
        // A device is looked up only when its turn comes, so the first one has been written by the
        // time the second is found missing.
        QTest::newRow("second device missing after the first is written")
            << description({rawBlockdev(standardRawfiles()), rawBlockdev(standardRawfiles(), "mmcblk0boot0")})
            << QVariantMap() << noRoute << "Block device '/dev/mmcblk0boot0' does not exist" << QString() << QString()
            << false;
        // No data leaves the first stage, so the device must be unchanged although a pipeline was
        // started for it.
        QTest::newRow("raw file missing: first stage fails")
            << description({rawBlockdev({rawfile("absent.img")})}) << QVariantMap() << noRoute << QString() << pipeError
            << "absent.img" << true;
        QTest::newRow("corrupt compressed file: middle stage fails")
            << description({rawBlockdev({rawfile("bad.img.zst")})})
            << QVariantMap{{"bad.img.zst", QByteArray(4096, 'x')}} << noRoute << QString() << pipeError << "zstd"
            << true;
        // The file would start 4096 bytes behind the end of the 16 MiB device, so dd itself has to
        // refuse before it writes.
        QTest::newRow("offset beyond the device: last stage fails")
            << description({rawBlockdev({rawfile("tail.img", kDeviceSize + 4096)})}) << QVariantMap() << noRoute
            << QString() << pipeError << "dd:" << true;
        // Counted from the end, 32 MiB back on a 16 MiB device would be 16 MiB before its start.
        QTest::newRow("negative offset before the device's start")
            << description({rawBlockdev({rawfile("tail.img", -2 * kDeviceSize)})}) << QVariantMap() << noRoute
            << QString() << "Error writing image" << QString() << true;
        // An offset cannot be combined with an option that changes block size or position. The
        // next row shows the same for "seek" with a negative offset.
        QTest::newRow("offset with a block size option")
            << description({rawBlockdev({rawfile("tail.img", 512, "bs=512")})}) << QVariantMap() << noRoute
            << "Error writing image Invalid option combination (offset + dd_options)\n" << QString() << QString()
            << true;
        QTest::newRow("offset with a seek option")
            << description({rawBlockdev({rawfile("tail.img", -512, "seek=1")})}) << QVariantMap() << noRoute
            << "Error writing image Invalid option combination (offset + dd_options)\n" << QString() << QString()
            << true;
        // An offset has to be a whole number. The script exists and would leave a file behind, so
        // its absence at the end shows that the description was checked first.
        QTest::newRow("description problem refused before the prepare script")
            << description({rawBlockdev({rawfile("tail.img", 1.5)})}, prepareOk)
            << QVariantMap{{"prepare.sh", QByteArray("touch /var/volatile/prepare-ran\n")}} << noRoute << QString()
            << "The image description cannot be installed:\n" << "offset" << true;
        QTest::newRow("HTTP 404")
            << description({rawBlockdev({rawfile("absent.img")})}) << QVariantMap() << "" << QString() << pipeError
            << "404" << true;
        // Part of the data may already be on the device when the transfer breaks off, so its bytes
        // are not compared here or in the next row.
        QTest::newRow("connection dropped mid-stream")
            << standard << QVariantMap() << "drop/300000/" << QString() << pipeError << "curl" << false;
        QTest::newRow("server stalls mid-stream")
            << standard << QVariantMap() << "stall/300000/" << QString() << pipeError << "curl" << false;
    }
    void failures()
    {
        QFETCH(QVariantMap, desc);
        QFETCH(QVariantMap, files);
        QFETCH(QString, route);
        QFETCH(QString, error);
        QFETCH(QString, errorStart);
        QFETCH(QString, errorHolds);
        QFETCH(bool, untouched);

        const bool remote = !route.isNull();
        putStandardFiles(remote);
        // Scripts go to the image folder even in a remote row; only other content follows the
        // row's route.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            putFile(it.key(), it.value().toByteArray(), it.key().endsWith(".sh") ? false : remote);
        QVERIFY(writeJson(m_folder + "/image.json", desc));
        HttpTestServer server(m_served);
        QVERIFY(server.isRunning());

        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        // Uses the two sources that writesRawContent() does not, so each of the four is used by
        // some slot.
        writer.setImage(m_folder, QStringLiteral("image.json"), server.url(route), remote ? SOURCE_INTERNET : SOURCE_SDCARD);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));

        const QStringList errors = events.texts("error");
        QCOMPARE(errors.size(), 1);
        QCOMPARE(events.of("completed").size(), 0);
        // The error has to be the last event as well as the only one of its kind: no status or
        // progress may follow it.
        QCOMPARE(events.events().last().kind, QString("error"));
        // Each of the three expectations is checked only if the row sets it, so a row can be as
        // exact as its message allows.
        if (!error.isEmpty())
            QCOMPARE(errors[0], QString(error).replace("@FOLDER@", m_folder));
        if (!errorStart.isEmpty())
            QVERIFY2(errors[0].startsWith(errorStart), qPrintable(errors[0]));
        if (!errorHolds.isEmpty())
            QVERIFY2(errors[0].contains(errorHolds), qPrintable(errors[0]));
        if (untouched)
            QCOMPARE(firstDifference(device(), m_initial), qint64(-1));
        // Holds for all rows, though only the one with the offset of 1.5 has a script that would
        // create this file.
        QVERIFY(!QFile::exists("/var/volatile/prepare-ran"));
    }

    void mtdDeviceChecks_data()
    {
        QTest::addColumn<QByteArray>("procMtd");
        QTest::addColumn<QString>("node"); // "char", "block" or none
        QTest::addColumn<QString>("error");
        // Gives the name "rootfs" to mtd3. Once the name is found the errors speak of /dev/mtd3;
        // while it is not, they can only repeat "rootfs".
        const QByteArray listed = "dev:    size   erasesize  name\nmtd3: 00800000 00020000 \"rootfs\"\n";
        QTest::newRow("name not in /proc/mtd") << QByteArray("dev:    size   erasesize  name\n") << "char"
                                               << "Mtd device 'rootfs' does not exist";
        QTest::newRow("no device node") << listed << QString() << "Mtd device '/dev/mtd3' does not exist";
        QTest::newRow("block node instead of a character device") << listed << "block"
                                                                  << "Mtd device '/dev/mtd3' does not exist";
    }
    void mtdDeviceChecks()
    {
        QFETCH(QByteArray, procMtd);
        QFETCH(QString, node);
        QFETCH(QString, error);
        Sandbox &sb = Sandbox::instance();
        sb.writeFile("/proc/mtd", procMtd);
        // The last argument is true only for "block", which makes a node with the right name but
        // the wrong type. With an empty value no node is made at all.
        if (!node.isEmpty())
            sb.makeNode("/dev/mtd3", makedev(90, 6), node == "block");
        QVariantMap d = description({});
        d.remove("blockdevs");
        // An erase without content is enough, because each of these errors has to come before the
        // device is used.
        d.insert("mtddevs", QVariantList{QVariantMap{{"name", "rootfs"}, {"erase", true}}});
        QVERIFY(writeJson(m_folder + "/image.json", d));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList(error));
        QCOMPARE(events.of("completed").size(), 0);
    }

    void optionsAndNamesStayArguments_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("ddOptions");
        QTest::addColumn<bool>("succeeds");
        // In options, shell syntax has to end in an error. In file names, further down, the same
        // characters are ordinary and the file has to be installed.
        QTest::newRow("command after a semicolon") << "first.img" << "conv=fsync; touch /var/volatile/pwned" << false;
        QTest::newRow("command substitution") << "first.img" << "$(touch /var/volatile/pwned)" << false;
        QTest::newRow("backticks") << "first.img" << "`touch /var/volatile/pwned`" << false;
        QTest::newRow("pipe and redirection") << "first.img" << "| tee /var/volatile/pwned >" << false;
        // Repeated blanks, a tab and a blank at the end separate the words and must not produce
        // empty arguments for dd.
        QTest::newRow("several real options") << "first.img" << "  conv=notrunc\tstatus=none " << true;
        QTest::newRow("quote in the file name") << "a'; touch pwned; echo '.img" << QString() << true;
        QTest::newRow("substitution in the file name") << "$(touch pwned).img" << QString() << true;
        // A program handed this name as it stands could take it for an option and then read
        // nothing or something else.
        QTest::newRow("file name starting with a dash") << "-n.img" << QString() << true;
    }
    void optionsAndNamesStayArguments()
    {
        QFETCH(QString, filename);
        QFETCH(QString, ddOptions);
        QFETCH(bool, succeeds);
        putFile(filename, m_first, false);
        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev({rawfile(filename, QVariant(), ddOptions)})})));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QVERIFY(!QFile::exists("/var/volatile/pwned"));
        // The commands hidden in the file names use a relative path, so their trace would lie in
        // the image folder, where the pipeline runs.
        QVERIFY(!QFile::exists(m_folder + "/pwned"));
        QCOMPARE(events.of("completed").size(), succeeds ? 1 : 0);
        QCOMPARE(events.of("error").size(), succeeds ? 0 : 1);
        if (succeeds) {
            QByteArray expected = m_initial;
            expected.replace(0, m_first.size(), m_first);
            QCOMPARE(firstDifference(device(), expected), qint64(-1));
        }
    }

    // A remote file name is a name, not a pattern: curl would expand braces
    // and brackets, fetching several files into one pipe or failing on a
    // name the server has.
    void remoteNamesAreNotPatterns_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::newRow("braces") << "img{a,b}.img";
        QTest::newRow("brackets") << "img[1-2].img";
    }
    void remoteNamesAreNotPatterns()
    {
        QFETCH(QString, filename);
        putFile(filename, m_first, true);
        // These two are what "img{a,b}.img" would expand to. They exist on the server with other
        // content, so an expansion would not fail but put the wrong bytes on the device.
        putFile(QStringLiteral("imga.img"), m_second, true);
        putFile(QStringLiteral("imgb.img"), m_tail, true);
        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev({rawfile(filename)})})));
        HttpTestServer server(m_served);
        QVERIFY(server.isRunning());
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), server.url(QString()), SOURCE_NETWORK);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QByteArray expected = m_initial;
        expected.replace(0, m_first.size(), m_first);
        QCOMPARE(firstDifference(device(), expected), qint64(-1));
    }

    // A pipeline whose "pv" never opens the progress FIFO used to leave its
    // reader blocked for good; on a one-core module the pool then had no
    // thread left for the next installation's reader.
    void installationAfterFailedPipelineWorks_data()
    {
        QTest::addColumn<bool>("shellCannotStart");
        QTest::newRow("shell cannot start (no working directory)") << true;
        QTest::newRow("pv fails at once") << false;
    }
    void installationAfterFailedPipelineWorks()
    {
        QFETCH(bool, shellCannotStart);
        Sandbox &sb = Sandbox::instance();
        putStandardFiles(false);
        QVERIFY(writeJson(m_folder + "/image.json", description({rawBlockdev(standardRawfiles())})));
        const int maxThreads = QThreadPool::globalInstance()->maxThreadCount();
        // With a single thread one blocked reader is enough to use up the pool, which makes the
        // effect certain instead of dependent on the number of cores.
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        {
            // The inner block ends the life of the first writer and of the stub before the second
            // installation is set up.
            ToolStub pv;
            if (!shellCannotStart) {
                pv = sb.stubPathTool(QStringLiteral("pv"));
                pv.setExitCode(1);
            }
            MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
            writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
            // The folder is moved away only after setImage(): the expected error is the
            // pipeline's, not one about an unreadable description. It is moved back for the second
            // installation.
            if (shellCannotStart)
                QVERIFY(QDir().rename(m_folder, m_folder + ".away"));
            SignalLog events;
            // The shorter limit turns a writer that waits for good into a failure after 30
            // seconds.
            QVERIFY(runWriter(&writer, &events, 30000));
            if (shellCannotStart)
                QVERIFY(QDir().rename(m_folder + ".away", m_folder));
            QCOMPARE(events.of("error").size(), 1);
            QVERIFY2(events.texts("error")[0].startsWith("Error downloading or writing image ("), qPrintable(events.texts("error")[0]));
            QCOMPARE(events.of("completed").size(), 0);
            if (!shellCannotStart)
                QVERIFY(!pv.calls().isEmpty());
        }
        // The pool counts a thread as active for a moment after its task
        // has ended; a reader that never ends would stay.
        QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 5000);

        // Takes the failing pv out of the search path, so that the second installation finds the
        // real one. If none was placed there, the call does nothing.
        QFile::remove(sb.scratchDir() + "/pathbin/pv");
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        // The result is kept and checked only after the thread count is restored. A check at this
        // point could leave the slot with the pool still at one thread.
        const bool ended = runWriter(&writer, &events, 30000);
        QThreadPool::globalInstance()->setMaxThreadCount(maxThreads);
        QVERIFY(ended);
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QCOMPARE(events.values("progress").last(), standardTotal());
        QCOMPARE(firstDifference(device(), expectedStandardDevice()), qint64(-1));
    }

    // ------------------------------------------------ configuration block

    void configBlockWrittenBackAfterLaterFailure_data()
    {
        QTest::addColumn<bool>("writeBackFails");
        QTest::newRow("written back") << false;
        QTest::newRow("write-back fails too") << true;
    }
    void configBlockWrittenBackAfterLaterFailure()
    {
        QFETCH(bool, writeBackFails);
        Sandbox &sb = Sandbox::instance();
        const QString backing = sb.makeTempDir(QStringLiteral("boot0")) + QStringLiteral("/boot0.img");
        // Filled with a constant that is neither zero nor a configuration block, so a block found
        // later must have been written during the run.
        QVERIFY(writeFile(backing, QByteArray(1 << 20, char(0x33))));
        LoopDevice boot0(backing);
        boot0.addAlias(QStringLiteral("mmcblk0boot0"));
        sb.makeSymlink(QStringLiteral("mmcblk0boot0"), QStringLiteral("/dev/emmc-boot0"));
        ToolStub mmc = sb.stubTool(QStringLiteral("/usr/bin/mmc"));
        mmc.setOutput("Boot Partition 1 enabled\n");
        // init() made its module before this boot device existed. Making it again is what lets the
        // partition be found, as the next check confirms.
        makeModule();
        QCOMPARE(m_module->configBlockPartition(), QString("mmcblk0boot0"));
        // Declared outside the condition so that the stub is still alive when the writer runs.
        ToolStub discard;
        if (writeBackFails) {
            // The device vanishes with the erase: nothing can be written back.
            discard = sb.stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
            discard.setScript("rm -f /dev/mmcblk0boot0\n");
        }

        QVariantMap erasedBoot0{{"name", "emmc-boot0"}, {"erase", true}};
        // The erase of the boot area comes first and the missing raw file second, so the block is
        // already gone from the device when the later failure happens.
        QVERIFY(writeJson(m_folder + "/image.json",
                          description({erasedBoot0, rawBlockdev({rawfile("absent.img")})})));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);

        // What the module holds at the moment the failure is reported.
        bool blockPresentAtError = false;
        // Runs in the writer's thread during the emit, so it sees the device as a listener of
        // error would: the block has to be back before the signal, not after it. The captured
        // locals stay valid because runWriter() waits for the thread.
        connect(&writer, &MultiImageWriteThread::error, [&] {
            // The block is looked for in the last 512 bytes of the boot device, here at 1048064 of
            // 1048576.
            std::unique_ptr<ConfigBlock> back(ConfigBlock::readFromBlockdev(QStringLiteral("mmcblk0boot0"), -512));
            blockPresentAtError = back && back->getSerialNumber() == m_configBlock->getSerialNumber();
        });
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.of("error").size(), 1);
        QCOMPARE(events.of("completed").size(), 0);
        if (writeBackFails) {
            // Found right after the boot area, before the next device.
            QCOMPARE(events.texts("error"), QStringList("Error writing config block"));
            QVERIFY(m_configBlock->needsWrite());
        } else {
            // After a successful write-back the flag is cleared again, so the block is not still
            // counted as outstanding.
            QVERIFY(blockPresentAtError);
            QVERIFY(!m_configBlock->needsWrite());
        }
    }

    void configBlockWriteFailureIsAnError()
    {
        // The flag is set (as for a block entered by the user) but the
        // module's configuration block device does not exist.
        m_configBlock->setNeedsWrite(true);
        // Nothing is left to install, so the only thing that can fail is writing the block.
        QVariantMap d = description({});
        d.remove("blockdevs");
        QVERIFY(writeJson(m_folder + "/image.json", d));
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList("Error writing config block"));
        QCOMPARE(events.of("completed").size(), 0);
        // The flag stays set after the failure, so the block still counts as not written.
        QVERIFY(m_configBlock->needsWrite());
    }

    void noConfigBlock()
    {
        // The script would leave a file behind; that it does not exist at the end shows that the
        // missing block is noticed before any script runs.
        putFile(QStringLiteral("prepare.sh"), "touch /var/volatile/prepare-ran\n", false);
        QVERIFY(writeJson(m_folder + "/image.json",
                          description({rawBlockdev(standardRawfiles())}, {{"prepare_script", "prepare.sh"}})));
        // A null configuration block is a permitted argument: it has to end in an error and not in
        // a crash.
        MultiImageWriteThread writer(nullptr, m_module.get());
        writer.setImage(m_folder, QStringLiteral("image.json"), QString(), SOURCE_USB);
        SignalLog events;
        QVERIFY(runWriter(&writer, &events));
        QCOMPARE(events.texts("error"), QStringList("No valid config block available"));
        QVERIFY(!QFile::exists("/var/volatile/prepare-ran"));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestInstallation)
#include "tst_installation.moc"
