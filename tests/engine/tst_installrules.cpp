// What the writer refuses before it touches anything: option words that a
// tool would take for another input, target or action, and file names that
// lead out of the image folder, wherever a description gives them.

#include "enginetest.h"
#include "imageinfo.h"
#include "imagesource.h"
#include "installrules.h"

#include <QDir>
#include <QtTest>

using namespace enginetest;

// Holds the option and path checks to their exact verdicts without running a tool or touching a
// device. Three checkers take option text and return an empty string for acceptance or a message
// for refusal. The fourth check reads a whole description, written out as image.json and loaded
// through ImageInfo, and returns one line per problem. Qt Test runs each "_data" slot before its
// namesake, and the column names there must match the QFETCH names. The rows share nothing but the
// temporary root, in which each description row gets a folder named after its tag.
class TestInstallRules : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

private slots:
    void ddOptions_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("refusedWord"); // empty: accepted
        QTest::newRow("none") << "" << QString();
        // Uses each of the ten operands that the refusal message lists, so an operand added to or
        // dropped from the accepted set has to be changed here and in the full message expected in
        // descriptionProblems_data().
        QTest::newRow("every shaping operand")
            << "bs=4k ibs=512 obs=1M count=3 skip=1 seek=2 conv=notrunc,sync iflag=fullblock oflag=direct status=none"
            << QString();
        // A leading tab, a line feed between blanks and a trailing blank must still give just two
        // words. An empty word made from such a gap would have no operand name and be refused.
        QTest::newRow("any white space") << "\tconv=notrunc \n status=none " << QString();
        // The target is the writer's to name. dd lets a later operand override an earlier one, so
        // an "of=" from the description could redirect the whole write.
        QTest::newRow("output to another file") << "of=/var/volatile/x" << "of=/var/volatile/x";
        QTest::newRow("input from another file") << "conv=notrunc if=/dev/mmcblk0boot0" << "if=/dev/mmcblk0boot0";
        // dd itself knows "cbs=", so the check goes by its own list and not by what dd would take.
        // The name also ends in "bs=", which shows that the whole name has to match.
        QTest::newRow("operand dd does not shape with") << "cbs=80" << "cbs=80";
        // The name is a known one, but without "=" the word is no operand and is refused whole.
        QTest::newRow("operand without a value") << "bs" << "bs";
        QTest::newRow("option of dd") << "--help" << "--help";
        QTest::newRow("no name") << "=4k" << "=4k";
        QTest::newRow("shell text") << "bs=1M;reboot" << QString();
    }
    void ddOptions()
    {
        QFETCH(QString, options);
        QFETCH(QString, refusedWord);
        const QString problem = ddOptionsProblem(options);
        // A null and an empty QString compare equal, so it doesn't matter which of the two a row
        // or the checker uses for "accepted".
        if (refusedWord.isEmpty()) {
            // "bs=1M;reboot" is one word, handed to dd quoted: dd refuses
            // the value itself, and no shell ever sees the ";".
            QCOMPARE(problem, QString());
        } else {
            // Just the start is compared, since it carries the quoted word. The full text with its
            // list of operands is held fixed once, by the "of=/x" entry of the description rows.
            QVERIFY2(problem.startsWith("\"dd_options\" word '" + refusedWord + "' is not one of the operands"),
                     qPrintable(problem));
        }
    }

    // nandwrite takes its device and input file as plain words, so a word that is neither an
    // option nor an option's value would shift them. The expected messages keep three cases apart:
    // such a plain word, an option the tool has but may not be given ("is not allowed"), and one
    // that is not known ("is not an option").
    void nandwriteOptions_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("problemStart"); // empty: accepted
        QTest::newRow("none") << "" << QString();
        QTest::newRow("flags, long and short")
            << "--noecc --oob --pad -a -k -m -n -N -o -O -p -q --skip-bad-blocks-to-start" << QString();
        // One word, three flags: the letters are judged one by one.
        QTest::newRow("bundled flags") << "-npq" << QString();
        // A value may be the next word, be attached to a short option, or follow "=". All three
        // have to be recognised, or the 0x20000 after "-s" would count as a device name.
        QTest::newRow("values in every form")
            << "-s 0x20000 -s131072 --start=4096 --start 8192 -b 2 --blockalign=4 --input-skip=512 --input-size 1024"
            << QString();
        // "q" takes no value and "s" does. As "s" ends the bundle, its value is the next word, and
        // 4096 is used up there instead of being refused as a plain word.
        QTest::newRow("bundled flags ending in a value option") << "-qs 4096" << QString();
        // What matters is the position and not the look of a word: after "-s" the next one is its
        // value, even if it reads like a path.
        QTest::newRow("a value that looks like a device is the option's") << "-s /dev/mtd0" << QString();
        QTest::newRow("device") << "/dev/mtd0" << "\"nandwrite_options\" word '/dev/mtd0' would be taken for";
        // "--pad" takes no value, so the path behind it stands alone and is refused, unlike the
        // one after "-s" above.
        QTest::newRow("input file after options") << "--pad /var/volatile/x"
                                                  << "\"nandwrite_options\" word '/var/volatile/x' would be taken for";
        // A lone dash is the usual name for standard input and so counts as an input file, not as
        // an option without a letter.
        QTest::newRow("standard input") << "-" << "\"nandwrite_options\" word '-' would be taken for";
        QTest::newRow("end of options") << "--" << "\"nandwrite_options\" word '--' would be taken for";
        // With nothing behind it, "-s" would swallow the next word of the finished command line as
        // its value.
        QTest::newRow("value missing at the end") << "--pad -s" << "\"nandwrite_options\" option '-s' lacks its value";
        QTest::newRow("long value missing") << "--start" << "\"nandwrite_options\" option '--start' lacks its value";
        QTest::newRow("help writes nothing") << "--help" << "\"nandwrite_options\" word '--help' is not allowed";
        // A harmless flag in front must not hide a refused one: "q" passes, "V" does not, and the
        // message quotes the whole word.
        QTest::newRow("version in a bundle") << "-qV" << "\"nandwrite_options\" word '-qV' is not allowed";
        QTest::newRow("unknown option") << "--erase" << "\"nandwrite_options\" word '--erase' is not an option";
        // getopt_long takes any unambiguous beginning of a long name. The check wants names in
        // full, so that it and the tool cannot read one word in two ways.
        QTest::newRow("abbreviated option") << "--sta=4096" << "\"nandwrite_options\" word '--sta=4096' is not an option";
        QTest::newRow("flag given a value") << "--pad=1" << "\"nandwrite_options\" word '--pad=1' is not an option";
        QTest::newRow("unknown short option") << "-z" << "\"nandwrite_options\" word '-z' is not an option";
    }
    void nandwriteOptions()
    {
        QFETCH(QString, options);
        QFETCH(QString, problemStart);
        const QString problem = nandwriteOptionsProblem(options);
        if (problemStart.isEmpty())
            QCOMPARE(problem, QString());
        else
            QVERIFY2(problem.startsWith(problemStart), qPrintable(problem));
    }

    // The file system type selects the set of options: ext2, ext3 and ext4 share one, fat and ntfs
    // have their own, and the same letter can differ between them.
    void mkfsOptions_data()
    {
        // A bare literal streamed into a row becomes a QString, which would not fit this column;
        // hence the explicit QByteArray in each row.
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("problemStart"); // empty: accepted
        // Bare words such as "0", "^has_journal" and "small" pass because the option before each
        // takes a value; "-q" closes the row as a flag without one.
        QTest::newRow("ext4 options with values") << QByteArray("ext4")
                                                  << "-b 1024 -m 0 -O ^has_journal -E lazy_itable_init=1 -T small -N 512 -q"
                                                  << QString();
        QTest::newRow("ext4 bundled flags and attached value") << QByteArray("ext4") << "-qF -b4096" << QString();
        // "-x" is used up as the label of "-L" and is never looked at as an option. The type is
        // ext3, which is judged by the same rules as ext4.
        QTest::newRow("ext4 label value that starts with a dash") << QByteArray("ext3") << "-L -x" << QString();
        QTest::newRow("ext4 device") << QByteArray("ext4") << "-b 4096 /dev/mmcblk0p1"
                                     << "\"mkfs_options\" word '/dev/mmcblk0p1' would be taken for the device";
        QTest::newRow("ext4 block count after the device") << QByteArray("ext2") << "4096"
                                                           << "\"mkfs_options\" word '4096' would be taken for the device";
        // "-d" fills the new file system from a directory of the running system, so it is refused
        // by itself, whatever its value. The message therefore names the option and not "/etc".
        QTest::newRow("ext4 populated from the installer's files")
            << QByteArray("ext4") << "-d /etc" << "\"mkfs_options\" word '-d' is not allowed";
        QTest::newRow("ext4 undo file on the installer's system")
            << QByteArray("ext4") << "-z /var/volatile/undo" << "\"mkfs_options\" word '-z' is not allowed";
        // The bundle is read as flag "c", then "l" with the rest of the word as its file. Looking
        // at the first letter alone would let it through.
        QTest::newRow("ext4 bad block list read from the installer's system")
            << QByteArray("ext4") << "-cl/etc/shadow" << "\"mkfs_options\" word '-cl/etc/shadow' is not allowed";
        // A dry run exits with success and leaves no file system, so a later step would fail far
        // from the cause.
        QTest::newRow("ext4 makes nothing") << QByteArray("ext4") << "-n" << "\"mkfs_options\" word '-n' is not allowed";
        QTest::newRow("ext4 value missing") << QByteArray("ext4") << "-L"
                                            << "\"mkfs_options\" option '-L' lacks its value";
        QTest::newRow("ext4 has no long options") << QByteArray("ext4") << "--help"
                                                  << "\"mkfs_options\" word '--help' is not an option";
        QTest::newRow("fat options") << QByteArray("fat") << "-S 512 -s 4 -R 32 -a -v --invariant --codepage=850 --mbr=n"
                                     << QString();
        // The upper-case type shows that letter case does not matter when the rules are selected.
        QTest::newRow("fat device") << QByteArray("FAT") << "/dev/sda1"
                                    << "\"mkfs_options\" word '/dev/sda1' would be taken for the device";
        QTest::newRow("fat boot message from the installer's files")
            << QByteArray("fat") << "-m /etc/shadow" << "\"mkfs_options\" word '-m' is not allowed";
        QTest::newRow("fat help") << QByteArray("fat") << "--help" << "\"mkfs_options\" word '--help' is not allowed";
        QTest::newRow("ntfs options") << QByteArray("ntfs") << "-Q --cluster-size 4096 -c 4096 --no-indexing -q"
                                      << QString();
        QTest::newRow("ntfs pretends") << QByteArray("ntfs") << "--no-action"
                                       << "\"mkfs_options\" word '--no-action' is not allowed";
        // "-f" is a flag for ntfs, so 2048 is not its value but a plain word, which would land
        // where the device belongs.
        QTest::newRow("ntfs sector count") << QByteArray("ntfs") << "-f 2048"
                                           << "\"mkfs_options\" word '2048' would be taken for the device";
        // A type with no mkfs step has no option rules, so even a word that looks like a device
        // gives no problem.
        QTest::newRow("no file system made: nothing to check") << QByteArray("swap") << "/dev/sda" << QString();
    }
    void mkfsOptions()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, options);
        QFETCH(QString, problemStart);
        const QString problem = mkfsOptionsProblem(type, options);
        if (problemStart.isEmpty())
            QCOMPARE(problem, QString());
        else
            QVERIFY2(problem.startsWith(problemStart), qPrintable(problem));
    }

    // Every place of a description that names a file or hands options to a
    // tool is looked at, with the line naming where.
    void descriptionProblems_data()
    {
        QTest::addColumn<QVariantMap>("desc");
        QTest::addColumn<QStringList>("problems");

        // Four entries but three expected problems: "/abs.img" is limited to product 0041 while
        // the test asks for 00401100, so an entry for other modules is passed over.
        const QVariantMap rawEmmc{
            {"name", "emmc"},
            {"content", QVariantMap{{"filesystem_type", "raw"},
                                    {"rawfiles", QVariantList{QVariantMap{{"filename", "../x.img"}},
                                                              QVariantMap{{"filename", "ok.img"}, {"dd_options", "of=/x"}},
                                                              QVariantMap{{"filename", "/abs.img"}, {"product_ids", "0041"}},
                                                              QVariantMap{{"filename", ""}}}}}}};
        QTest::newRow("raw files of a block device")
            << QVariantMap{{"blockdevs", QVariantList{rawEmmc}}}
            << QStringList{"Raw file '../x.img': \"filename\" '../x.img' lies outside of the image folder",
                           "Raw file 'ok.img': \"dd_options\" word 'of=/x' is not one of the operands bs=, ibs=, obs=, "
                           "count=, skip=, seek=, conv=, iflag=, oflag=, status=",
                           "Raw file '': \"filename\" names no file"};

        // The "unformatted" entry names a file outside the folder and yet adds no line, as its
        // file name is not looked at. The second entry collects four lines, which shows that the
        // check goes on after the first problem.
        const QVariantMap partitions{
            {"name", "emmc"},
            {"partitions",
             QVariantList{QVariantMap{{"content", QVariantMap{{"filesystem_type", "partclone.ext4"}, {"filename", "../p.img"}}}},
                          QVariantMap{{"content", QVariantMap{{"filesystem_type", "ext4"},
                                                              {"mkfs_options", "-d /etc"},
                                                              {"filename", "/root.tar"},
                                                              {"filelist", QStringList{"ok.txt:/etc", "../a.txt", "b.txt:../.."}}}}},
                          QVariantMap{{"content", QVariantMap{{"filesystem_type", "unformatted"}, {"filename", "../u"}}}}}}};
        // Partition entries are counted from 1 in the messages. A file list entry is judged on
        // both sides of its colon: "../a.txt" fails as a source, "b.txt:../.." as a destination.
        QTest::newRow("partition contents")
            << QVariantMap{{"blockdevs", QVariantList{partitions}}}
            << QStringList{"Block device 'emmc', partition entry 1, content: \"filename\" '../p.img' lies outside of the "
                           "image folder",
                           "Block device 'emmc', partition entry 2, content: \"mkfs_options\" word '-d' is not allowed "
                           "in an image description",
                           "Block device 'emmc', partition entry 2, content: \"filename\" '/root.tar' lies outside of the "
                           "image folder",
                           "Block device 'emmc', partition entry 2, content: \"filelist\" entry '../a.txt' names a file "
                           "outside of the image folder",
                           "Block device 'emmc', partition entry 2, content: File list entry 'b.txt:../..' points "
                           "outside of the file system"};

        // One device with all three places that can name files: its own content, its UBI volumes
        // and its WinCE image. "--pad" takes no value, so "/dev/mtd0" behind it counts as a plain
        // word.
        const QVariantMap mtd{
            {"name", "rootfs"},
            {"content", QVariantMap{{"filesystem_type", "raw"},
                                    {"rawfiles", QVariantList{QVariantMap{{"filename", "k.img"}, {"nandwrite_options", "--pad /dev/mtd0"}},
                                                              QVariantMap{{"filename", "../k2.img"}}}}}},
            {"ubivolumes",
             QVariantList{QVariantMap{{"name", "a"},
                                      {"content", QVariantMap{{"filesystem_type", "raw"},
                                                              {"rawfiles", QVariantList{QVariantMap{{"filename", "/v.img"}}}}}}},
                          QVariantMap{{"name", "b"},
                                      {"content", QVariantMap{{"filesystem_type", "ubifs"}, {"filelist", QStringList{"/etc/shadow:/"}}}}}}},
            {"winceimage", QVariantMap{{"image_filename", "../nk.bin"}}}};
        QTest::newRow("MTD device, UBI volumes and WinCE image")
            << QVariantMap{{"mtddevs", QVariantList{mtd}}}
            << QStringList{"Raw file 'k.img': \"nandwrite_options\" word '/dev/mtd0' would be taken for the device or "
                           "the input file",
                           "Raw file '../k2.img': \"filename\" '../k2.img' lies outside of the image folder",
                           "Raw file '/v.img': \"filename\" '/v.img' lies outside of the image folder",
                           "MTD device 'rootfs', UBI volume 'b', content: \"filelist\" entry '/etc/shadow:/' names a "
                           "file outside of the image folder",
                           "MTD device 'rootfs', WinCE image: \"image_filename\" '../nk.bin' lies outside of the image "
                           "folder"};

        // The expected order is that of the check itself: a QVariantMap sorts its keys and would
        // put "error_script" first. "w.sh" lies inside the folder and adds no line.
        QTest::newRow("scripts")
            << QVariantMap{{"prepare_script", "../p.sh"}, {"wrapup_script", "w.sh"}, {"error_script", "/bin/e.sh"},
                           {"u_boot_env", "../../env"}}
            << QStringList{"Image description: \"prepare_script\" '../p.sh' lies outside of the image folder",
                           "Image description: \"error_script\" '/bin/e.sh' lies outside of the image folder",
                           "Image description: \"u_boot_env\" '../../env' lies outside of the image folder"};
        // The counterpart without problems: subfolders, an option list, and file list entries with
        // a third field and with a relative destination must all pass, or the checks would turn
        // away usable images.
        const QVariantMap sound{
            {"name", "emmc"},
            {"content", QVariantMap{{"filesystem_type", "raw"},
                                    {"rawfiles", QVariantList{QVariantMap{{"filename", "boot/u-boot.imx"}, {"dd_options", "conv=notrunc"}}}}}},
            {"partitions",
             QVariantList{QVariantMap{{"content", QVariantMap{{"filesystem_type", "ext4"},
                                                              {"mkfs_options", "-b 4096 -O ^has_journal"},
                                                              {"filename", "root.tar.xz"},
                                                              {"filelist", QStringList{"cfg/a.txt:/etc:0", "b.tar:opt:1"}}}}}}}};
        QTest::newRow("a sound description")
            << QVariantMap{{"blockdevs", QVariantList{sound}}, {"prepare_script", "scripts/prepare.sh"}} << QStringList();
    }
    void descriptionProblems()
    {
        QFETCH(QVariantMap, desc);
        QFETCH(QStringList, problems);
        const QString folder = m_root.path() + "/" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(folder));
        // Added here so that the rows can leave it out. QFETCH made a local copy, so the row's own
        // data stays as it was.
        desc.insert("name", "Rules");
        QVERIFY(writeJson(folder + "/image.json", desc));
        const ImageInfo image(folder, "image.json", QString(), SOURCE_USB);
        // The "::" is needed because this slot has the same name as the free function and hides
        // it. The lists are compared whole, so a missing, extra or reordered line fails.
        QCOMPARE(::descriptionProblems(image, "00401100"), problems);
    }
};

QTEST_GUILESS_MAIN(TestInstallRules)
#include "tst_installrules.moc"
