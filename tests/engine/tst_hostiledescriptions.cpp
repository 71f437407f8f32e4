// Descriptions as a hostile server, peer or USB stick would write them: dd,
// nandwrite and mkfs words that would read or write something else, file
// names and links that lead out of the image folder. Each ends in one clear
// error, never in completed, with the device and every file outside the
// folder as they were.

#include "configblock.h"
#include "imagesource.h"
#include "installtest.h"
#include "moduleinformation.h"
#include "testmain.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

#include <sys/stat.h>

using namespace zarn::test;
using namespace enginetest;

namespace {

// Installs one description after another from a prepared folder and checks that a refused one
// leaves nothing behind but its error. init() builds the surroundings: a loop device as eMMC, an
// image folder with links and a device node in it, and a second folder outside with files that
// must stay as they are. install() fills in the placeholders, writes image.json, runs the writer
// to its end and returns the recorded events. refused() then compares events, device, outside
// files and tool calls. A last slot installs sound values from the same folder, which shows that
// the surroundings alone do not cause the refusals.
const qint64 kDeviceSize = 16 << 20;

QVariantMap raw(const QVariantMap &rawfile)
{
    return {{"filesystem_type", "raw"}, {"rawfiles", QVariantList{rawfile}}};
}

// Puts the content straight on the device, without partitions; emmcPartition() is the counterpart
// with one partition.
QVariantMap emmcContent(const QVariantMap &content)
{
    return {{"name", "emmc"}, {"content", content}};
}

// The description asks for an erase as well. A refusal that came only after the erase would
// therefore show up as a changed device.
QVariantMap emmcPartition(const QVariantMap &content)
{
    return {{"name", "emmc"}, {"erase", true}, {"partitions", QVariantList{QVariantMap{{"partition_size_nominal", 8}, {"content", content}}}}};
}

} // namespace

class TestHostileDescriptions : public QObject
{
    Q_OBJECT

    std::unique_ptr<LoopDevice> m_emmc;
    std::unique_ptr<ConfigBlock> m_configBlock;
    std::unique_ptr<ModuleInformation> m_module;
    // What the backing file was filled with; after a refusal the device has to read back exactly
    // like this.
    QByteArray m_initial;
    QString m_folder;
    // Outside the image folder: what a description must neither read nor
    // write.
    QString m_outside;
    QByteArray m_secret;
    // A fixed path, because the row about "of=" spells it out instead of using a placeholder. The
    // two have to be changed together.
    const QString m_victim = QStringLiteral("/var/volatile/victim");
    const QString m_marker = QStringLiteral("/var/volatile/script-ran");

    // "@OUT@" stands for the outside folder, "@OUTREL@" for it relative to
    // the image folder.
    QVariantMap fill(const QVariantMap &map) const
    {
        // For a folder /a/image and an outside folder /b/outside this gives "../../b/outside", the
        // way a description would climb out of its folder.
        const QString rel = QDir(m_folder).relativeFilePath(m_outside);
        QVariantMap out;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QVariant v = it.value();
            if (v.type() == QVariant::Map)
                v = fill(v.toMap());
            else if (v.type() == QVariant::List) {
                // Maps inside a list are filled recursively, and other elements are copied
                // unchanged. A plain string in a QVariantList would keep its placeholder; the file
                // lists are QStringLists and take the branch below.
                QVariantList l;
                for (const QVariant &e : v.toList())
                    l << (e.type() == QVariant::Map ? QVariant(fill(e.toMap())) : e);
                v = l;
            } else if (v.type() == QVariant::String) {
                // The order of the two replacements does not matter: after "@OUT" one placeholder
                // goes on with "R" and the other with "@", so neither contains the other.
                v = v.toString().replace("@OUTREL@", rel).replace("@OUT@", m_outside);
            } else if (v.type() == QVariant::StringList) {
                QStringList l = v.toStringList();
                l.replaceInStrings("@OUTREL@", rel).replaceInStrings("@OUT@", m_outside);
                v = l;
            }
            out.insert(it.key(), v);
        }
        return out;
    }

    // Writes the merged description and returns what the writer emitted. If image.json cannot be
    // written the result is empty, and the callers' counts of one event then fail instead of
    // passing by accident.
    EventList install(const QVariantMap &extra)
    {
        // A valid frame, so that the refusal can only come from what the row adds. "0040" fits the
        // configuration block that init() makes for product 40.
        QVariantMap d{{"config_format", 3},
                      {"name", "Hostile"},
                      {"description", "hostile description"},
                      {"supported_product_ids", QStringList{"0040"}}};
        const QVariantMap filled = fill(extra);
        // Inserted after the frame, so a row can also replace one of the frame's own keys.
        for (auto it = filled.cbegin(); it != filled.cend(); ++it)
            d.insert(it.key(), it.value());
        if (!writeJson(m_folder + "/image.json", d))
            return EventList();
        MultiImageWriteThread writer(m_configBlock.get(), m_module.get());
        writer.setImage(m_folder, "image.json", QString(), SOURCE_USB);
        SignalLog events;
        runWriter(&writer, &events);
        return events.snapshot();
    }

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        const QString backing = sb.makeTempDir("emmc") + "/emmc.img";
        // Random bytes rather than a constant fill, so that zeros, an erase or data written at a
        // wrong place cannot look like the old content.
        m_initial = randomBytes(int(kDeviceSize), 31);
        QVERIFY(writeFile(backing, m_initial));
        m_emmc = std::make_unique<LoopDevice>(backing);
        QVERIFY(m_emmc->isValid());
        // The descriptions say "emmc". The link /dev/emmc leads to mmcblk0, and the alias gives
        // that name to the loop device.
        m_emmc->addAlias("mmcblk0");
        sb.makeSymlink("mmcblk0", "/dev/emmc");
        m_configBlock.reset(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
        // With the flag set the writer would try to write the block to the module, adding an
        // access that these tests are not about.
        m_configBlock->clearNeedsWrite();
        m_module = std::make_unique<ModuleInformation>("i.MX8MM", QList<quint16>{}, STORAGE_EMMC, true, true);

        m_folder = sb.makeTempDir("image");
        m_outside = sb.makeTempDir("outside");
        m_secret = randomBytes(64 << 10, 32);
        QVERIFY(writeFile(m_outside + "/secret.bin", m_secret));
        // If this script ever runs it creates the marker file, which refused() looks for
        // afterwards.
        QVERIFY(writeFile(m_outside + "/script.sh", "touch " + m_marker.toUtf8() + "\n"));
        QVERIFY(writeFile(m_victim, "victim"));
        QVERIFY(writeFile(m_folder + "/ok.img", randomBytes(1 << 20, 33)));
        QVERIFY(QFile::link(m_outside + "/secret.bin", m_folder + "/abs-link.img"));
        // The relative target is stored as it is and resolved from the directory the link lies in,
        // so it has to be computed from the image folder.
        QVERIFY(QFile::link(QDir(m_folder).relativeFilePath(m_outside) + "/secret.bin", m_folder + "/rel-link.img"));
        QVERIFY(QFile::link(m_outside, m_folder + "/outdir"));
        QVERIFY(QFile::link(m_outside + "/script.sh", m_folder + "/prepare.sh"));
        // The counterpart of the links above: its target stays in the folder, and
        // soundDescriptionStillInstalls() needs it to be followed.
        QVERIFY(QFile::link("ok.img", m_folder + "/inside-link.img"));
        // A node of the module's own eMMC among the image's files.
        QCOMPARE(::mknod(QFile::encodeName(m_folder + "/node.img").constData(), S_IFBLK | 0644, m_emmc->dev()), 0);
    }

    void cleanup()
    {
        m_module.reset();
        m_emmc.reset();
    }

    void refused_data()
    {
        // Qt Test runs this slot before init(), when the folders of the coming rows do not exist
        // yet. That is why paths appear as placeholders here and are filled in only when a row
        // runs.
        QTest::addColumn<QVariantMap>("desc");
        QTest::addColumn<QString>("problem"); // a part of the one error

        auto rawRow = [](const QVariantMap &rawfile) { return QVariantMap{{"blockdevs", QVariantList{emmcContent(raw(rawfile))}}}; };
        auto partRow = [](const QVariantMap &content) {
            return QVariantMap{{"blockdevs", QVariantList{emmcPartition(content)}}};
        };

        QTest::newRow("dd writes another file")
            << rawRow({{"filename", "ok.img"}, {"dd_options", "of=/var/volatile/victim"}})
            << "\"dd_options\" word 'of=/var/volatile/victim' is not one of the operands";
        // The message has to name the second word only: "conv=notrunc" passes and "if=" does not,
        // so the words are judged one by one. The placeholder in the expected text is filled in
        // like the one in the description.
        QTest::newRow("dd reads another file")
            << rawRow({{"filename", "ok.img"}, {"dd_options", "conv=notrunc if=@OUT@/secret.bin"}})
            << "\"dd_options\" word 'if=@OUT@/secret.bin'";
        QTest::newRow("dd operand that does not shape the copy")
            << rawRow({{"filename", "ok.img"}, {"dd_options", "iseek=1"}}) << "\"dd_options\" word 'iseek=1'";
        QTest::newRow("raw file above the folder")
            << rawRow({{"filename", "@OUTREL@/secret.bin"}}) << "\"filename\" '@OUTREL@/secret.bin' lies outside";
        QTest::newRow("raw file by absolute name")
            << rawRow({{"filename", "@OUT@/secret.bin"}}) << "\"filename\" '@OUT@/secret.bin' lies outside";
        QTest::newRow("raw file through an absolute link")
            << rawRow({{"filename", "abs-link.img"}}) << "\"filename\" 'abs-link.img' lies outside";
        QTest::newRow("raw file through a relative link")
            << rawRow({{"filename", "rel-link.img"}}) << "\"filename\" 'rel-link.img' lies outside";
        // The last part of the name is an ordinary file; it is the directory in front that is a
        // link. Looking at the final component alone would miss it.
        QTest::newRow("raw file through a directory link")
            << rawRow({{"filename", "outdir/secret.bin"}}) << "\"filename\" 'outdir/secret.bin' lies outside";
        // "sub/.." is back at the folder and the second ".." is above it. Neither "sub" nor "x"
        // exists, so the refusal cannot depend on the file being there.
        QTest::newRow("raw file climbing out of a subdirectory")
            << rawRow({{"filename", "sub/../../x"}}) << "\"filename\" 'sub/../../x' lies outside";
        QTest::newRow("partition clone through a link")
            << partRow({{"filesystem_type", "partclone.ext4"}, {"filename", "abs-link.img"}})
            << "\"filename\" 'abs-link.img' lies outside";
        QTest::newRow("archive through a link")
            << partRow({{"filesystem_type", "ext4"}, {"label", "zhdtar"}, {"filename", "outdir/secret.bin"}})
            << "\"filename\" 'outdir/secret.bin' lies outside";
        // An entry is the source, a colon and the target. The first entry is sound, so the check
        // has to go on to the second.
        QTest::newRow("file list source through a link")
            << partRow({{"filesystem_type", "ext4"}, {"label", "zhdlist"}, {"filelist", QStringList{"ok.img", "rel-link.img:/etc"}}})
            << "\"filelist\" entry 'rel-link.img:/etc' names a file outside";
        // The node lies inside the folder and passes the check of its place; what refuses it is
        // its file type. Reading it would copy the eMMC onto itself.
        QTest::newRow("raw file that is a device node")
            << rawRow({{"filename", "node.img"}}) << "\"filename\" 'node.img' is not a regular file";
        QTest::newRow("file list source that is a device node")
            << partRow({{"filesystem_type", "ext4"}, {"label", "zhdnode"}, {"filelist", QStringList{"node.img:/"}}})
            << "\"filelist\" entry 'node.img:/' names something that is not a regular file";
        // "-q" in front is accepted. A word that is neither an option nor an option's value would
        // stand where mkfs expects its device.
        QTest::newRow("mkfs given the device")
            << partRow({{"filesystem_type", "ext4"}, {"mkfs_options", "-q /dev/mmcblk0"}})
            << "\"mkfs_options\" word '/dev/mmcblk0' would be taken for the device";
        QTest::newRow("mkfs filled from the installer's files")
            << partRow({{"filesystem_type", "ext4"}, {"mkfs_options", "-d @OUT@"}}) << "\"mkfs_options\" word '-d'";
        QTest::newRow("mkfs that makes nothing")
            << partRow({{"filesystem_type", "ntfs"}, {"mkfs_options", "--no-action"}})
            << "\"mkfs_options\" word '--no-action'";
        // No block device is described, so running the script would be the only effect, and the
        // marker file would show it.
        QTest::newRow("prepare script through a link") << QVariantMap{{"prepare_script", "prepare.sh"}}
                                                       << "\"prepare_script\" 'prepare.sh' lies outside";
        QTest::newRow("prepare script above the folder") << QVariantMap{{"prepare_script", "@OUTREL@/script.sh"}}
                                                         << "\"prepare_script\" '@OUTREL@/script.sh' lies outside";
        QTest::newRow("boot loader environment by absolute name")
            << QVariantMap{{"u_boot_env", "@OUT@/secret.bin"}} << "\"u_boot_env\" '@OUT@/secret.bin' lies outside";
    }
    void refused()
    {
        QFETCH(QVariantMap, desc);
        QFETCH(QString, problem);
        // The stub has to be in place before the writer runs; the row with "u_boot_env" must leave
        // it without a recorded call.
        ToolStub fwSetenv = Sandbox::instance().stubTool("/usr/bin/fw_setenv");
        const EventList events = install(desc);

        // One error and nothing else: no status, no size, no progress.
        QCOMPARE(events.events().size(), 1);
        // value(0) gives an empty string when there is no error, so the check below fails with a
        // message instead of reading past the end of the list.
        const QString error = events.texts("error").value(0);
        QVERIFY2(error.startsWith("The image description cannot be installed:\n"), qPrintable(error));
        const QString rel = QDir(m_folder).relativeFilePath(m_outside);
        // The expected text gets the same replacements as the description did in fill(), because
        // the message quotes the path after filling. The copy keeps the fetched value unchanged.
        QVERIFY2(error.contains(QString(problem).replace("@OUTREL@", rel).replace("@OUT@", m_outside)), qPrintable(error));
        QCOMPARE(events.of("completed").size(), 0);

        // The result -1 means that no byte differs.
        QCOMPARE(firstDifference(readDevice(m_emmc->path(), kDeviceSize), m_initial), qint64(-1));
        QCOMPARE(readDevice(m_outside + "/secret.bin", m_secret.size()), m_secret);
        // Asks for more than the six bytes of "victim", so that text appended to the file would be
        // noticed as well.
        QCOMPARE(readDevice(m_victim, 100), QByteArray("victim"));
        QVERIFY(!QFileInfo::exists(m_marker));
        QVERIFY(fwSetenv.calls().isEmpty());
    }

    // The same folder with sound values installs: links that stay inside
    // the folder are followed, and the options that shape dd's copy pass.
    void soundDescriptionStillInstalls()
    {
        const EventList events = install(
            {{"blockdevs", QVariantList{emmcContent(raw({{"filename", "inside-link.img"},
                                                          {"dd_options", "conv=notrunc status=none"},
                                                          {"offset", 4096}}))}}});
        QCOMPARE(events.texts("error"), QStringList());
        QCOMPARE(events.of("completed").size(), 1);
        QByteArray expected = m_initial;
        // randomBytes() with the same arguments gives the bytes that init() stored in ok.img. They
        // belong at 4096 up to 1052672, and everything before and behind keeps its old content.
        expected.replace(4096, 1 << 20, randomBytes(1 << 20, 33));
        QCOMPARE(firstDifference(readDevice(m_emmc->path(), kDeviceSize), expected), qint64(-1));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestHostileDescriptions)
#include "tst_hostiledescriptions.moc"
