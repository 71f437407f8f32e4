// The shared file and path utilities that need no platform fixtures.
#include "util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the missing parent folders first, since opening a file for writing does not. The QFile
// destructor flushes and closes on return, so the content is on disk when the caller goes on. A
// failed QVERIFY records the failure but leaves only this helper, not the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot it
// is named after, which then runs once per row. Tests that touch the disk make their own
// QTemporaryDir, deleted at the end of the function, so no test depends on another's files.
class TestUtil : public QObject
{
    Q_OBJECT
private slots:
    // The directory keeps its trailing slash, so it can be joined directly with what pathFileName
    // returns: "base/dir/" plus "list.json" is the path again. Without a slash it is empty, not
    // "./".
    void pathDirectory_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("directory");
        QTest::newRow("relative path") << "base/dir/list.json" << "base/dir/";
        QTest::newRow("no slash") << "list.json" << "";
        QTest::newRow("root file") << "/list.json" << "/";
        QTest::newRow("ends in a slash") << "base/dir/" << "base/dir/";
        QTest::newRow("URL") << "http://host/feeds/image_list.json" << "http://host/feeds/";
    }
    void pathDirectory()
    {
        QFETCH(QString, path);
        QFETCH(QString, directory);
        // The leading :: is needed: inside the class the plain name finds this slot, not the
        // utility of the same name.
        QCOMPARE(::pathDirectory(path), directory);
    }

    void pathFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("relative path") << "base/dir/list.json" << "list.json";
        QTest::newRow("ends in a slash") << "dir/" << "";
        QTest::newRow("no slash") << "list.json" << "list.json";
        // Only the last slash matters; the query is not split off and stays part of the name.
        QTest::newRow("URL with query") << "http://host/list.json?PID8=00271100" << "list.json?PID8=00271100";
    }
    void pathFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, fileName);
        QCOMPARE(::pathFileName(path), fileName);
    }

    void lastDirectoryName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("file in a folder") << "images/myimage/image.json" << "myimage";
        QTest::newRow("deeper path") << "a/b/c/file.json" << "c";
        // Expected is the name before the last run of slashes: dropping "file" and the slashes in
        // front of it leaves "a/b//c", whose last part is "c".
        QTest::newRow("runs of slashes count as one") << "a/b//c//file" << "c";
        QTest::newRow("path ending in a slash names itself") << "a/b/" << "b";
        QTest::newRow("no slash") << "image.json" << "";
        QTest::newRow("file at the root") << "/file" << "";
        QTest::newRow("folder at the root") << "/images/image.json" << "images";
        QTest::newRow("URL") << "http://host/images/myimage/image.json" << "myimage";
        // URLs get no special treatment, so with no folder in between the host counts as the last
        // directory.
        QTest::newRow("URL of a file on the host") << "http://host/image.json" << "host";
    }
    void lastDirectoryName()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(::lastDirectoryName(path), name);
    }

    void versionString()
    {
        QCOMPARE(installerVersion(), QStringLiteral("5.7.7-devel"));
        // Commit hash and build date differ between builds, so only their form is checked. The day
        // may be padded with a blank, as in " 5". The version is spelled out here and in the
        // comparison above, and both must change together.
        const QRegularExpression form(QStringLiteral(
            "^Kelvane Flashcraft 5\\.7\\.7-devel \\(g[0-9a-f]{7}\\) - Built: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}$"));
        QVERIFY2(form.match(::versionString()).hasMatch(), qPrintable(::versionString()));
    }

    void fileContents()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        // A missing file reads as empty content.
        QCOMPARE(readFileContents(path), QByteArray());
        writeFileContents(path, "long first content");
        // The second text is shorter on purpose: without truncation the file would read
        // "shortfirst content".
        writeFileContents(path, "short");
        QCOMPARE(readFileContents(path), QByteArray("short"));
    }

    void fifo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("progress"));
        QVERIFY(createFifo(path));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        // An existing path makes creation fail, even when it is already a FIFO, and a missing
        // parent folder is not created.
        QVERIFY(!createFifo(path));
        QVERIFY(!createFifo(dir.filePath(QStringLiteral("missing/progress"))));

        // Nobody reads: the writer must not wait, the bytes are dropped.
        QElapsedTimer timer;
        // A blocking open of a FIFO for writing waits until a reader appears, so returning within
        // a second shows that the writer did not wait.
        timer.start();
        writeToFifo(path, "dropped\n");
        QVERIFY(timer.elapsed() < 1000);

        // O_NONBLOCK lets the read end open at once although no writer exists. It has to be open
        // before the next write, or those bytes would be dropped too.
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        writeToFifo(path, "12345\n");
        // Zeroed so that a failed read is caught as well: a length of -1 makes QByteArray measure
        // up to the first zero byte, which gives an empty array and fails the comparison.
        char buf[64] = {};
        // The bytes wait in the pipe while the read end stays open. Getting only "12345\n" also
        // proves that the earlier text was not kept.
        const ssize_t got = ::read(reader, buf, sizeof(buf));
        ::close(reader);
        QCOMPARE(QByteArray(buf, int(got)), QByteArray("12345\n"));
    }

    void removeMissingDirectory()
    {
        QTemporaryDir dir;
        // Nothing to remove counts as success.
        QVERIFY(removeDirRecursively(dir.filePath(QStringLiteral("missing"))));
    }

    void removeTreeWithoutFollowingLinks()
    {
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("tree"));
        const QString outside = dir.filePath(QStringLiteral("outside"));
        // These files lie beside the tree and are reachable from it only through links, so their
        // survival shows that links were removed and not followed.
        writeFile(outside + QStringLiteral("/keep.txt"), "keep");
        writeFile(outside + QStringLiteral("/sub/keep2.txt"), "keep");
        writeFile(tree + QStringLiteral("/a/b/file.txt"), "x");
        // Directory listings leave out dot files unless asked for them, and one left behind would
        // keep the folder from being removed.
        writeFile(tree + QStringLiteral("/.hidden"), "x");
        QVERIFY(QFile::link(outside, tree + QStringLiteral("/linkToDir")));
        QVERIFY(QFile::link(outside + QStringLiteral("/sub"), tree + QStringLiteral("/a/linkToSubDir")));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep.txt"), tree + QStringLiteral("/a/linkToFile")));
        // An existence check follows the link and reports a broken one as absent, yet the entry
        // still has to go before its folder can.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), tree + QStringLiteral("/broken")));
        QVERIFY(createFifo(tree + QStringLiteral("/a/fifo")));

        QVERIFY(removeDirRecursively(tree));
        QVERIFY(!QFileInfo::exists(tree));
        QCOMPARE(readFileContents(outside + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QCOMPARE(readFileContents(outside + QStringLiteral("/sub/keep2.txt")), QByteArray("keep"));
    }

    void removeLinkGivenAsTheTree()
    {
        QTemporaryDir dir;
        const QString outside = dir.filePath(QStringLiteral("outside"));
        writeFile(outside + QStringLiteral("/keep.txt"), "keep");
        const QString link = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(outside, link));

        QVERIFY(removeDirRecursively(link));
        // Asks about the link itself. QFileInfo::exists would also be false for a link that
        // remained but had lost its target.
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(readFileContents(outside + QStringLiteral("/keep.txt")), QByteArray("keep"));
    }

    // The pair holds the name first and the device second, the reverse of their order in the line.
    // A line that does not fit gives two empty strings.
    void procMtdLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");

        QTest::newRow("partition") << "mtd0: 00100000 00020000 \"u-boot\"" << "u-boot" << "mtd0";
        QTest::newRow("name with blanks") << "mtd3: 08000000 00020000 \"rootfs data\"" << "rootfs data" << "mtd3";
        // The double blank must survive, so the name is the quoted text as it stands, not words
        // joined again.
        QTest::newRow("name with several blanks")
            << "mtd4: 00080000 00020000 \"u-boot env  redundant\"" << "u-boot env  redundant" << "mtd4";
        QTest::newRow("two-digit device") << "mtd12: 00020000 00020000 \"env\"" << "env" << "mtd12";
        // The header also has a colon after its first word and four fields; what it lacks is the
        // quotes.
        QTest::newRow("header line") << "dev:    size   erasesize  name" << "" << "";
        // Split at blanks this still gives four parts, because the quoted name contains one, so
        // counting parts would not reject it.
        QTest::newRow("too few fields") << "mtd1: 00080000 \"u-boot env\"" << "" << "";
        QTest::newRow("no name") << "mtd1: 00080000 00020000" << "" << "";
        QTest::newRow("no colon") << "mtd1 00080000 00020000 \"env\"" << "" << "";
        QTest::newRow("empty line") << "" << "" << "";
    }
    void procMtdLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QFETCH(QString, device);
        // parseLine is static, so lines can be checked without a /proc/mtd.
        const auto entry = MtdNameDeviceTranslator::parseLine(line);
        QCOMPARE(entry.first, name);
        QCOMPARE(entry.second, device);
    }
};

QTEST_GUILESS_MAIN(TestUtil)
#include "tst_util.moc"
