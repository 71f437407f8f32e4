// The side files of an installation: which there are, the check of their
// names, and what becomes of a download's result, with real downloads from
// the loopback test server.

#include "httptestserver.h"
#include "imagemapkeys.h"
#include "sidefiles.h"
#include "testhelpers.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace zarn::test;

class TestSideFiles : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpTestServer> m_server;
    QNetworkAccessManager m_manager;

    // What list() makes of one name given as the licence: false when it is
    // refused, else the file it is stored as in *path.
    static bool licenceFile(const QString &folder, const QString &name, QString *path)
    {
        QList<SideFiles::File> files;
        if (!SideFiles::list({{ImageKey::Folder, folder}, {ImageKey::License, name}}, &files))
            return false;
        *path = files.value(0).localFile;
        return files.size() == 1;
    }

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_server = std::make_unique<HttpTestServer>(sb.makeTempDir(QStringLiteral("served")));
        QVERIFY(m_server->isRunning());
    }
    void cleanup() { m_server.reset(); }

    // ------------------------------------------------------------ rules

    void sideFileList()
    {
        QVariantMap image{{ImageKey::Folder, QStringLiteral("/var/volatile/x")},
                          {ImageKey::BaseUrl, QStringLiteral("http://h/d/")},
                          {ImageKey::ReleaseNotes, QStringLiteral("notes.txt")},
                          {ImageKey::License, QStringLiteral("docs/license.txt")},
                          {ImageKey::UBootEnv, QStringLiteral("env.txt")},
                          {ImageKey::ErrorScript, QStringLiteral("err.sh")},
                          {ImageKey::WrapupScript, QStringLiteral("wrap.sh")},
                          {ImageKey::PrepareScript, QStringLiteral("prep.sh")},
                          {ImageKey::Marketing, QStringLiteral("media/slides-v2.tar")}};
        QList<SideFiles::File> files;
        QVERIFY(SideFiles::list(image, &files));
        QStringList got;
        for (const SideFiles::File &f : files)
            got << QStringLiteral("%1 %2 %3 %4").arg(f.key, f.url, f.localFile).arg(f.maxSize);
        QCOMPARE(got,
                 QStringList({
                     "marketing http://h/d/media/slides-v2.tar /var/volatile/x/marketing.tar 67108864",
                     "prepare_script http://h/d/prep.sh /var/volatile/x/prep.sh 16777216",
                     "wrapup_script http://h/d/wrap.sh /var/volatile/x/wrap.sh 16777216",
                     "error_script http://h/d/err.sh /var/volatile/x/err.sh 16777216",
                     "u_boot_env http://h/d/env.txt /var/volatile/x/env.txt 16777216",
                     "license http://h/d/docs/license.txt /var/volatile/x/docs/license.txt 16777216",
                     "releasenotes http://h/d/notes.txt /var/volatile/x/notes.txt 16777216",
                 }));
        // Present with any value counts; absent keys yield nothing.
        QVERIFY(SideFiles::list({{ImageKey::Folder, QStringLiteral("/f")}, {ImageKey::License, 7}}, &files));
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().localFile, QStringLiteral("/f/7"));
        QVERIFY(SideFiles::list({{ImageKey::Folder, QStringLiteral("/f")}}, &files));
        QVERIFY(files.isEmpty());
    }

    // The cap of a file by where it is stored, for a download started with
    // a local file name alone.
    void capByLocalFile_data()
    {
        QTest::addColumn<QString>("localFile");
        QTest::addColumn<qint64>("cap");
        QTest::newRow("slides tarball") << "/var/volatile/x/marketing.tar" << SideFiles::MarketingMaxSize;
        QTest::newRow("licence") << "/var/volatile/x/docs/license.txt" << SideFiles::TextMaxSize;
        QTest::newRow("a name that only ends alike") << "/var/volatile/x/old-marketing.tar" << SideFiles::TextMaxSize;
    }
    void capByLocalFile()
    {
        QFETCH(QString, localFile);
        QFETCH(qint64, cap);
        QCOMPARE(SideFiles::maxSizeOf(localFile), cap);
    }

    void hostileSideFileNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("climbing script") << ImageKey::PrepareScript << "../../etc/init.d/x";
        QTest::newRow("absolute licence") << ImageKey::License << "/etc/shadow";
        QTest::newRow("climbing in the middle") << ImageKey::ReleaseNotes << "docs/../../x";
        QTest::newRow("the folder itself") << ImageKey::ErrorScript << ".";
        QTest::newRow("empty") << ImageKey::UBootEnv << "";
    }
    void hostileSideFileNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        // The folder exists, as a download's does.
        const QString folder = Sandbox::instance().makeTempDir(QStringLiteral("image"));
        QVariantMap image{{ImageKey::Folder, folder}, {key, name}};
        QList<SideFiles::File> files;
        QString refused;
        confinedpath::ImageFileRefusal why = confinedpath::ImageFileRefusal::None;
        QVERIFY(!SideFiles::list(image, &files, &refused, &why));
        QCOMPARE(refused, name);
        QCOMPARE(why, confinedpath::ImageFileRefusal::Outside);
    }

    // What a stick or an earlier download left in the folder under a side
    // file's name: reading a FIFO as the licence would hold the installer
    // for good, a device node would be read without end.
    void sideFilesThatAreNoFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("directory") << "directory";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("device node") << "device";
        QTest::newRow("link to a FIFO in the folder") << "link";
    }
    void sideFilesThatAreNoFiles()
    {
        QFETCH(QString, kind);
        const QString folder = Sandbox::instance().makeTempDir(QStringLiteral("medium"));
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/lic.txt"));
        if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/lic.txt")));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        else if (kind == QLatin1String("device"))
            QCOMPARE(::mknod(path.constData(), S_IFCHR | 0644, makedev(1, 5)), 0);
        else {
            QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0644), 0);
            QVERIFY(QFile::link(QStringLiteral("pipe"), folder + QStringLiteral("/lic.txt")));
        }
        const QVariantMap image{{ImageKey::Folder, folder}, {ImageKey::License, QStringLiteral("lic.txt")}};
        QList<SideFiles::File> files;
        QString refused;
        confinedpath::ImageFileRefusal why = confinedpath::ImageFileRefusal::None;
        QVERIFY(!SideFiles::list(image, &files, &refused, &why));
        QCOMPARE(refused, QStringLiteral("lic.txt"));
        QCOMPARE(why, confinedpath::ImageFileRefusal::NotRegularFile);
    }

    void linksMayNotLeadOutOfTheFolder()
    {
        const QString folder = Sandbox::instance().makeTempDir(QStringLiteral("medium"));
        QVERIFY(writeFile(folder + QStringLiteral("/docs/real.txt"), "text"));
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), folder + QStringLiteral("/license.txt")));
        QVERIFY(QFile::link(QStringLiteral("../../.."), folder + QStringLiteral("/up")));
        QVERIFY(QFile::link(QStringLiteral("docs/real.txt"), folder + QStringLiteral("/inside.txt")));
        QString path;
        QVERIFY(!licenceFile(folder, QStringLiteral("license.txt"), &path));
        QVERIFY(!licenceFile(folder, QStringLiteral("up/etc/passwd"), &path));
        QVERIFY(!licenceFile(folder, QStringLiteral("../x"), &path));
        QVERIFY(licenceFile(folder, QStringLiteral("inside.txt"), &path));
        QCOMPARE(path, folder + QStringLiteral("/inside.txt"));
        QVERIFY(licenceFile(folder, QStringLiteral("docs/new.txt"), &path));
    }

    // ------------------------------------------------------------ downloads

    // What becomes of a result: only the running installation's reach the
    // road, and only while its folder is there; a file of an earlier
    // installation, or one that comes after the folder was removed, is
    // neither stored nor reported.
    void results_data()
    {
        QTest::addColumn<QString>("route");     // what the server is asked for
        QTest::addColumn<QString>("name");      // stored as, in the folder
        QTest::addColumn<QString>("meanwhile"); // before the result comes
        QTest::addColumn<QString>("reported");  // %1 the URL; "" when the road hears nothing
        QTest::addColumn<QString>("logged");    // a warning, or "debug: " and a debug line
        QTest::addColumn<bool>("stored");

        QTest::newRow("stored") << "f.txt" << "f.txt" << "" << "arrived %1 saved" << "" << true;
        QTest::newRow("stored in a sub-folder") << "f.txt" << "docs/f.txt" << "" << "arrived %1 saved" << "" << true;
        QTest::newRow("cannot be stored") << "f.txt" << "link/f.txt" << "" << "arrived %1 not saved" << "" << false;
        QTest::newRow("not found") << "status/404/f.txt" << "f.txt" << "" << "failed %1" << "" << false;
        QTest::newRow("of an earlier installation")
            << "f.txt" << "f.txt" << "next installation" << ""
            << "^A side file of installation 1 arrived during installation 2 and is dropped: " << false;
        QTest::newRow("failed, of an earlier installation")
            << "status/404/f.txt" << "f.txt" << "next installation" << ""
            << "^A failed side file of installation 1 arrived during installation 2 and is dropped: " << false;
        QTest::newRow("after the folder was removed")
            << "f.txt" << "f.txt" << "folder removed" << ""
            << "debug: not stored: installation 1 has ended and its folder is gone" << false;
    }
    void results()
    {
        QFETCH(QString, route);
        QFETCH(QString, name);
        QFETCH(QString, meanwhile);
        QFETCH(QString, reported);
        QFETCH(QString, logged);
        QFETCH(bool, stored);
        QVERIFY(m_server->serve(QStringLiteral("f.txt"), "side file"));
        const QString folder = Sandbox::instance().makeTempDir(QStringLiteral("image"));
        // A link to a place inside the folder whose directory is missing.
        QVERIFY(QFile::link(QStringLiteral("missing"), folder + QStringLiteral("/link")));
        const QString url = m_server->url(route);
        const QString localFile = folder + QLatin1Char('/') + name;

        SideFiles sideFiles;
        QStringList heard;
        connect(&sideFiles, &SideFiles::arrived, this, [&](const QString &u, bool saved) {
            heard << QStringLiteral("arrived %1 %2").arg(u, saved ? "saved" : "not saved");
        });
        connect(&sideFiles, &SideFiles::failed, this, [&](const QString &u, const QString &why, int) {
            heard << QStringLiteral("failed %1").arg(u);
            QVERIFY2(!why.isEmpty(), "a failure says why");
        });
        MessageLog log;
        const bool debugLine = logged.startsWith(QLatin1String("debug: "));
        if (!logged.isEmpty() && !debugLine)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logged + QRegularExpression::escape(url) + '$'));
        sideFiles.setInstallation(1);
        sideFiles.fetch(&m_manager, url, localFile, SideFiles::TextMaxSize);
        // The result comes from the event loop, after these.
        if (meanwhile == QLatin1String("next installation"))
            sideFiles.setInstallation(2);
        else if (meanwhile == QLatin1String("folder removed"))
            sideFiles.folderRemoved();

        if (reported.isEmpty()) {
            const QString line = debugLine ? logged.mid(7) : QStringLiteral("of installation 1 arrived");
            // Logged where the result is dropped, before anything could be
            // reported.
            QVERIFY(waitUntil([&] { return log.contains(line); }));
            QCOMPARE(heard, QStringList());
        } else {
            QVERIFY(waitUntil([&] { return !heard.isEmpty(); }));
            QCOMPARE(heard, QStringList{reported.arg(url)});
        }
        QCOMPARE(QFileInfo(localFile).isFile(), stored);
        if (stored)
            QCOMPARE(readFile(localFile), QByteArray("side file"));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestSideFiles)
#include "tst_sidefiles.moc"
