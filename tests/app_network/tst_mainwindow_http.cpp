// The HTTP interface from outside: curl against the real main window on a
// simulated module, on port 8080 of the sandbox's own network namespace.
// Every route, percent-decoded paths, the banner, refused requests (hostile
// bodies, a busy installer, a flash that mass storage or an erase holds),
// an installation that runs inside the request's handling while other
// requests are answered, licence consent that stays with its request, and
// clients that go away.
#include "httptestserver.h"
#include "imagefixtures.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "installroad.h"
#include "networktest.h"
#include "progressslideshowdialog.h"
#include "scrolltextdialog.h"
#include "testhelpers.h"
#include "windowtest.h"

#include "buildsettings.h"
#include "feedrules.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zarn::test;

namespace {

const QByteArray kBanner = "Kelvane Flashcraft 5.7.7-devel HTTP API";
const QString kGoFile = QStringLiteral("/run/erase-go");

QByteArray statusBody(const char *status)
{
    return QByteArray("{\n    \"status\": \"") + status + "\"\n}\n";
}

// A description that writes data.img raw into the eMMC's first partition.
QVariantMap description(const QString &name, const QVariantMap &extra = {})
{
    QVariantMap keys{{QStringLiteral("version"), QStringLiteral("1.0")}};
    keys.insert(extra);
    return imageDescription(name, {QStringLiteral("0027")}, rawDataOnEmmc(), keys);
}

// Catalogue entries for the routes (not installed: they have no files).
QVariantMap listed(const QString &name, int index, const QString &product, int configFormat)
{
    QVariantMap m;
    m.insert(ImageKey::Name, name);
    m.insert(ImageKey::Version, QStringLiteral("1.%1").arg(index));
    m.insert(ImageKey::ReleaseDate, QStringLiteral("2024-0%1-01").arg(index + 1));
    m.insert(ImageKey::SupportedProductIds, QStringList{product});
    m.insert(ImageKey::ConfigFormat, configFormat);
    m.insert(ImageKey::Source, int(SOURCE_NETWORK));
    m.insert(ImageKey::FeedIndex, 0);
    m.insert(ImageKey::Index, index);
    m.insert(ImageKey::BaseUrl, QStringLiteral("http://lab.example/") + name.toLower() + QLatin1Char('/'));
    return m;
}

} // namespace

class TestMainWindowHttp : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> m_module;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<HttpTestServer> m_server;
    QByteArray m_data;

    MainWindow &w() { return *m_window; }
    FeedLoader &loader() { return Access::feedLoader(w()); }

    void serve(const QString &name, const QByteArray &data) { QVERIFY(m_server->serve(name, data)); }

    // An image on the loopback server, listed as a catalogue download would
    // list it; route goes in front of its files' names.
    QVariantMap remoteImage(const QString &name, const QVariantMap &extra = {}, const QString &route = QString())
    {
        const QString folder = QStringLiteral("/var/volatile/") + name.toLower().remove(QLatin1Char(' '));
        QVariantMap image = downloadedImage(description(name, extra), folder, m_server->url(route));
        image.insert(ImageKey::FeedIndex, 0);
        image.insert(ImageKey::Index, 0);
        return image;
    }

    void setCatalogue(const QList<QVariantMap> &images)
    {
        Access::imageList(w())->removeImagesBySource(SOURCE_NETWORK);
        Access::imageList(w())->addImages(images);
    }

    // The catalogue position a client finds through GET /images.
    int listedIndex(const QString &name)
    {
        const QVariantList list = QJsonDocument::fromJson(http("GET", "/images").body).toVariant().toList();
        for (int i = 0; i < list.size(); ++i)
            if (list.at(i).toMap().value(QStringLiteral("name")).toString() == name)
                return i;
        return -1;
    }

    bool dataWritten() const { return readAt(QStringLiteral("/dev/mmcblk0p1"), 0, m_data.size()) == m_data; }

    void verifyNothingStarted(int statusBefore)
    {
        QCOMPARE(int(Access::status(w())), statusBefore);
        QVERIFY(!Access::acceptAllLicenses(w()));
        QCOMPARE(Access::slideshow(w()), nullptr);
    }

private slots:
    void init()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        m_module = std::make_unique<SimulatedModule>();
        m_server = std::make_unique<HttpTestServer>(sb.makeTempDir(QStringLiteral("served")));
        QVERIFY(m_server->isRunning());
        m_data = randomBytes(600 * 1024, 600 * 1024);
        serve(QStringLiteral("data.img"), m_data);
        m_window = makeWindow(*m_module);
        QVERIFY(m_window->initialize());
        m_window->show();
        setCatalogue({listed(QStringLiteral("Alpha"), 0, QStringLiteral("0027"), 1),
                      listed(QStringLiteral("Beta"), 1, QStringLiteral("0099"), 1),
                      listed(QStringLiteral("Gamma"), 2, QStringLiteral("0027"), 9)});
    }
    void cleanup()
    {
        m_window.reset();
        m_server.reset();
        m_module.reset();
    }

    // The routes of the interface as a client sees them. "<feeds>",
    // "<images>" and "<status>" stand for the bodies of GET /feeds, GET
    // /images and GET /status.
    void routes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("answer");

        QTest::newRow("GET /status") << QByteArray("GET") << QByteArray("/status") << QByteArray() << 200
                                     << QByteArray("<status>");
        QTest::newRow("GET /feeds") << QByteArray("GET") << QByteArray("/feeds") << QByteArray() << 200
                                    << QByteArray("<feeds>");
        QTest::newRow("GET /images") << QByteArray("GET") << QByteArray("/images") << QByteArray() << 200
                                     << QByteArray("<images>");
        QTest::newRow("percent-encoded feeds") << QByteArray("GET") << QByteArray("/fe%65ds") << QByteArray() << 200
                                               << QByteArray("<feeds>");
        QTest::newRow("percent-encoded status") << QByteArray("GET") << QByteArray("/%73%74atus") << QByteArray()
                                                << 200 << QByteArray("<status>");
        QTest::newRow("percent-encoded images") << QByteArray("GET") << QByteArray("/imag%65s") << QByteArray()
                                                << 200 << QByteArray("<images>");
        QTest::newRow("encoded slash") << QByteArray("GET") << QByteArray("/%2Fimages") << QByteArray() << 200
                                       << kBanner;
        QTest::newRow("query ignored") << QByteArray("GET") << QByteArray("/status?verbose=1") << QByteArray() << 200
                                       << QByteArray("<status>");
        QTest::newRow("trailing slash") << QByteArray("GET") << QByteArray("/feeds/") << QByteArray() << 200
                                        << kBanner;
        QTest::newRow("other case") << QByteArray("GET") << QByteArray("/Feeds") << QByteArray() << 200 << kBanner;
        QTest::newRow("root") << QByteArray("GET") << QByteArray("/") << QByteArray() << 200 << kBanner;
        QTest::newRow("other path") << QByteArray("GET") << QByteArray("/api/v2/images") << QByteArray() << 200
                                    << kBanner;
        QTest::newRow("dot segments kept") << QByteArray("GET") << QByteArray("/x/../status") << QByteArray() << 200
                                           << kBanner;
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("/feeds") << QByteArray("{}") << 400 << QByteArray();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/images") << QByteArray() << 400
                                << QByteArray();
        QTest::newRow("PATCH") << QByteArray("PATCH") << QByteArray("/status") << QByteArray("{}") << 400
                               << QByteArray();
        QTest::newRow("POST /status") << QByteArray("POST") << QByteArray("/status") << QByteArray("{}") << 400
                                      << QByteArray();
        QTest::newRow("POST other path") << QByteArray("POST") << QByteArray("/install") << QByteArray("{}") << 400
                                         << QByteArray();
        QTest::newRow("POST /feeds not JSON") << QByteArray("POST") << QByteArray("/feeds") << QByteArray("feed")
                                              << 400 << QByteArray();
        QTest::newRow("POST /feeds empty") << QByteArray("POST") << QByteArray("/feeds") << QByteArray() << 400
                                           << QByteArray();
        QTest::newRow("POST /feeds array") << QByteArray("POST") << QByteArray("/feeds")
                                           << QByteArray("[\"http://lab.example/l.json\"]") << 200 << QByteArray();
        QTest::newRow("POST /feeds no key") << QByteArray("POST") << QByteArray("/feeds") << QByteArray("{}") << 200
                                            << QByteArray();
        QTest::newRow("POST /feeds url a number") << QByteArray("POST") << QByteArray("/feeds")
                                                  << QByteArray("{\"feed_url\":5}") << 400 << QByteArray();
        QTest::newRow("POST /feeds file url") << QByteArray("POST") << QByteArray("/feeds")
                                              << QByteArray("{\"feed_url\":\"file:///etc/passwd\"}") << 400
                                              << QByteArray();
        QTest::newRow("POST /feeds relative url") << QByteArray("POST") << QByteArray("/feeds")
                                                  << QByteArray("{\"feed_url\":\"image_list.json\"}") << 400
                                                  << QByteArray();
        QTest::newRow("POST /images not JSON") << QByteArray("POST") << QByteArray("/images")
                                               << QByteArray("image_id=0") << 400 << QByteArray();
        QTest::newRow("POST /images empty object") << QByteArray("POST") << QByteArray("/images") << QByteArray("{}")
                                                   << 200 << QByteArray();
        QTest::newRow("POST /images array") << QByteArray("POST") << QByteArray("/images")
                                            << QByteArray("[{\"image_id\":0}]") << 200 << QByteArray();
        for (const char *id : {"1.5", "1e10", "2147483648", "\"0\"", "-1", "3", "null"}) {
            QTest::addRow("POST /images id %s", id)
                << QByteArray("POST") << QByteArray("/images") << QByteArray("{\"image_id\":") + id + "}" << 400
                << QByteArray();
        }
        QTest::newRow("POST /images unsupported product") << QByteArray("POST") << QByteArray("/images")
                                                          << QByteArray("{\"image_id\":1}") << 400 << QByteArray();
        QTest::newRow("POST /images unsupported format") << QByteArray("POST") << QByteArray("/images")
                                                         << QByteArray("{\"image_id\":2}") << 400 << QByteArray();
        QTest::newRow("POST /images url not http") << QByteArray("POST") << QByteArray("/images")
                                                   << QByteArray("{\"image_url\":\"file:///etc/shadow\"}") << 400
                                                   << QByteArray();
        QTest::newRow("POST /images url a list") << QByteArray("POST") << QByteArray("/images")
                                                 << QByteArray("{\"image_url\":[\"http://lab.example/i.json\"]}")
                                                 << 400 << QByteArray();
        // Neither of the two starts.
        QTest::newRow("POST /images id and url") << QByteArray("POST") << QByteArray("/images")
                                                 << QByteArray("{\"image_id\":0,\"image_url\":\"http://lab.example/i.json\"}")
                                                 << 400 << QByteArray();
    }
    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QByteArray, answer);

        const QString pid8 = Access::pid8(w());
        QCOMPARE(pid8, QStringLiteral("00271100"));
        const QByteArray host = ZARN_IMAGE_SERVER_HOST;
        const QByteArray feeds = "[\n"
                                 "    {\n"
                                 "        \"enabled\": \"1\",\n"
                                 "        \"label\": \"Kelvane Image Server\",\n"
                                 "        \"url\": \"http://"
            + host + "/image_list.json?PID8=00271100\"\n"
                     "    },\n"
                     "    {\n"
                     "        \"enabled\": \"1\",\n"
                     "        \"label\": \"Kelvane 3rd Party Image Server\",\n"
                     "        \"url\": \"http://"
            + host + "/image_list_3rdparty.json?PID8=00271100\"\n"
                     "    },\n"
                     "    {\n"
                     "        \"enabled\": \"0\",\n"
                     "        \"label\": \"Kelvane Continuous Integration Server (testing)\",\n"
                     "        \"url\": \"http://"
            + host + "/image_list_ci.json?PID8=00271100\"\n"
                     "    }\n"
                     "]\n";
        QByteArray images = "[\n";
        const QStringList names{"Alpha", "Beta", "Gamma"};
        for (int i = 0; i < 3; ++i) {
            images += "    {\n"
                      "        \"name\": \""
                + names[i].toUtf8() + "\",\n        \"release_date\": \"2024-0" + QByteArray::number(i + 1)
                + "-01\",\n        \"uri\": \"http://lab.example/" + names[i].toLower().toUtf8()
                + "/\",\n        \"version\": \"1." + QByteArray::number(i) + "\"\n    }" + (i < 2 ? "," : "") + "\n";
        }
        images += "]\n";
        if (answer == "<feeds>")
            answer = feeds;
        else if (answer == "<images>")
            answer = images;
        else if (answer == "<status>")
            answer = statusBody("idle");

        const int statusBefore = Access::status(w());
        QCOMPARE(statusBefore, int(STATUS_IDLE));
        const HttpAnswer got = http(method, path, body);
        QCOMPARE(got.code, code);
        QCOMPARE(got.body, answer);
        // Refused or not, nothing of the kind started.
        verifyNothingStarted(statusBefore);
        QCOMPARE(loader().feeds().size(), 3);
        QVERIFY(!Access::flashGuard(w()).isBusy());
    }

    void feedUrlAddsACustomFeed()
    {
        LoaderAccess::clearReloadFlags(loader());
        HttpAnswer a = http("POST", "/fe%65ds", "{\"feed_url\":\"http://lab.example/list.json\"}");
        QCOMPARE(a.code, 200);
        QCOMPARE(a.body, QByteArray());
        QCOMPARE(loader().feeds().size(), 4);
        QCOMPARE(loader().feeds().last().label, QStringLiteral("Custom Server from Media"));
        QCOMPARE(loader().feeds().last().url, QStringLiteral("http://lab.example/list.json"));
        QCOMPARE(loader().feeds().last().source, SOURCE_NETWORK);
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        QVERIFY(http("GET", "/feeds").body.contains("\"label\": \"Custom Server from Media\",\n"
                                                   "        \"url\": \"http://lab.example/list.json\""));
        // The catalogue's network images go until the reload.
        QCOMPARE(Access::imageList(w())->images.size(), 0);

        // The same URL again adds nothing; a host on the RNDIS link gets
        // that link's source.
        QCOMPARE(http("POST", "/feeds", "{\"feed_url\":\"http://lab.example/list.json\"}").code, 200);
        QCOMPARE(loader().feeds().size(), 4);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Rndis));
        QCOMPARE(http("POST", "/feeds", "{\"feed_url\":\"http://192.168.11.1/list.json\"}").code, 200);
        QCOMPARE(loader().feeds().size(), 5);
        QCOMPARE(loader().feeds().last().source, SOURCE_RNDIS);
        QVERIFY(loader().reloadDue(FeedLoader::Link::Rndis));
    }

    // The feed list has its bounds for peers: a URL of a server, not too
    // long, and no more than MaxFeeds feeds. Refused feeds answer 400 and
    // change nothing; a listed URL is no new feed and may always come.
    void feedListBounds()
    {
        LoaderAccess::clearReloadFlags(loader());
        const QString longUrl = QStringLiteral("http://lab.example/") + QString(MaxFeedUrlLength, QLatin1Char('l'));
        QCOMPARE(postFeed(longUrl), 400);
        QCOMPARE(postFeed(QStringLiteral("file:///dev/zero")), 400);
        QCOMPARE(loader().feeds().size(), 3);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));

        for (int i = loader().feeds().size(); i < MaxFeeds; ++i)
            QCOMPARE(postFeed(QStringLiteral("http://lab.example/%1.json").arg(i)), 200);
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QVERIFY(loader().reloadDue(FeedLoader::Link::Ethernet));
        LoaderAccess::clearReloadFlags(loader());
        QCOMPARE(postFeed(QStringLiteral("http://lab.example/one-more.json")), 400);
        QCOMPARE(postFeed(QStringLiteral("http://192.168.11.1/one-more.json")), 400);
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Ethernet));
        QVERIFY(!loader().reloadDue(FeedLoader::Link::Rndis));
        // Listed: answered as before, nothing added.
        QCOMPARE(postFeed(QStringLiteral("http://lab.example/3.json")), 200);
        QCOMPARE(loader().feeds().size(), MaxFeeds);
        QCOMPARE(QJsonDocument::fromJson(http("GET", "/feeds").body).array().size(), MaxFeeds);
    }

    // An installation started by a request runs inside that request's
    // handling (an image without side files starts at once): the answer goes
    // out when it has ended, and meanwhile other requests are answered, the
    // status among them.
    void installationInsideTheRequest()
    {
        // About two seconds of download for the writer.
        setCatalogue({remoteImage(QStringLiteral("Nested Image"), {}, QStringLiteral("throttle/300000/"))});
        const int id = listedIndex(QStringLiteral("Nested Image"));
        QCOMPARE(id, 0);

        ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        // Asked from inside the installation's slideshow, while the request
        // that started it waits for its answer.
        bool answeredBefore = true;
        HttpAnswer status, images, secondById, secondByUrl;
        std::unique_ptr<HttpCall> install;
        WhenReady duringInstallation(
            [&] { return Access::slideshow(w()) && Access::slideshow(w())->isVisible(); },
            [&] {
                status = http("GET", "/status");
                images = http("GET", "/images"); // the catalogue's lock is free
                // A second installation is refused, by id or by URL.
                secondById = http("POST", "/images", "{\"image_id\":0}");
                secondByUrl = http("POST", "/images",
                                   "{\"image_url\":\"" + m_server->url("x/image.json").toUtf8() + "\"}");
                answeredBefore = install->isDone();
            });
        install = std::make_unique<HttpCall>("POST", "/images", "{\"image_id\":0,\"accept_all_licenses\":true}");
        QVERIFY(install->wait(90000));
        QVERIFY(duringInstallation.done());
        QCOMPARE(status.code, 200);
        QCOMPARE(status.body, statusBody("installing"));
        QCOMPARE(images.code, 200);
        QCOMPARE(secondById.code, 400);
        QCOMPARE(secondByUrl.code, 400);
        QVERIFY2(!answeredBefore, "the installing request was answered before its installation ended");
        QCOMPARE(install->code(), 200);
        QCOMPARE(install->body(), QByteArray());
        QCOMPARE(completion.count(), 1);
        QCOMPARE(completion.seen().first().title, QStringLiteral("Image Installed"));
        QVERIFY(dataWritten());
        QCOMPARE(http("GET", "/status").body, statusBody("installed"));
        QVERIFY(!Access::acceptAllLicenses(w()));
        // Installed, not idle: the next installation waits for a background
        // task to end that state.
        QCOMPARE(http("POST", "/images", "{\"image_id\":0}").code, 400);
    }

    // A request by id that accepts the licences installs without asking
    // (its side files download first, so it is answered once they have
    // started); the next request, which does not, is asked.
    void consentById()
    {
        setCatalogue({remoteImage(QStringLiteral("Licensed"), {{ImageKey::License, QStringLiteral("lic.txt")},
                                                              {ImageKey::LicenseTitle, QStringLiteral("Terms")}})});
        serve(QStringLiteral("lic.txt"), "You may.");
        ModalAnswer licences(ModalAnswer::clickDialogButton(QDialogButtonBox::Abort), "ScrollTextDialog");
        ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        QCOMPARE(http("POST", "/images", "{\"image_id\":0,\"accept_all_licenses\":true}").code, 200);
        QVERIFY(waitUntil([&] { return completion.count() == 1 && !Access::flashGuard(w()).isBusy(); }, 60000));
        QCOMPARE(completion.seen().first().title, QStringLiteral("Image Installed"));
        QCOMPARE(licences.count(), 0);
        QVERIFY(dataWritten());
        QVERIFY(!Access::acceptAllLicenses(w()));

        // Installed is no state to install from; a background task ends it.
        w().setBackgroundTask(true, QString());
        w().setBackgroundTask(false, QString());
        QCOMPARE(http("GET", "/status").body, statusBody("idle"));
        QCOMPARE(http("POST", "/images", "{\"image_id\":0}").code, 200);
        QVERIFY(waitUntil([&] { return !Access::flashGuard(w()).isBusy(); }, 60000));
        QCOMPARE(licences.count(), 1);
        QCOMPARE(licences.seen().first().title, QStringLiteral("Terms"));
        QCOMPARE(http("GET", "/status").body, statusBody("aborted"));
    }

    // The consent of a request by URL stays with that request: another
    // request by URL, with the opposite answer, that comes before the first
    // description has arrived neither gives nor takes it.
    void consentStaysWithItsRequest_data()
    {
        QTest::addColumn<bool>("firstAccepts");
        QTest::newRow("first accepts, second does not") << true;
        QTest::newRow("second accepts, first does not") << false;
    }
    void consentStaysWithItsRequest()
    {
        QFETCH(bool, firstAccepts);
        GatedServer gate;
        for (const QString &dir : {QStringLiteral("first"), QStringLiteral("second")}) {
            const QVariantMap d = description(dir, {{ImageKey::License, QStringLiteral("lic.txt")}});
            gate.serve(dir + QStringLiteral("/image.json"), QJsonDocument::fromVariant(d).toJson());
            gate.serve(dir + QStringLiteral("/lic.txt"), "Terms of " + dir.toUtf8());
            gate.serve(dir + QStringLiteral("/data.img"), m_data);
            gate.hold(dir + QStringLiteral("/image.json"));
        }
        auto request = [&](const char *dir, bool accept) {
            return http("POST", "/images",
                        "{\"image_url\":\"" + gate.url(QLatin1String(dir) + QStringLiteral("/image.json")).toUtf8()
                            + "\",\"accept_all_licenses\":" + (accept ? "true" : "false") + "}");
        };
        // Answered once the description downloads have started.
        QCOMPARE(request("first", firstAccepts).code, 200);
        QCOMPARE(request("second", !firstAccepts).code, 200);
        QVERIFY(gate.waitForRequest(QStringLiteral("first/image.json")));
        QVERIFY(gate.waitForRequest(QStringLiteral("second/image.json")));
        QVERIFY(!Access::acceptAllLicenses(w()));

        // Boxes that a wrong second installation would show are closed, so
        // that the checks below see them instead of waiting.
        ModalAnswer licences(ModalAnswer::clickDialogButton(QDialogButtonBox::Yes), "ScrollTextDialog");
        licences.setAfterLast(ModalAnswer::clickDialogButton(QDialogButtonBox::Abort));
        ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        completion.setAfterLast(ModalAnswer::dismiss());
        gate.release(QStringLiteral("first/image.json"));
        QVERIFY(waitUntil([&] { return completion.count() == 1 && !Access::flashGuard(w()).isBusy(); }, 60000));
        QCOMPARE(completion.seen().first().title, QStringLiteral("Image Installed"));
        const int licencesAsked = firstAccepts ? 0 : 1;
        QCOMPARE(licences.count(), licencesAsked);
        QVERIFY(gate.requests().contains(QStringLiteral("/first/lic.txt")));
        QVERIFY(dataWritten());
        QVERIFY(!Access::acceptAllLicenses(w()));
        // The installation stopped every download, the second description's
        // among them: its client has gone before the description comes...
        QVERIFY(waitUntil([&] { return gate.clientsGone(QStringLiteral("second/image.json")); }));
        gate.release(QStringLiteral("second/image.json"));
        // ...which asks for nothing: no second installation, licence or file.
        QCOMPARE(w().installRoad()->serial(), 1);
        QVERIFY(!Access::flashGuard(w()).isBusy());
        QCOMPARE(licences.count(), licencesAsked);
        QCOMPARE(completion.count(), 1);
        for (const QString &file : {QStringLiteral("/second/lic.txt"), QStringLiteral("/second/data.img")})
            QVERIFY2(!gate.requests().contains(file), qPrintable(file));
    }

    // A description fetched by URL that asks for automatic installation is
    // listed, and installed when the installer follows such requests; it
    // used to vanish while the client had been answered 200.
    void automaticDescriptionByUrl_data()
    {
        QTest::addColumn<bool>("autoinstallMode");
        QTest::newRow("started with -autoinstall: installed") << true;
        QTest::newRow("started without: listed only") << false;
    }
    void automaticDescriptionByUrl()
    {
        QFETCH(bool, autoinstallMode);
        m_window.reset();
        m_window = makeWindow(*m_module, autoinstallMode);
        QVERIFY(m_window->initialize());
        m_window->show();
        serve(QStringLiteral("auto/data.img"), m_data);
        serve(QStringLiteral("auto/image.json"),
              QJsonDocument::fromVariant(description(QStringLiteral("Auto Image"), {{QStringLiteral("autoinstall"), true}}))
                  .toJson());
        ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        QCOMPARE(http("POST", "/images", "{\"image_url\":\"" + m_server->url("auto/image.json").toUtf8() + "\"}").code,
                 200);
        QVERIFY(waitUntil([&] { return listedIndex(QStringLiteral("Auto Image")) >= 0; }, 30000));
        if (autoinstallMode) {
            QVERIFY(waitUntil([&] { return completion.count() == 1 && !Access::flashGuard(w()).isBusy(); }, 60000));
            QCOMPARE(completion.seen().first().title, QStringLiteral("Image Installed"));
            QVERIFY(dataWritten());
        } else {
            // The catalogue asks for the installation while it lists the
            // image: one that started would have counted on the road by now.
            QCOMPARE(w().installRoad()->serial(), 0);
            QCOMPARE(completion.count(), 0);
            QVERIFY(!Access::flashGuard(w()).isBusy());
            QVERIFY(!dataWritten());
        }
    }

    // The folder an installation by URL saves its description into is its
    // own: it goes when the request is refused (wrong module, format,
    // schema, a flash in use) and at the installation's end, whatever the
    // way out; it is there while the installation runs. Repeated requests
    // used to fill the RAM disk, each answered 200.
    void byUrlLeavesNoFolder_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("made for another module") << "product";
        QTest::newRow("description format too new") << "format";
        QTest::newRow("fails the schema") << "schema";
        QTest::newRow("flash taken while the description came") << "busy";
        QTest::newRow("licence refused, side file in a sub-folder") << "licence";
        QTest::newRow("installed") << "installed";
    }
    void byUrlLeavesNoFolder()
    {
        QFETCH(QString, way);
        auto folders = [] {
            QStringList names = QDir(WorkPath::Volatile).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            names.removeAll(WorkPath::MarketingDirName);
            return names;
        };
        const QStringList before = folders();
        MessageLog log;

        QVariantMap extra;
        if (way == QLatin1String("product"))
            extra.insert(QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0099")});
        else if (way == QLatin1String("format"))
            extra.insert(ImageKey::ConfigFormat, 99);
        else if (way == QLatin1String("schema"))
            extra.insert(ImageKey::ConfigFormat, QStringLiteral("one"));
        else if (way == QLatin1String("licence"))
            extra.insert(ImageKey::License, QStringLiteral("docs/lic.txt"));
        GatedServer gate;
        gate.serve(QStringLiteral("byurl/image.json"),
                   QJsonDocument::fromVariant(description(QStringLiteral("By URL"), extra)).toJson());
        gate.serve(QStringLiteral("byurl/docs/lic.txt"), "Terms");
        gate.serve(QStringLiteral("byurl/data.img"), m_data);
        gate.hold(QStringLiteral("byurl/image.json"));

        ModalAnswer licences(ModalAnswer::clickDialogButton(QDialogButtonBox::Abort), "ScrollTextDialog");
        ModalAnswer boxes(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        bool presentWhileInstalling = false;
        WhenReady duringInstallation([&] { return Access::slideshow(w()) && Access::slideshow(w())->isVisible(); },
                                     [&] { presentWhileInstalling = folders().size() == before.size() + 1; });
        const QByteArray request = "{\"image_url\":\"" + gate.url(QStringLiteral("byurl/image.json")).toUtf8() + "\"}";
        QCOMPARE(http("POST", "/images", request).code, 200);
        QVERIFY(gate.waitForRequest(QStringLiteral("byurl/image.json")));
        if (way == QLatin1String("busy")) {
            action(w(), "actionUsbRndis")->trigger();
            action(w(), "actionUsbMassStorage")->trigger();
            QCOMPARE(Access::flashGuard(w()).holder(), FlashGuard::MassStorage);
        }
        gate.release(QStringLiteral("byurl/image.json"));

        if (way == QLatin1String("busy")) {
            QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Refused: installation of \"By URL\"")); }));
            QCOMPARE(boxes.count(), 0);
        } else if (way == QLatin1String("licence")) {
            QVERIFY(waitUntil([&] { return licences.count() == 1 && !Access::flashGuard(w()).isBusy(); }, 30000));
            QCOMPARE(int(Access::status(w())), int(STATUS_ABORTED));
            QVERIFY(gate.requests().contains(QStringLiteral("/byurl/docs/lic.txt")));
        } else {
            QVERIFY(boxes.waitForCount(1, 60000));
            QVERIFY(waitUntil([&] { return !Access::flashGuard(w()).isBusy(); }, 30000));
            const QString title = boxes.seen().first().title;
            if (way == QLatin1String("installed")) {
                QCOMPARE(title, QStringLiteral("Image Installed"));
                QVERIFY(dataWritten());
                QVERIFY(duringInstallation.done());
                QVERIFY(presentWhileInstalling);
            } else {
                QCOMPARE(title, QStringLiteral("Error"));
                QCOMPARE(int(Access::status(w())), int(way == QLatin1String("schema") ? STATUS_FAILED : STATUS_IDLE));
            }
        }
        QCOMPARE(folders(), before);
    }

    // A peer that asks again and again for an image made for another
    // module gets one error box per request, each running its event loop
    // on top of the last: past a few the errors are only logged, or enough
    // requests would use up the stack.
    void refusedImagesStackBoundedBoxes()
    {
        QVariantMap other = description(QStringLiteral("Elsewhere"));
        other.insert(QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0099")});
        serve(QStringLiteral("elsewhere/image.json"), QJsonDocument::fromVariant(other).toJson());
        const QByteArray body = "{\"image_url\":\"" + m_server->url("elsewhere/image.json").toUtf8() + "\"}";
        MessageLog log;

        // Driven from a timer: each box's own loop runs it, as a peer's
        // requests would be answered there.
        const int requests = 12;
        std::vector<std::unique_ptr<HttpCall>> calls;
        StackedBoxWatch watch(
            [&] {
                return int(calls.size()) == requests
                    && std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->isDone(); });
            },
            [&] {
                if (int(calls.size()) < requests)
                    calls.push_back(std::make_unique<HttpCall>("POST", "/images", body));
            });
        QVERIFY(watch.waitUntilClosed(60000));
        const int peak = watch.peak();

        for (const auto &call : calls)
            QCOMPARE(call->code(), 200);
        QCOMPARE(log.count(QStringLiteral("Refusing image by URL")), requests);
        QVERIFY2(peak > 0, "no error box was shown");
        QVERIFY2(peak <= StackedBoxes::Max, qPrintable(QStringLiteral("%1 boxes open at once").arg(peak)));
        QCOMPARE(http("GET", "/status").body, statusBody("idle"));
        verifyNothingStarted(STATUS_IDLE);
    }

    // Names from image descriptions reach error boxes and the progress
    // line. Shown as rich text, an image tag in one made the window open a
    // local file: a FIFO held the installer, a device would be read without
    // end. A thread here opens the FIFO's other end whenever someone waits
    // on it, so a window that reads it is seen and does not hang.
    void descriptionTextIsShownPlain_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("image by URL made for another module") << "by URL";
        QTest::newRow("installation refused for a file name") << "file name";
        QTest::newRow("progress line of an installation") << "progress";
    }
    void descriptionTextIsShownPlain()
    {
        QFETCH(QString, where);
        const QString fifo = Sandbox::instance().makeTempDir(QStringLiteral("fifo")) + QStringLiteral("/pipe");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        const QString tag = QStringLiteral("<img src=\"%1\">").arg(fifo);

        std::atomic<bool> stop{false};
        std::atomic<bool> opened{false};
        std::thread watcher([&] {
            while (!stop) {
                // Succeeds only while a reader has the FIFO open (or waits
                // in opening it).
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        ModalAnswer boxes(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        std::unique_ptr<HttpCall> call;
        if (where == QLatin1String("by URL")) {
            QVariantMap other = description(tag);
            other.insert(QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0099")});
            serve(QStringLiteral("tagged/image.json"), QJsonDocument::fromVariant(other).toJson());
            call = std::make_unique<HttpCall>(
                "POST", "/images", "{\"image_url\":\"" + m_server->url("tagged/image.json").toUtf8() + "\"}");
        } else {
            // The box names the refused file; the progress line the image.
            const bool fileName = where == QLatin1String("file name");
            const QVariantMap extra = fileName ? QVariantMap{{ImageKey::License, QStringLiteral("../") + tag}}
                                               : QVariantMap();
            QVariantMap image = downloadedImage(description(fileName ? QStringLiteral("Tagged") : tag, extra),
                                                QStringLiteral("/var/volatile/tagged"), m_server->url());
            image.insert(ImageKey::FeedIndex, 0);
            image.insert(ImageKey::Index, 0);
            setCatalogue({image});
            call = std::make_unique<HttpCall>("POST", "/images", "{\"image_id\":0,\"accept_all_licenses\":true}");
        }
        const bool shown = boxes.waitForCount(1, 60000);
        QVERIFY(call->wait(60000));
        stop = true;
        watcher.join();
        QVERIFY(shown);
        QCOMPARE(call->code(), 200);
        QVERIFY2(!opened, "the window opened the file its text named");
        if (where == QLatin1String("progress")) {
            QCOMPARE(boxes.seen().first().title, QStringLiteral("Image Installed"));
            QVERIFY(dataWritten());
        } else {
            QVERIFY2(boxes.seen().first().text.contains(tag), qPrintable(boxes.seen().first().text));
        }
    }

    // Mass storage on, or an erase running: the flash is not the
    // installer's, and an installation request says so.
    void refusedWhileTheFlashIsInUse_data()
    {
        QTest::addColumn<bool>("erase");
        QTest::newRow("mass storage") << false;
        QTest::newRow("erase") << true;
    }
    void refusedWhileTheFlashIsInUse()
    {
        QFETCH(bool, erase);
        Sandbox &sb = Sandbox::instance();
        ToolStub discard;
        if (erase) {
            discard = sb.stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
            discard.setScript(waitForPathScript(kGoFile));
            ModalAnswer yes(ModalAnswer::click(QMessageBox::Yes), "QMessageBox");
            action(w(), "actionEraseModule")->trigger();
            QCOMPARE(yes.count(), 1);
            QVERIFY(waitUntil([&] { return !discard.calls().isEmpty(); }));
            QCOMPARE(Access::flashGuard(w()).holder(), FlashGuard::Erase);
        } else {
            // RNDIS off first: the gadget offers one function at a time.
            action(w(), "actionUsbRndis")->trigger();
            QVERIFY(action(w(), "actionUsbMassStorage")->isEnabled());
            action(w(), "actionUsbMassStorage")->trigger();
            QCOMPARE(Access::flashGuard(w()).holder(), FlashGuard::MassStorage);
        }
        const int statusBefore = Access::status(w());
        setCatalogue({remoteImage(QStringLiteral("Refused Image"))});
        GatedServer gate;

        ModalAnswer boxes(ModalAnswer::leave(), "QMessageBox");
        QCOMPARE(http("POST", "/images", "{\"image_id\":0}").code, 400);
        QCOMPARE(http("POST", "/images", "{\"image_url\":\"" + gate.url(QStringLiteral("x/image.json")).toUtf8() + "\"}")
                     .code,
                 400);
        QTest::qWait(200);
        QCOMPARE(boxes.count(), 0);
        QVERIFY(gate.requests().isEmpty());
        verifyNothingStarted(statusBefore);
        QCOMPARE(http("GET", "/status").code, 200);

        if (erase) {
            sb.writeFile(kGoFile, "");
            QVERIFY(waitUntil([&] { return !Access::eraseThread(w()) && !Access::flashGuard(w()).isBusy(); }, 30000));
        }
    }

    // A client that sends half a body and goes: nothing happens, and the
    // next client is served.
    void clientGoneMidBody()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, 8080);
        QVERIFY(socket.waitForConnected(5000));
        socket.write("POST /feeds HTTP/1.1\r\nHost: module\r\nContent-Type: application/json\r\n"
                     "Content-Length: 200\r\n\r\n{\"feed_url\":\"http://lab.exa");
        QVERIFY(socket.waitForBytesWritten(5000));
        QTest::qWait(100);
        socket.abort();
        QTest::qWait(100);
        QCOMPARE(loader().feeds().size(), 3);
        QCOMPARE(http("GET", "/status").body, statusBody("idle"));

        // A client gone while its installation runs: the installation goes
        // on to its end, its answer is dropped.
        setCatalogue({remoteImage(QStringLiteral("Abandoned"), {}, QStringLiteral("throttle/400000/"))});
        ModalAnswer completion(ModalAnswer::key(Qt::Key_Escape), "QMessageBox");
        HttpAnswer during;
        auto install = std::make_unique<HttpCall>("POST", "/images", "{\"image_id\":0}");
        // From inside the installation: the client goes, the next comes.
        WhenReady gone([&] { return Access::status(w()) == STATUS_INSTALLING && Access::slideshow(w()); },
                       [&] {
                           install->abandon();
                           during = http("GET", "/status");
                       });
        QVERIFY(waitUntil([&] { return gone.done(); }, 30000));
        QCOMPARE(during.body, statusBody("installing"));
        QVERIFY(waitUntil([&] { return completion.count() == 1; }, 60000));
        QVERIFY(waitUntil([&] { return !Access::flashGuard(w()).isBusy(); }));
        QCOMPARE(http("GET", "/status").body, statusBody("installed"));
        QVERIFY(dataWritten());
    }

    // Bodies are capped at 1 MiB: a longer one is refused and its
    // connection closed; one at the cap is read.
    void bodyCap()
    {
        const int cap = 1024 * 1024;
        QByteArray atCap = "{\"pad\":\"";
        atCap += QByteArray(cap - atCap.size() - 2, 'a');
        atCap += "\"}";
        QCOMPARE(atCap.size(), cap);
        QCOMPARE(http("POST", "/feeds", atCap).code, 200);

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, 8080);
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray over = atCap + ' ';
        socket.write("POST /feeds HTTP/1.1\r\nHost: module\r\nContent-Length: " + QByteArray::number(over.size())
                     + "\r\n\r\n");
        socket.write(over);
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000));
        const QByteArray answer = socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.constData());
        QCOMPARE(loader().feeds().size(), 3);
        QCOMPARE(http("GET", "/status").code, 200);
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowHttp)
#include "tst_mainwindow_http.moc"
