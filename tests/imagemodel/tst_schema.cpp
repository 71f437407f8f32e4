// The carried schema and the validator: which descriptions pass, the exact
// error texts, and that the validator and the writer agree on what a text
// says.

#include "imageinfo.h"
#include "resources.h"
#include "schemavalidator.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

// The four required root members except the device list, without braces or an outer comma, so that
// the helpers below can add what a row is about. A row that tests one of these members has to
// write its root by hand.
const char header[] = R"("config_format": 1, "name": "n", "description": "d", "supported_product_ids": ["0027"])";

// Puts further members after the header. The text must not be empty, since the comma before it is
// written regardless.
QByteArray withRoot(const char *members)
{
    return QByteArray("{") + header + ", " + members + "}";
}

// Takes the whole value of "blockdevs", not one entry, so rows can also pass an empty list or
// entries of the wrong type.
QByteArray withBlockdevs(const char *blockdevs)
{
    return QByteArray("{") + header + R"(, "blockdevs": )" + blockdevs + "}";
}

QByteArray withMtddevs(const char *mtddevs)
{
    return QByteArray("{") + header + R"(, "mtddevs": )" + mtddevs + "}";
}

// Wraps a content object in a single block device. The temporary QByteArray lives until the end of
// the full expression, so the pointer stays valid while withBlockdevs() copies the text.
QByteArray withContent(const char *content)
{
    return withBlockdevs((QByteArray(R"([{"name": "emmc", "content": )") + content + "}]").constData());
}

QByteArray withRawfile(const char *rawfile)
{
    return withContent((QByteArray(R"({"rawfiles": [)") + rawfile + "]}").constData());
}

// Wraps one partition object in one block device: {"label": {}} ends up at
// [blockdevs][0][partitions][0], the path that errorBlocks() expects.
QByteArray withPartition(const char *partition)
{
    return withBlockdevs((QByteArray(R"([{"name": "emmc", "partitions": [)") + partition + "]}]").constData());
}

// What a call writes to stderr (fd 2), captured through a temporary file.
class StderrCapture
{
public:
    // Redirects the descriptor rather than the stream, so output that bypasses stdio is caught
    // too. Without a temporary file nothing is redirected, and finish() returns an empty array.
    StderrCapture()
    {
        // Text buffered earlier has to reach the real stderr first, or it would end up in the
        // capture.
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        if (m_file)
            ::dup2(::fileno(m_file), 2);
    }
    // Call it exactly once for each object: it puts descriptor 2 back and closes the saved copy,
    // and there is no destructor that would do so.
    QByteArray finish()
    {
        // Pushes buffered text into the temporary file while descriptor 2 still points there;
        // after the next call it would go to the real stderr.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        QByteArray out;
        if (m_file) {
            // The duplicated descriptor shares its file position with m_file, so after the writes
            // the position is at the end.
            std::rewind(m_file);
            char buffer[4096];
            size_t n;
            // Appends by length and not as a C string, because the excerpts for the NUL rows
            // contain NUL bytes.
            while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
                out.append(buffer, int(n));
            // Closing also deletes the file, as tmpfile() files have no lasting name.
            std::fclose(m_file);
        }
        return out;
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

} // namespace

// Runs descriptions through validateJsonAgainstSchema() with the schema carried in the resources
// and checks the verdict, the error text and what is printed to stderr. Most tests build a
// description with the helpers above and go through validate(); those about a foreign schema or
// the error argument call the validator directly. Partition types also go through ImageInfo,
// because the schema accepts them unseen and the object tree has the last word.
class TestSchema : public QObject
{
    Q_OBJECT

private:
    // Read once in initTestCase() and not changed afterwards; the other tests depend on it.
    QByteArray m_schema;
    QTemporaryDir m_dir;

    // Starts with an empty text for each call, so the caller sees only what this validation wrote.
    // That also hides whether the validator touches its argument on success, which
    // validLeavesErrorsUntouched() checks without this helper.
    bool validate(const QByteArray &description, QString *errors = nullptr)
    {
        QString text;
        const bool valid = validateJsonAgainstSchema(m_schema, description, text);
        if (errors)
            *errors = text;
        return valid;
    }

private slots:
    void initTestCase()
    {
        // Has to come before the ":/" path is opened. If a check here fails, Qt Test skips the
        // test functions, so none of them runs with an empty schema.
        zarn::initResources();
        QFile file(QStringLiteral(":/zarn.schema"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_schema = file.readAll();
        QVERIFY(m_dir.isValid());
    }

    void carriedSchemaIsDraft4()
    {
        // Matches the raw text, spacing included, so reformatting this line of the schema fails
        // the test.
        QVERIFY(m_schema.contains("\"$schema\": \"http://json-schema.org/draft-04/schema#\""));
        QString errors;
        QVERIFY2(validate(withBlockdevs(R"([{"name": "emmc", "content": {}}])"), &errors), qPrintable(errors));
    }

    void validity_data()
    {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<bool>("valid");

        // Root.
        QTest::newRow("block devices only") << withBlockdevs(R"([{"name": "emmc", "content": {}}])") << true;
        QTest::newRow("mtd devices only") << withMtddevs(R"([{"name": "rootfs", "content": {}}])") << true;
        // Together with the next row this shows that exactly one of the two device lists is
        // required: both are refused, and so is neither.
        QTest::newRow("both device lists")
            << withRoot(R"("blockdevs": [{"name": "emmc", "content": {}}], "mtddevs": [{"name": "r", "content": {}}])")
            << false;
        QTest::newRow("neither device list") << withRoot(R"("version": "1")") << false;
        // Written by hand because the header would supply the missing key. The empty "blockdevs"
        // is valid by itself, so the absent key is the only reason for the refusal; the next three
        // rows work the same way.
        QTest::newRow("no description")
            << QByteArray(R"({"config_format": 1, "name": "n", "supported_product_ids": ["0027"], "blockdevs": []})")
            << false;
        QTest::newRow("no name")
            << QByteArray(R"({"config_format": 1, "description": "d", "supported_product_ids": ["0027"], "blockdevs": []})")
            << false;
        QTest::newRow("no config format")
            << QByteArray(R"({"name": "n", "description": "d", "supported_product_ids": ["0027"], "blockdevs": []})")
            << false;
        QTest::newRow("no product ids")
            << QByteArray(R"({"config_format": 1, "name": "n", "description": "d", "blockdevs": []})") << false;
        // The empty product id list is accepted, as a row further down shows, which leaves 1.5 as
        // the only thing wrong.
        QTest::newRow("fractional config format")
            << QByteArray(R"({"config_format": 1.5, "name": "n", "description": "d", "supported_product_ids": [], "blockdevs": []})")
            << false;
        QTest::newRow("top level is an array") << QByteArray("[]") << false;
        QTest::newRow("all optional root keys")
            << withRoot(R"("blockdevs": [], "version": "1.0", "release_date": "2024-01-31", "autoinstall": false,
                "isinstaller": true, "prepare_script": "p.sh", "wrapup_script": "w.sh", "error_script": "e.sh",
                "u_boot_env": "env", "marketing": "m.tar", "icon": "i.png", "license": "l.html",
                "license_title": "L", "releasenotes": "r.html", "releasenotes_title": "R")")
            << true;
        // A flag may be a real boolean or the text "true"; other words such as "yes" are refused.
        // The "erase" rows below expect the same of block devices.
        QTest::newRow("flag as text true passes") << withRoot(R"("blockdevs": [], "autoinstall": "true")") << true;
        QTest::newRow("flag as text yes fails") << withRoot(R"("blockdevs": [], "autoinstall": "yes")") << false;

        // Product ids.
        const struct {
            const char *row;
            // Spliced in as JSON, so \n in the raw string is a JSON escape: that id really ends in
            // a line break after parsing, and is still refused.
            const char *ids;
            bool valid;
        } productIds[] = {
            {"product id 4 digits", R"(["0027", "1234"])", true},
            {"product id 8 digits", R"(["00270100"])", false},
            {"product id range", R"(["00270100-00270199"])", false},
            {"product id 3 digits", R"(["027"])", false},
            {"product id 5 digits", R"(["00270"])", false},
            {"product id with line break", R"(["0027\n"])", false},
            {"product id letters", R"(["00a7"])", false},
            {"product ids as one text", R"("0027")", false},
            {"product ids empty", "[]", true},
        };
        // The root is spelled out here because the header already has "supported_product_ids", and
        // a second one would be a duplicate key.
        for (const auto &p : productIds) {
            QTest::newRow(p.row) << QByteArray(R"({"config_format": 1, "name": "n", "description": "d", "blockdevs": [], )"
                                               R"("supported_product_ids": )") + p.ids + "}"
                                 << p.valid;
        }

        // Block devices.
        QTest::newRow("block device name only") << withBlockdevs(R"([{"name": "emmc"}])") << false;
        QTest::newRow("block device empty content") << withBlockdevs(R"([{"name": "emmc", "content": {}}])") << true;
        QTest::newRow("block device empty partitions") << withBlockdevs(R"([{"name": "emmc", "partitions": []}])") << true;
        QTest::newRow("block device without name") << withBlockdevs(R"([{"content": {}}])") << false;
        QTest::newRow("block device as text") << withBlockdevs(R"(["emmc"])") << false;
        QTest::newRow("any table type") << withBlockdevs(R"([{"name": "emmc", "table_type": "whatever", "content": {}}])")
                                        << true;
        QTest::newRow("erase text true") << withBlockdevs(R"([{"name": "emmc", "erase": "true", "content": {}}])") << true;
        QTest::newRow("erase text yes") << withBlockdevs(R"([{"name": "emmc", "erase": "yes", "content": {}}])") << false;

        // MTD devices.
        QTest::newRow("mtd name and erase") << withMtddevs(R"([{"name": "r", "erase": true}])") << false;
        QTest::newRow("mtd wince image")
            << withMtddevs(R"([{"name": "os", "winceimage": {"image_filename": "nk.nb0", "nonfs_size": 64}}])") << true;
        // This row and the next each drop one member of the accepted image above, so both members
        // are shown to be required.
        QTest::newRow("mtd wince without nonfs size")
            << withMtddevs(R"([{"name": "os", "winceimage": {"image_filename": "nk.nb0"}}])") << false;
        QTest::newRow("mtd wince without file")
            << withMtddevs(R"([{"name": "os", "winceimage": {"nonfs_size": 64}}])") << false;
        QTest::newRow("mtd ubi volumes") << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v"}]}])") << true;
        QTest::newRow("mtd without name") << withMtddevs(R"([{"content": {}}])") << false;
        // The type may be left out, as in the "mtd ubi volumes" row, but when given it must be one
        // of the known words.
        QTest::newRow("ubi volume static")
            << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v", "type": "static", "size_kib": 1024}]}])") << true;
        QTest::newRow("ubi volume dynamic")
            << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v", "type": "dynamic"}]}])") << true;
        QTest::newRow("ubi volume other type")
            << withMtddevs(R"([{"name": "r", "ubivolumes": [{"name": "v", "type": "fixed"}]}])") << false;
        QTest::newRow("ubi volume without name") << withMtddevs(R"([{"name": "r", "ubivolumes": [{"type": "static"}]}])")
                                                 << false;

        // Content.
        const struct {
            // Names are compared with case: "fat" and "FAT" are both accepted, while "Ext4" is
            // not. An empty name is refused rather than taken as absent.
            const char *fs;
            bool valid;
        } filesystems[] = {
            {"ext2", true}, {"ext3", true}, {"ext4", true}, {"swap", true}, {"fat", true}, {"FAT", true},
            {"ntfs", true}, {"ubifs", true}, {"raw", true}, {"Ext4", false}, {"vfat", false},
            {"partclone.ext4", false}, {"partclone", false}, {"unformatted", false}, {"", false},
        };
        for (const auto &f : filesystems) {
            // The quotes keep the row for the empty name readable. qPrintable() points into a
            // temporary, which is enough because newRow() copies the name.
            QTest::newRow(qPrintable(QStringLiteral("file system '%1'").arg(QLatin1String(f.fs))))
                << withContent((QByteArray(R"({"filesystem_type": ")") + f.fs + "\"}").constData()) << f.valid;
        }
        // The size 12.5 shows that "uncompressed_size" may be a fraction, unlike "config_format".
        QTest::newRow("content members")
            << withContent(R"({"filesystem_type": "ext4", "label": "root", "mkfs_options": "-O ^metadata_csum",
                "filename": "root.tar.xz", "filelist": ["a.tar:/:true", "b"], "uncompressed_size": 12.5})")
            << true;
        QTest::newRow("file list entry not text") << withContent(R"({"filelist": [1]})") << false;

        // Raw files.
        QTest::newRow("raw file without filename") << withRawfile(R"({"offset": 0})") << false;
        // A single id may stand as plain text here, whereas the root list refuses that form.
        QTest::newRow("raw file product id text") << withRawfile(R"({"filename": "a", "product_ids": "0027"})") << true;
        QTest::newRow("raw file product id list") << withRawfile(R"({"filename": "a", "product_ids": ["0027", "0028"]})")
                                                  << true;
        QTest::newRow("raw file product id 8 digits") << withRawfile(R"({"filename": "a", "product_ids": "00270100"})")
                                                      << false;
        // "offset" is a number without bounds: the schema passes every
        // number, and what a writer cannot use (a fraction, a value beyond
        // 64 bits) is refused by the object tree (tst_imageinfo).
        const struct {
            const char *row;
            // Spliced in unquoted, so 512.0 and 1e19 reach the validator as written and the text
            // rows bring their own quotes. 9223372036854774784 is 2^63 - 1024, the largest double
            // below 2^63, and -9223372036854777856 is the next double below -2^63.
            const char *offset;
            bool valid;
        } offsets[] = {
            {"offset 0", "0", true},
            {"offset -1 MiB", "-1048576", true},
            {"offset 3 GiB", "3221225472", true},
            {"offset near 2^63", "9223372036854774784", true},
            {"offset -2^63", "-9223372036854775808", true},
            {"offset written as 512.0", "512.0", true},
            {"offset fraction", "1.5", true},
            {"offset 2^63", "9223372036854775808", true},
            {"offset 2^64-1", "18446744073709551615", true},
            {"offset 1e19", "1e19", true},
            {"offset -1e19", "-1e19", true},
            {"offset below -2^63", "-9223372036854777856", true},
            {"offset as numeric text", "\"4096\"", true},
            {"offset as other text", "\"far\"", false},
            {"offset as object", "{}", false},
        };
        for (const auto &o : offsets) {
            QTest::newRow(o.row) << withRawfile((QByteArray(R"({"filename": "a", "offset": )") + o.offset + "}").constData())
                                 << o.valid;
        }

        // Partition types are not in the schema: whatever they hold, the
        // object tree judges them (partitionTypeVerdicts).
        QTest::newRow("partition type 2 digits") << withPartition(R"({"partition_type": "ef"})") << true;
        QTest::newRow("partition type with comma") << withPartition(R"({"partition_type": "83,bootable"})") << true;
        QTest::newRow("partition type with line break") << withPartition(R"({"partition_type": "83\n"})") << true;
        // Even a number passes, so a reader of the description cannot rely on the schema for this
        // key being text.
        QTest::newRow("partition type as number") << withPartition(R"({"partition_type": 83})") << true;
        QTest::newRow("partition label not text") << withPartition(R"({"label": {}})") << false;
        QTest::newRow("partition label") << withPartition(R"({"label": "boot", "content": {}})") << true;

        // Keys the schema does not name pass everywhere.
        QTest::newRow("unknown root keys") << withRoot(R"("blockdevs": [], "validate": false, "nominal_size": 1024,
                "anything": {"x": [1]})") << true;
        QTest::newRow("unknown partition keys")
            << withPartition(R"({"partition_size_nominal": 48, "want_maximised": true, "offset_in_sectors": 8192,
                "requires_partition_number": 1, "active": true, "other": null})")
            << true;
        // "rawfile" is just an unknown key to the schema, so its bad offset goes unseen; the same
        // offset inside "rawfiles" would be refused.
        QTest::newRow("single rawfile not checked") << withContent(R"({"rawfile": {"offset": "x"}})") << true;
        // Plants an unknown key at four depths: the device, the volume, the content and the raw
        // file entry.
        QTest::newRow("unknown keys in nested objects")
            << withMtddevs(R"([{"name": "r", "x": 1, "ubivolumes": [{"name": "v", "y": 2}],
                "content": {"z": 3, "rawfiles": [{"filename": "a", "w": 4}]}}])")
            << true;
    }

    // A valid description must leave the error text empty, and a refused one must start with the
    // block numbered 1. The failure message carries the description, since row names alone do not
    // show it.
    void validity()
    {
        QFETCH(QByteArray, description);
        QFETCH(bool, valid);
        QString errors;
        const bool result = validate(description, &errors);
        QVERIFY2(result == valid, qPrintable(QStringLiteral("%1\n%2").arg(QString::fromUtf8(description), errors)));
        if (valid)
            QVERIFY(errors.isEmpty());
        else
            QVERIFY(errors.startsWith(QStringLiteral("Error #1 at <root>")));
    }

    // The schema leaves partition types to the object tree, which refuses
    // only what would change the sfdisk script (anything but letters, digits
    // and "-"); sfdisk judges the rest, its named aliases among them. A
    // refused type is a problem for the writer even when validation is
    // switched off.
    void partitionTypeVerdicts_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("accepted");
        // These are plain words and digits, with "-" in the long forms, so they pass whether or
        // not sfdisk knows them. The empty text is accepted too.
        for (const char *t : {"83", "c", "0C", "ef", "EF", "00", "L", "S", "Ex", "X", "U", "R", "V", "H", "linux",
                              "swap", "uefi", "Linux", "lvm", "830", "0x83", "g1", "",
                              "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"})
            QTest::newRow(t) << QString::fromLatin1(t) << true;
        // Each of these has a character outside letters, digits and "-". A comma would begin
        // another field of the sfdisk line, and a line break another line. The row name shows the
        // break as \n to stay on one line.
        for (const char *t : {"83,bootable", "83 ", " 83", "83\nsize=1", "0FC63DAF84834772 8E793D69D8477DE4",
                              "{0FC63DAF-8483-4772-8E79-3D69D8477DE4}", "0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
                              "83;", "type=83", "L\"", "ef\t"})
            QTest::newRow(qPrintable(QStringLiteral("refused '%1'").arg(QString::fromLatin1(t).replace('\n', "\\n"))))
                << QString::fromLatin1(t) << false;
    }

    // Checks one type at both stages: the schema must pass it in either case, and only then does
    // ImageInfo decide.
    void partitionTypeVerdicts()
    {
        QFETCH(QString, type);
        QFETCH(bool, accepted);
        // Built through QJsonObject so that quotes, tabs and line breaks are escaped; pasting L"
        // into the text by hand would break the JSON and test something else.
        QJsonObject partition{{QStringLiteral("partition_type"), type}};
        const QByteArray description =
            withPartition(QJsonDocument(partition).toJson(QJsonDocument::Compact).constData());

        QString errors;
        QVERIFY2(validate(description, &errors), qPrintable(errors));

        QFile file(m_dir.filePath(QStringLiteral("image.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(description);
        // Flushes the text to disk before ImageInfo opens the file by name.
        file.close();
        const ImageInfo image(m_dir.path(), QStringLiteral("image.json"), QString(), SOURCE_USB);
        // Looks at the whole problem list, so the surrounding description must not raise a problem
        // of its own, or the accepted rows would fail.
        QCOMPARE(image.problems.isEmpty(), accepted);
    }

    void errorBlocks()
    {
        // One bad value: the exact text, from the value out to the root.
        QString errors;
        QVERIFY(!validate(withBlockdevs(R"([{"name": "emmc", "partitions": [{"label": {}}]}])"), &errors));
        // The innermost error comes first and each enclosing level adds one: label, partition,
        // partition list, device, device list and root make six blocks for a single bad value.
        QCOMPARE(errors,
                 QStringLiteral("Error #1 at <root>[blockdevs][0][partitions][0][label]\n"
                                "Description: Value type not permitted by 'type' constraint.\n"
                                "Error #2 at <root>[blockdevs][0][partitions][0]\n"
                                "Description: Failed to validate against schema associated with property name "
                                "'label'.\n"
                                "Error #3 at <root>[blockdevs][0][partitions]\n"
                                "Description: Failed to validate item #0 in array.\n"
                                "Error #4 at <root>[blockdevs][0]\n"
                                "Description: Failed to validate against schema associated with property name "
                                "'partitions'.\n"
                                "Error #5 at <root>[blockdevs]\n"
                                "Description: Failed to validate item #0 in array.\n"
                                "Error #6 at <root>\n"
                                "Description: Failed to validate against schema associated with property name "
                                "'blockdevs'.\n"));

        // Several errors: numbered from 1, each block two lines.
        errors.clear();
        // Two names are missing here, one at the root and one in the block device, so that errors
        // without a common cause are numbered in one run.
        QVERIFY(!validate(R"({"config_format": 1, "description": "d", "supported_product_ids": ["0027"],
                             "blockdevs": [{"content": {}}]})", &errors));
        const QStringList lines = errors.split(QLatin1Char('\n'));
        // The text ends with a line break, so the split leaves an empty last element: two blocks
        // give 2 * 2 + 1 = 5 lines, and the count is always odd.
        QVERIFY2(lines.size() >= 5 && lines.size() % 2 == 1 && lines.last().isEmpty(), qPrintable(errors));
        // Steps from block to block: i = 0 expects number 1 and i = 2 expects number 2. The
        // condition stops before the empty last element.
        for (int i = 0; i + 1 < lines.size(); i += 2) {
            QVERIFY2(lines.at(i).startsWith(QStringLiteral("Error #%1 at <root>").arg(i / 2 + 1)), qPrintable(errors));
            QVERIFY2(lines.at(i + 1).startsWith(QStringLiteral("Description: ")), qPrintable(errors));
        }
        // The line break right after <root> rules out a deeper path. The number is left out, so
        // the order of the two errors stays open.
        QVERIFY(errors.contains(QStringLiteral(" at <root>\nDescription: Missing required property 'name'.\n")));
        QVERIFY(errors.contains(QStringLiteral(" at <root>[blockdevs][0]\nDescription: Missing required property 'name'.\n")));
    }

    // The argument is written on failure only, so a caller that reuses a string must clear it or
    // go by the return value.
    void validLeavesErrorsUntouched()
    {
        QString errors = QStringLiteral("kept");
        QVERIFY(validateJsonAgainstSchema(m_schema, withBlockdevs("[]"), errors));
        QCOMPARE(errors, QStringLiteral("kept"));
    }

    // An expected error that ends in ": " is only a prefix, and parseFailures() then compares less
    // strictly. The last column is the complete stderr output, empty where both documents parse as
    // JSON.
    void parseFailures_data()
    {
        QTest::addColumn<QByteArray>("schema"); // null: the carried one
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<QString>("errors");
        QTest::addColumn<QByteArray>("stderrText");

        QTest::newRow("empty description")
            << QByteArray() << QByteArray("") << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 1\nNear: \n");
        // Error at offset 5: the excerpt starts at the first byte.
        QTest::newRow("error near the start")
            << QByteArray() << QByteArray("{\"a\":x}") << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 3\nNear: {\"a\":x}\n");
        // Error at offset 100 of 130 bytes: bytes 80 to 119.
        const QByteArray late = "[ " + QByteArray("1,").repeated(49) + "x" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ123";
        // The offset adds up as 2 bytes for "[ " plus 49 * 2 for the list, which puts the x at
        // 100. The excerpt takes 20 bytes before the error and 20 from it on.
        QTest::newRow("error far into the text")
            << QByteArray() << late << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 3\nNear: ") + late.mid(80, 40) + "\n";
        QTest::newRow("text after the root")
            << QByteArray() << QByteArray("{} {}") << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 2\nNear: {} {}\n");
        // RapidJSON stops at a NUL byte even when told the length; the
        // writer's parser reads on. A NUL is never part of a JSON text.
        const QByteArray valid = withBlockdevs(R"([{"name": "emmc", "content": {}}])");
        // The length 17 is passed because a C string would end at the leading NUL. The error is at
        // the NUL itself, so the excerpt is the last 20 bytes of the valid text followed by all 17
        // added ones.
        QTest::newRow("NUL and more after a valid description")
            << QByteArray() << valid + QByteArray("\0{\"blockdevs\": 1}", 17)
            << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 2\nNear: ")
                   + valid.right(20) + QByteArray("\0{\"blockdevs\": 1}", 17).left(20) + "\n";
        QTest::newRow("NUL alone after a valid description")
            << QByteArray() << valid + QByteArray(1, '\0') << QStringLiteral("Failed to load target document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 2\nNear: ") + valid.right(20)
                   + QByteArray(1, '\0') + "\n";
        // The description is valid here, so the message shows that a broken schema is reported as
        // such and not blamed on the description.
        QTest::newRow("broken schema")
            << QByteArray("{\"type\": ") << valid << QStringLiteral("Failed to load schema document.")
            << QByteArray("RapidJson failed to parse the document:\nParse error: 3\nNear: {\"type\": \n");
        // The schema is well-formed JSON, so nothing is printed; it is refused one step later,
        // when the reference would have to be fetched.
        QTest::newRow("schema with a remote reference")
            << QByteArray("{\"$ref\": \"http://example.invalid/other.json#\"}") << valid
            << QStringLiteral("Failed to parse schema: Fetching of remote JSON References not enabled.\n")
            << QByteArray();
        // std::regex compiles patterns while validating: an exception there
        // is a failed validation, not an abort.
        QTest::newRow("exception while validating")
            << QByteArray("{\"properties\": {\"name\": {\"pattern\": \"([\"}}}") << valid
            << QStringLiteral("Failed to validate: ") << QByteArray();
    }

    void parseFailures()
    {
        QFETCH(QByteArray, schema);
        QFETCH(QByteArray, description);
        QFETCH(QString, errors);
        QFETCH(QByteArray, stderrText);

        QString result;
        StderrCapture capture;
        // Tests for null and not for empty, so a row could still pass an empty schema as a
        // document of its own.
        const bool valid = validateJsonAgainstSchema(schema.isNull() ? m_schema : schema, description, result);
        // Ends the capture before the first check: a failing QVERIFY returns from the function and
        // would leave descriptor 2 redirected for the tests that follow.
        const QByteArray printed = capture.finish();
        QVERIFY(!valid);
        // The rest of such a message comes from the exception, whose wording depends on the
        // standard library. It is enough that at least one character stands between the prefix and
        // the final line break.
        if (errors.endsWith(QStringLiteral(": ")))
            QVERIFY2(result.startsWith(errors) && result.endsWith(QLatin1Char('\n')) && result.size() > errors.size() + 1,
                     qPrintable(result));
        else
            QCOMPARE(result, errors);
        QCOMPARE(printed, stderrText);
    }

    // A parser that recursed once per bracket could run out of stack on a million of them. The
    // text is never closed, so the expected outcome is an ordinary load failure.
    void deepNestingIsRefusedNotACrash()
    {
        QString errors;
        StderrCapture capture;
        const bool valid = validate(QByteArray(1000000, '['), &errors);
        // Called for its side effect of restoring stderr; the captured text is dropped, as only
        // the returned error matters here.
        capture.finish();
        QVERIFY(!valid);
        QCOMPARE(errors, QStringLiteral("Failed to load target document."));
    }

    // The counterpart to the test above: 100000 levels that are properly closed, under a key the
    // schema does not name, must pass. Depth alone is therefore no reason to refuse a description
    // of this size.
    void deepUnknownValueIsValid()
    {
        const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
        QString errors;
        QVERIFY2(validate(withRoot(("\"blockdevs\": [], \"x\": " + deep).constData()), &errors), qPrintable(errors));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
