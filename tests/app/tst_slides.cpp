// The slides of an installation taken apart from it: the names and lines of
// a tarball's listing, the place of the marketing directory, and tarballs
// that would unpack to too much or to what is no slide, unpacked into a
// tmpfs of a given size as into the RAM disk. The road's own tests install
// with slides.

#include "imagemapkeys.h"
#include "runprogram.h"
#include "slides.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

using namespace zarn::test;

// Checks the slides functions from single names and lines up to whole tarballs. The data-driven
// slots feed strings to isSafeArchiveMember, marketingDirectoryFree and listedMember. The others
// run prepare and unpack against real files and look at what is left on disk, at the warning
// logged and at the time taken. They share the one Sandbox, which init resets, so no row may count
// on files or stubs of the row before.
class TestSlides : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too, not just once for each test function.
    void init() { Sandbox::instance().reset(); }

    // Whatever an earlier installation, or anyone, left at the marketing
    // directory goes before the slides are unpacked: a directory with what
    // it holds, a file, a link as a link, never what it leads to.
    void marketingDirectoryMadeAnew_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("tarball");
        QTest::newRow("nothing") << "nothing" << true;
        QTest::newRow("old slides") << "directory" << true;
        QTest::newRow("old slides, no tarball now") << "directory" << false;
        QTest::newRow("a file") << "file" << true;
        QTest::newRow("a link to a directory") << "link" << true;
        QTest::newRow("a link to a directory, no tarball now") << "link" << false;
        QTest::newRow("a link that leads nowhere") << "dangling" << true;
    }
    // Puts one kind of leftover at the marketing directory, runs slides::prepare over it, then
    // compares the directory, the returned list and the folder a link led to.
    void marketingDirectoryMadeAnew()
    {
        QFETCH(QString, before);
        QFETCH(bool, tarball);
        Sandbox &sb = Sandbox::instance();
        // Cleaned of a trailing slash: with one, QFileInfo::path() would give the directory itself
        // and not its parent, and the link checks below would look through the link instead of at
        // it.
        const QString marketing = QDir::cleanPath(WorkPath::MarketingDir);
        // The target of the link rows. Its keep.png shows at the end whether prepare removed the
        // link alone or went through it and emptied the folder behind.
        const QString elsewhere = sb.makeTempDir(QStringLiteral("elsewhere"));
        QVERIFY(writeFile(elsewhere + QStringLiteral("/slides_vga/keep.png"), "keep"));
        // Only the parent is made. The marketing path itself has to stay free, as QFile::link
        // fails on a name that exists and the "nothing" row needs it missing.
        QDir().mkpath(QFileInfo(marketing).path());
        // "nothing" matches no branch. In the dangling case the link is there although
        // QFileInfo::exists() says no, since that follows the link, so a removal that depends on
        // exists() would leave it in the way.
        if (before == QLatin1String("directory"))
            QVERIFY(writeFile(marketing + QStringLiteral("/slides_vga/old.png"), "old"));
        else if (before == QLatin1String("file"))
            QVERIFY(writeFile(marketing, "not a directory"));
        else if (before == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, marketing));
        else if (before == QLatin1String("dangling"))
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/gone"), marketing));

        const QString folder = sb.makeTempDir(QStringLiteral("image"));
        QVariantMap image{{ImageKey::Folder, folder}};
        // The image entry says slides.tar, but the file lies in the folder as marketing.tar. The
        // slides expected below come from that fixed local name, not from the name in the entry.
        if (tarball) {
            image.insert(ImageKey::Marketing, QStringLiteral("slides.tar"));
            const QString work = sb.makeTempDir(QStringLiteral("tar"));
            QVERIFY(QFile::copy(makeTarball(work, {{QStringLiteral("slides_vga/new.png"), "new"}}),
                                folder + QStringLiteral("/marketing.tar")));
        }
        const QStringList directories = slides::prepare(image, true);

        const QFileInfo made(marketing);
        // isDir() follows links, so it alone would also pass for a link to a directory that was
        // left in place.
        QVERIFY(made.isDir() && !made.isSymLink());
        QStringList expected;
        if (tarball)
            expected << QStringLiteral("slides_vga");
        // Hidden entries count as well, so no dot file may survive. Without a tarball the list is
        // empty but the directory exists: old slides go even when no new ones come.
        QCOMPARE(QDir(marketing).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), expected);
        // The returned paths are built on WorkPath::MarketingDir as it is written, not on the
        // cleaned path used above.
        QCOMPARE(directories, tarball ? QStringList{WorkPath::MarketingDir + QStringLiteral("/slides_vga")}
                                      : QStringList());
        // The list above shows the top level only. An old picture merged into the new slides_vga
        // would pass there and is caught here.
        QVERIFY(!QFileInfo::exists(marketing + QStringLiteral("/slides_vga/old.png")));
        // What a link led to is not touched.
        QCOMPARE(readFile(elsewhere + QStringLiteral("/slides_vga/keep.png")), QByteArray("keep"));
        // A remote image's tarball goes once unpacked.
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/marketing.tar")));
    }

    void archiveMembers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        // A ".." counts only as a whole path component, so "..a.png" is an ordinary name.
        QTest::newRow("slide") << "slides_vga/a.png" << true;
        QTest::newRow("dot prefix") << "./slides_vga/" << true;
        QTest::newRow("dots in a name") << "slides_vga/..a.png" << true;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("climbing") << "../x" << false;
        QTest::newRow("climbing inside") << "slides_vga/../../x" << false;
        // "a/.." resolves to the target directory itself and does not leave it, yet it is refused:
        // the component decides, not the place the path ends up at.
        QTest::newRow("climbing at the end") << "a/.." << false;
    }
    void archiveMembers()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(slides::isSafeArchiveMember(name), safe);
    }

    void marketingOverlap_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("free");
        QTest::newRow("download folder") << "/var/volatile/image" << true;
        QTest::newRow("medium") << "/run/media/src/images/a" << true;
        // A bare prefix comparison would take marketing2 for something inside marketing. The match
        // has to end at a slash.
        QTest::newRow("similar name") << "/var/volatile/marketing2" << true;
        // Preparing the slides empties the marketing directory, so an image folder that is the
        // same, or lies inside it, would lose its files. The rows spell the path out as
        // /var/volatile/marketing.
        QTest::newRow("the marketing folder") << "/var/volatile/marketing" << false;
        QTest::newRow("inside it") << "/var/volatile/marketing/x" << false;
        QTest::newRow("holding it") << "/var/volatile" << false;
        QTest::newRow("holding it, trailing slash") << "/var/volatile/" << false;
        // The root already ends in a slash. Appending one to compare prefixes would give "//",
        // which /var/volatile/marketing does not begin with, so this row needs care of its own.
        QTest::newRow("root") << "/" << false;
    }
    void marketingOverlap()
    {
        QFETCH(QString, folder);
        QFETCH(bool, free);
        QCOMPARE(slides::marketingDirectoryFree(folder), free);
    }

    // One line of tar's verbose listing: only regular files and directories
    // with names that stay below, and only lines whose shape is certain.
    void slidesListing_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<qint64>("size");
        // The exact reason text of a refused line. It is left empty in rows that are taken, where
        // no reason is compared.
        QTest::addColumn<QString>("why");

        // The size stands behind a run of blanks and the name has a blank in it: the name is all
        // that follows the time, not the next word.
        QTest::newRow("regular file") << QByteArray("-rw-r--r-- 0/0            5000 2026-12-18 04:54 ./slides_vga/b c.png")
                                      << true << qint64(5000) << QString();
        QTest::newRow("directory") << QByteArray("drwxr-xr-x 0/0               0 2026-12-18 04:54 ./slides_vga/")
                                   << true << qint64(0) << QString();
        QTest::newRow("time with seconds") << QByteArray("-rw-r--r-- 1000/1000 7 2026-12-18 04:54:07 a.png") << true
                                           << qint64(7) << QString();
        // The C++ literal holds a backslash and an n, not a line feed. With the name escaped this
        // way, one member stays one line; a raw line feed would split it into two.
        QTest::newRow("escaped line feed in the name")
            << QByteArray("-rw-r--r-- 0/0 1 2026-12-18 04:54 ./slides_vga/new\\nline.png") << true << qint64(1)
            << QString();
        // Needs 64-bit arithmetic: cut to 32 bits, 314572800000 would become 1040187392 and look
        // like a much smaller file.
        QTest::newRow("size beyond 4 GiB") << QByteArray("-rw-r--r-- 0/0 314572800000 2026-12-18 04:54 big") << true
                                           << qint64(314572800000) << QString();
        // The first letter of the mode gives the type. The reason quotes the rest of the line as
        // the name, so the arrow and the link's target appear in it.
        QTest::newRow("symbolic link")
            << QByteArray("lrwxrwxrwx 0/0               0 2026-12-18 04:54 ./slides_vga/link -> /etc/passwd") << false
            << qint64(0) << "member ./slides_vga/link -> /etc/passwd is not a regular file or a directory";
        QTest::newRow("hard link")
            << QByteArray("hrw-r--r-- 0/0               0 2026-12-18 04:54 ./slides_vga/hard link to ./slides_vga/a.png")
            << false << qint64(0)
            << "member ./slides_vga/hard link to ./slides_vga/a.png is not a regular file or a directory";
        QTest::newRow("FIFO") << QByteArray("prw-r--r-- 0/0               0 2026-12-18 04:54 ./slides_vga/fifo") << false
                              << qint64(0) << "member ./slides_vga/fifo is not a regular file or a directory";
        // A device has "1,3" in the column where other members have a size. The line already fails
        // for its shape, so the reason is "cannot be read" and not the one about the type.
        QTest::newRow("character device")
            << QByteArray("crw-rw-rw- 0/0             1,3 2026-12-18 04:39 slides_vga/null") << false << qint64(0)
            << "cannot be read: crw-rw-rw- 0/0             1,3 2026-12-18 04:39 slides_vga/null";
        QTest::newRow("absolute name") << QByteArray("-rw-r--r-- 0/0 4 2026-12-18 04:54 /etc/passwd") << false
                                       << qint64(0) << "member /etc/passwd would be written outside the slides";
        QTest::newRow("climbing name") << QByteArray("-rw-r--r-- 0/0 4 2026-12-18 04:54 slides_vga/../../x") << false
                                       << qint64(0) << "member slides_vga/../../x would be written outside the slides";
        // tar prints a time it cannot convert as a number: the fields would
        // shift into the name.
        QTest::newRow("time tar could not print") << QByteArray("-rw-r--r-- 0/0 4 99999999999999 ../x a.png") << false
                                                  << qint64(0)
                                                  << "cannot be read: -rw-r--r-- 0/0 4 99999999999999 ../x a.png";
        QTest::newRow("anything else") << QByteArray("tar: Skipping to next header") << false << qint64(0)
                                       << "cannot be read: tar: Skipping to next header";
    }
    void slidesListing()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, taken);
        QFETCH(qint64, size);
        QFETCH(QString, why);
        // Starts at -1 so that the directory row, with size 0, passes only if listedMember really
        // stores a value.
        qint64 got = -1;
        QString reason;
        QCOMPARE(slides::listedMember(line, &got, &reason), taken);
        // On a refusal only the reason counts. The size in those rows is a filler and is not
        // compared.
        if (taken)
            QCOMPARE(got, size);
        else
            QCOMPARE(reason, why);
    }

    // Tarballs a few KB long that would unpack to far more than the RAM disk
    // should give them, or to links and devices: refused after a listing
    // that ends at the first member too many, and nothing is unpacked. The
    // slides are unpacked into a tmpfs of the given size, as the RAM disk.
    void hostileSlideTarballs_data()
    {
        QTest::addColumn<QString>("script"); // makes t.tar in the current directory
        // Handed to mount as the size of the tmpfs. It sets the free bytes quoted in the message:
        // 4m gives 4194304.
        QTest::addColumn<QString>("tmpfsSize");
        QTest::addColumn<QString>("reason");

        // 300M is 314572800 bytes, over the cap of 67108864, while 256m are free, so the cap is
        // the limit that bites. Here it has to be xz: deflate shrinks by about 1032 to 1 at best,
        // which would leave some 300 KB and fail the size check on the tarball.
        QTest::newRow("xz bomb beyond the cap")
            << "mkdir slides_vga && truncate -s 300M slides_vga/a.png && tar -cf - slides_vga | xz -1 > t.tar"
            << "256m"
            << "it unpacks to more than 67108864 bytes (at most 67108864 may be unpacked, 268435456 are free)";
        // 6M is 6291456 bytes, well under the cap but more than the 4194304 free, so this time the
        // free space is the limit.
        QTest::newRow("gzip bomb beyond the free space")
            << "mkdir slides_vga && truncate -s 6M slides_vga/a.png && tar -cf - slides_vga | gzip > t.tar"
            << "4m" << "it unpacks to more than 4194304 bytes (at most 67108864 may be unpacked, 4194304 are free)";
        // The listed sizes add up to zero, so a sum of them would let this through. Each file has
        // to count for the room it takes: at 4096 bytes each, 1100 files make 4505600, more than
        // the 4194304 free.
        QTest::newRow("empty files that take the blocks")
            << "mkdir slides_vga && (cd slides_vga && touch $(seq 1 1100)) && tar -czf t.tar slides_vga" << "4m"
            << "it unpacks to more than 4194304 bytes (at most 67108864 may be unpacked, 4194304 are free)";
        QTest::newRow("symbolic link")
            << "mkdir slides_vga && ln -s /etc/passwd slides_vga/a.png && tar -cf t.tar slides_vga" << "4m"
            << "member slides_vga/a.png -> /etc/passwd is not a regular file or a directory";
        // Which of the two names tar stores as the file and which as the link depends on the order
        // of the directory, so both are left open with a star.
        QTest::newRow("hard link") << "mkdir slides_vga && echo a > slides_vga/a.png && ln slides_vga/a.png "
                                      "slides_vga/b.png && tar -cf t.tar slides_vga"
                                   << "4m"
                                   << "member slides_vga/*.png link to slides_vga/*.png is not a regular file or a "
                                      "directory";
        QTest::newRow("FIFO") << "mkdir slides_vga && mkfifo slides_vga/a.png && tar -cf t.tar slides_vga" << "4m"
                              << "member slides_vga/a.png is not a regular file or a directory";
        // Stores the existing /dev/null under another name, so no device node has to be made. -P
        // keeps the leading slash that the transform expression matches on. What follows the
        // owner's rights differs between machines, hence the star.
        QTest::newRow("device") << "tar -cPf t.tar --transform 's|^/dev/null|slides_vga/null|' /dev/null" << "4m"
                                << "cannot be read: crw-rw-rw- *";
    }
    void hostileSlideTarballs()
    {
        QFETCH(QString, script);
        QFETCH(QString, tmpfsSize);
        QFETCH(QString, reason);
        Sandbox &sb = Sandbox::instance();
        const QString work = sb.makeTempDir(QStringLiteral("bomb"));
        // The && keeps the script from running elsewhere if cd fails. arg() with two strings fills
        // both places in one pass, so a percent sign in the work path is not taken for a
        // placeholder.
        QVERIFY(runTool(QStringLiteral("/bin/bash"),
                        {QStringLiteral("-c"), QStringLiteral("cd '%1' && %2").arg(work, script)}));
        const QString tarball = work + QStringLiteral("/t.tar");
        // Makes sure the tarball really is small, so that a refusal for size can only come from
        // what it would unpack to.
        QVERIFY(QFileInfo(tarball).size() < 64 * 1024);
        const QString target = sb.makeTempDir(QStringLiteral("ramdisk"));
        QVERIFY(runTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                  QStringLiteral("size=") + tmpfsSize, QStringLiteral("tmpfs"), target}));
        // Set up right after the mount, because a failing QVERIFY returns from the function at
        // once and would otherwise leave the tmpfs mounted.
        const auto unmount = qScopeGuard([&] { runTool(QStringLiteral("umount"), {target}); });

        // The whole message is escaped first, which turns each star of the reason into a backslash
        // and a star; those alone are then opened up to match any text.
        QString pattern = QRegularExpression::escape(QStringLiteral("Slides tarball %1 refused: %2").arg(tarball, reason));
        pattern.replace(QStringLiteral("\\*"), QStringLiteral(".*"));
        // Has to come before unpack. Qt Test fails the function if an announced message does not
        // arrive, so this line is the check of the reason.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$')));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!slides::unpack(tarball, target));
        // The listing ends at the member that is too much, long before the
        // time-out.
        QVERIFY2(timer.elapsed() < slides::ToolTimeoutMs / 3, QByteArray::number(timer.elapsed()));
        // QDir::System matters: without it FIFOs, devices and broken links are left out of the
        // list, and these are just what the rows might leave behind.
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList());
    }

    // tar never holds the GUI thread longer than its time-out, listing or
    // unpacking.
    void slidesToolTimesOut_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("message");
        // With exec the sleep takes the place of the shell. As a child it could outlive a killed
        // shell and hold its output open.
        QTest::newRow("listing hangs") << "exec sleep 30"
                                       << "^Cannot read the slides tarball .* \\(timed out after 1 s\\)";
        // The stub tells the two calls apart by --list. It answers the listing with one acceptable
        // line, so that unpack goes on to the second call, which then hangs.
        QTest::newRow("unpacking hangs")
            << "case \"$*\" in *--list*) echo '-rw-r--r-- 0/0 3 2026-12-18 04:54 slides_vga/a.png';; *) exec sleep 30;; "
               "esac"
            << "^Unpacking the slides failed \\(timed out after 1 s\\)";
    }
    void slidesToolTimesOut()
    {
        QFETCH(QString, script);
        QFETCH(QString, message);
        Sandbox &sb = Sandbox::instance();
        const QString work = sb.makeTempDir(QStringLiteral("tar"));
        // Made before tar on the path is replaced by a script that hangs.
        const QString tarball = makeTarball(work, {{QStringLiteral("slides_vga/a.png"), "A"}});
        ToolStub tar = sb.stubPathTool(QStringLiteral("tar"));
        tar.setScript(script.toUtf8());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(message));
        QElapsedTimer timer;
        timer.start();
        // The time-out is 500 ms; the messages say 1 s, so it is rounded up to whole seconds.
        QVERIFY(!slides::unpack(tarball, sb.makeTempDir(QStringLiteral("slides")), 500));
        // Lies between the half second of the time-out and the 30 s of the sleep, with slack for a
        // slow machine.
        QVERIFY2(timer.elapsed() < 10000, QByteArray::number(timer.elapsed()));
    }
};

// The class with Q_OBJECT is declared in a .cpp, so its moc output has to be included after it;
// without that the meta-object would be missing when linking.
ZARN_SANDBOX_TEST_MAIN(TestSlides)
#include "tst_slides.moc"
