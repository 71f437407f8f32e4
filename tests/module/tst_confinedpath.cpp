// The one check for files an image description names: below the image
// folder as text, and, with links followed, in reality.

#include "confinedpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Checks which names may stand for a file under a given folder, and which reason is given when a
// name is refused. One tree of files, links, a FIFO and a socket is built under a temporary
// directory before the first row runs, and the tests then ask about it by name without changing
// it. The data rows pair a name with the expected verdict, so the test bodies stay short. A
// further test takes a folder that was not created, where links and file kinds cannot be looked
// at.
class TestConfinedPath : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // Empty until initTestCase() has run. It names root/image, one level below the temporary
    // directory, so that ".." from it still lands in a place the test owns.
    QString m_folder;

private slots:
    // Qt Test calls this once, before the data functions and tests, and skips the tests when a
    // check in here fails. A new row that needs a new kind of entry gets it here.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // root/outside/secret, root/image/{raw.img, sub/part.img, links...}
        const QString root = m_root.path();
        m_folder = root + QStringLiteral("/image");
        // The directories come first because opening a file for writing creates the file but not
        // its parent directories.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/outside")));
        QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/sub")));
        for (const QString &f : {root + QStringLiteral("/outside/secret"), m_folder + QStringLiteral("/raw.img"),
                                 m_folder + QStringLiteral("/sub/part.img")}) {
            // Opening for writing is enough to create an empty regular file; the destructor closes
            // it. The content plays no part in the checks.
            QFile file(f);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(root + QStringLiteral("/outside/secret"), m_folder + QStringLiteral("/abs-out")));
        // A relative target is resolved from the folder that holds the link:
        // image/../outside/secret is root/outside/secret.
        QVERIFY(QFile::link(QStringLiteral("../outside/secret"), m_folder + QStringLiteral("/rel-out")));
        QVERIFY(QFile::link(QStringLiteral("../outside"), m_folder + QStringLiteral("/dir-out")));
        QVERIFY(QFile::link(QStringLiteral("sub/part.img"), m_folder + QStringLiteral("/in")));
        QVERIFY(QFile::link(m_folder + QStringLiteral("/raw.img"), m_folder + QStringLiteral("/abs-in")));
        // This link leads from image/sub back to image, so sub/up/raw.img is image/raw.img, while
        // sub/up/.. is the parent of image and no longer image/sub.
        QVERIFY(QFile::link(QStringLiteral(".."), m_folder + QStringLiteral("/sub/up")));
        // Each of the two links names the other, so following either one never reaches a file.
        // Creating a link does not need its target to exist, which is why loop-a can be made
        // first.
        QVERIFY(QFile::link(QStringLiteral("loop-b"), m_folder + QStringLiteral("/loop-a")));
        QVERIFY(QFile::link(QStringLiteral("loop-a"), m_folder + QStringLiteral("/loop-b")));
        QVERIFY(QFile::link(QStringLiteral("/"), m_folder + QStringLiteral("/root")));
        // Inside, but no regular files.
        QCOMPARE(::mkfifo(QFile::encodeName(m_folder + QStringLiteral("/pipe")).constData(), 0644), 0);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sock >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray sockPath = QFile::encodeName(m_folder + QStringLiteral("/sock"));
        // Strictly less, because the terminating NUL has to fit into sun_path too. A very long
        // temporary directory fails here instead of overrunning the array in the copy below.
        QVERIFY(size_t(sockPath.size()) < sizeof(addr.sun_path));
        qstrcpy(addr.sun_path, sockPath.constData());
        // Binding is what creates the socket's entry in the file system. The entry stays after the
        // descriptor is closed, so the rows find it later.
        QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ::close(sock);
        QVERIFY(QFile::link(QStringLiteral("pipe"), m_folder + QStringLiteral("/pipe-link")));
        QVERIFY(QFile::link(QStringLiteral("sub"), m_folder + QStringLiteral("/dir-link")));
        QVERIFY(QFile::link(QStringLiteral("sub/none.img"), m_folder + QStringLiteral("/dangling")));
    }

    void imageFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inside");
        QTest::newRow("plain file") << "raw.img" << true;
        QTest::newRow("file in a subdirectory") << "sub/part.img" << true;
        // A file that does not exist is accepted as long as its place is below the folder;
        // existence is left to whoever opens it.
        QTest::newRow("missing file below the folder") << "not/there.img" << true;
        QTest::newRow("dot and back inside") << "./sub/../raw.img" << true;
        QTest::newRow("link to a file inside") << "in" << true;
        QTest::newRow("absolute link back into the folder") << "abs-in" << true;
        QTest::newRow("link up and back down") << "sub/up/raw.img" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("the folder itself") << "." << false;
        QTest::newRow("absolute name") << m_root.path() + "/outside/secret" << false;
        QTest::newRow("climbs out") << "../outside/secret" << false;
        QTest::newRow("climbs out after a directory") << "sub/../../outside/secret" << false;
        QTest::newRow("absolute link out") << "abs-out" << false;
        QTest::newRow("relative link out") << "rel-out" << false;
        QTest::newRow("through a directory link out") << "dir-out/secret" << false;
        QTest::newRow("through a link out, file missing") << "dir-out/none" << false;
        QTest::newRow("link to the root") << "root/etc/hostname" << false;
        // Text alone would let this pass: sub/up/../outside/secret shortens to sub/outside/secret.
        // With the link followed, sub/up is image, its parent is root, and the name ends at
        // root/outside/secret.
        QTest::newRow("up-link then out") << "sub/up/../outside/secret" << false;
        QTest::newRow("loop of links") << "loop-a" << false;
        QTest::newRow("a directory") << "sub" << false;
        QTest::newRow("a FIFO") << "pipe" << false;
        QTest::newRow("a socket") << "sock" << false;
        QTest::newRow("a link to a FIFO inside") << "pipe-link" << false;
        QTest::newRow("a link to a directory inside") << "dir-link" << false;
        // Differs from the missing file above: raw.img exists and is no directory, so nothing can
        // ever lie below it.
        QTest::newRow("below a file") << "raw.img/x" << false;
        QTest::newRow("a link inside to a missing file") << "dangling" << true;
    }

    // Why a name is refused, for the message the user gets.
    void refusal_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("refusal");
        QTest::newRow("a file") << "raw.img" << int(confinedpath::ImageFileRefusal::None);
        QTest::newRow("missing") << "not/there.img" << int(confinedpath::ImageFileRefusal::None);
        QTest::newRow("climbs out") << "../outside/secret" << int(confinedpath::ImageFileRefusal::Outside);
        QTest::newRow("link out") << "abs-out" << int(confinedpath::ImageFileRefusal::Outside);
        QTest::newRow("the folder itself") << "." << int(confinedpath::ImageFileRefusal::Outside);
        QTest::newRow("a FIFO") << "pipe" << int(confinedpath::ImageFileRefusal::NotRegularFile);
        QTest::newRow("a directory") << "sub" << int(confinedpath::ImageFileRefusal::NotRegularFile);
    }
    // The enumeration values travel through the table as int, so both sides are compared as
    // numbers and a mismatch prints numbers.
    void refusal()
    {
        QFETCH(QString, name);
        QFETCH(int, refusal);
        QCOMPARE(int(confinedpath::imageFileRefusal(m_folder, name)), refusal);
    }
    void imageFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, inside);
        QString path;
        // The verdict and the path come from one call. The path is the folder, a slash and the
        // name as given, neither shortened nor with links followed: "in" yields image/in, not
        // image/sub/part.img.
        QCOMPARE(confinedpath::imageFilePath(m_folder, name, &path), inside);
        if (inside)
            QCOMPARE(path, m_folder + QLatin1Char('/') + name);
    }

    // Before its files arrive (a side file of an image on a server) only
    // the name can be judged; one that names the folder itself is still
    // refused.
    void folderNotThereYet_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inside");
        QTest::newRow("plain file") << "license.txt" << true;
        QTest::newRow("in a subfolder") << "files/a.txt" << true;
        QTest::newRow("dot and back inside") << "./sub/../license.txt" << true;
        QTest::newRow("climbs out") << "../license.txt" << false;
        QTest::newRow("absolute name") << "/etc/passwd" << false;
        QTest::newRow("the folder itself") << "." << false;
        QTest::newRow("the folder itself, with a slash") << "./" << false;
        // No part of this name exists, yet sub/.. shortens to the folder itself, so the text alone
        // is enough to refuse it.
        QTest::newRow("down and back up to the folder") << "sub/.." << false;
    }
    void folderNotThereYet()
    {
        QFETCH(QString, name);
        QFETCH(bool, inside);
        const QString folder = m_root.path() + QStringLiteral("/later");
        // Guards the premise of the test: if the folder existed, the rows would go through the
        // checks for existing files instead.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(confinedpath::imageFilePath(folder, name), inside);
    }
};

QTEST_GUILESS_MAIN(TestConfinedPath)
#include "tst_confinedpath.moc"
