// Every route of the HTTP interface as a plain function: status codes,
// bodies, and what each request asks of the main window, with hostile
// request bodies among them.
#include "feedrules.h"
#include "httpapirules.h"
#include "imagemapkeys.h"
#include "installerstatus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using httpapi::Method;

// Checks the HTTP interface by passing requests straight to httpapi::handle(), with no socket or
// server involved. The function reads the application through a StateView, here the in-memory
// FakeState, and answers with a Reply: a status code, a body, and flags and values that say what
// the main window should do. routes() turns those wishes into short texts and compares them with a
// table, so a refused request is also shown to ask for nothing. The later tests cover limits,
// exact JSON output, lookups while busy and the cached image list.
Q_DECLARE_METATYPE(httpapi::Method)

namespace {

// Makes a catalogue entry with the keys the routes read. The two flags decide whether an image may
// be installed by id, and the Uri is derived from the name so that routes() can work out the
// expected one.
QVariantMap image(const QString &name, bool supported, bool format)
{
    QVariantMap m;
    m.insert(ImageKey::Name, name);
    m.insert(ImageKey::Version, QStringLiteral("1.0"));
    m.insert(ImageKey::ReleaseDate, QStringLiteral("2024-01-01"));
    m.insert(ImageKey::Uri, QStringLiteral("http://lab/") + name + QLatin1Char('/'));
    m.insert(ImageKey::SupportedImage, supported);
    m.insert(ImageKey::SupportedConfigFormat, format);
    return m;
}

// A StateView whose answers are public members, so a test sets the state by assignment before it
// calls handle(). handle() sees it through const methods and cannot change the lists.
class FakeState : public httpapi::StateView
{
public:
    QList<FeedServer> feedList;
    QList<QVariantMap> catalogue;
    int installerStatus = STATUS_IDLE;
    bool busy = false;
    // Mutable because imageAt() is const and still has to count its calls.
    // busyInstallerLooksUpNothing() reads the count.
    mutable int imageLookups = 0;

    QList<FeedServer> feeds() const override { return feedList; }
    QList<QVariantMap> images() const override { return catalogue; }
    bool imageAt(int index, QVariantMap *out) const override
    {
        // Counted before the range check, so a lookup that fails is seen as well.
        ++imageLookups;
        // An index outside the catalogue returns false and leaves *out untouched, so a caller has
        // to look at the result before it uses the map.
        if (index < 0 || index >= catalogue.size())
            return false;
        *out = catalogue.at(index);
        return true;
    }
    int status() const override { return installerStatus; }
    bool flashBusy() const override { return busy; }
};

// The common starting point, returned by value so that a test can change its own copy. Rows
// elsewhere depend on the positions and counts here, so an entry added or moved changes what their
// numbers mean.
FakeState standardState()
{
    FakeState s;
    // One feed is on and one is off, which lets the /feeds output show both values. The disabled
    // "Lab" URL is also the already listed one in feedBounds().
    s.feedList = {{QStringLiteral("Kelvane Image Server"), QStringLiteral("http://img/image_list.json?PID8=1"), true,
                   SOURCE_INTERNET},
                  {QStringLiteral("Lab"), QStringLiteral("http://lab/l.json"), false, SOURCE_NETWORK}};
    // The positions are the image ids of the rows below: 0 and 1 can be installed, 2 is not
    // supported, 3 has a config format that is not supported, and 4 is the first id past the end.
    s.catalogue = {image("a", true, true), image("b", true, true), image("unsupported", false, true),
                   image("newformat", true, false)};
    return s;
}

const QByteArray kBanner = "Kelvane Flashcraft 5.7.7-devel HTTP API";

} // namespace

class TestHttpApiRules : public QObject
{
    Q_OBJECT
private slots:
    void routes_data()
    {
        // A column of type Method works because the enum is declared as a metatype above; QFETCH
        // in routes() must name the same type.
        QTest::addColumn<Method>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("installerStatus");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("answer");
        // What the window is asked: "feed <url>", "id <n>", "url <url>",
        // "accept" (the request's consent), in the order they are asked.
        QTest::addColumn<QStringList>("asked");

        const int idle = STATUS_IDLE;
        // The body is compared byte for byte, so the indentation of four spaces and the newline at
        // the end are part of the expected answer.
        const QByteArray statusIdle = "{\n    \"status\": \"idle\"\n}\n";
        QTest::newRow("GET /status") << Method::Get << "/status" << QByteArray() << idle << false << 200 << statusIdle
                                     << QStringList();
        QTest::newRow("GET /status installing") << Method::Get << "/status" << QByteArray() << int(STATUS_INSTALLING)
                                                << true << 200 << QByteArray("{\n    \"status\": \"installing\"\n}\n")
                                                << QStringList();
        QTest::newRow("GET /status failed") << Method::Get << "/status" << QByteArray() << int(STATUS_FAILED) << false
                                            << 200 << QByteArray("{\n    \"status\": \"failed\"\n}\n")
                                            << QStringList();
        QTest::newRow("GET /status other value") << Method::Get << "/status" << QByteArray() << 0 << false << 200
                                                 << QByteArray("{\n    \"status\": \"unkown\"\n}\n") << QStringList();
        // A body sent with a GET is ignored, even a valid JSON object.
        QTest::newRow("GET /status with a body") << Method::Get << "/status" << QByteArray("{\"x\":1}") << idle
                                                 << false << 200 << statusIdle << QStringList();
        // Paths are matched exactly, with no trimming of slashes or folding of case. A GET that
        // matches no route answers 200 with the banner, while a POST to an unknown path further
        // down gets 400.
        QTest::newRow("GET trailing slash") << Method::Get << "/feeds/" << QByteArray() << idle << false << 200
                                            << kBanner << QStringList();
        QTest::newRow("GET other case") << Method::Get << "/Feeds" << QByteArray() << idle << false << 200 << kBanner
                                        << QStringList();
        QTest::newRow("GET root") << Method::Get << "/" << QByteArray() << idle << false << 200 << kBanner
                                  << QStringList();
        // The explicit length of 8 keeps the NUL after the seven characters of "/status". Without
        // it the conversion would stop at the NUL, and the row would ask for the plain status
        // route.
        QTest::newRow("GET NUL in path") << Method::Get << QString::fromUtf8("/status\0", 8) << QByteArray() << idle
                                         << false << 200 << kBanner << QStringList();

        QTest::newRow("POST /feeds url") << Method::Post << "/feeds" << QByteArray("{\"feed_url\":\"http://lab/x.json\"}")
                                         << idle << false << 200 << QByteArray()
                                         << QStringList{"feed http://lab/x.json"};
        // Adding a feed is allowed during an installation, unlike a POST to /images, which is
        // refused then.
        QTest::newRow("POST /feeds while installing") << Method::Post << "/feeds"
                                                      << QByteArray("{\"feed_url\":\"https://lab:8443/x.json\"}")
                                                      << int(STATUS_INSTALLING) << true << 200 << QByteArray()
                                                      << QStringList{"feed https://lab:8443/x.json"};
        // An array is valid JSON but holds no feed_url, so it is answered like an object without
        // the key: 200, with nothing asked of the window. Text that does not parse, an empty body
        // and a bare scalar get 400.
        QTest::newRow("POST /feeds array") << Method::Post << "/feeds" << QByteArray("[\"http://lab/x.json\"]") << idle
                                           << false << 200 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds no key") << Method::Post << "/feeds" << QByteArray("{\"url\":\"http://lab/\"}")
                                            << idle << false << 200 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds not JSON") << Method::Post << "/feeds" << QByteArray("feed_url=http://lab/") << idle
                                              << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds empty") << Method::Post << "/feeds" << QByteArray() << idle << false << 400
                                           << QByteArray() << QStringList();
        QTest::newRow("POST /feeds scalar") << Method::Post << "/feeds" << QByteArray("\"http://lab/\"") << idle
                                            << false << 400 << QByteArray() << QStringList();
        // A key that is present with the wrong type is an error, whereas a missing key is not.
        // This and the next rows therefore expect 400 where "no key" expects 200.
        QTest::newRow("POST /feeds number url") << Method::Post << "/feeds" << QByteArray("{\"feed_url\":5}") << idle
                                                << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds null url") << Method::Post << "/feeds" << QByteArray("{\"feed_url\":null}") << idle
                                              << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds object url") << Method::Post << "/feeds"
                                                << QByteArray("{\"feed_url\":{\"u\":\"http://lab/\"}}") << idle
                                                << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds empty url") << Method::Post << "/feeds" << QByteArray("{\"feed_url\":\"\"}") << idle
                                               << false << 400 << QByteArray() << QStringList();
        // The URL has to meet the rules of the feed list, so a file URL, a relative one and one
        // without a host are refused before the window is asked.
        QTest::newRow("POST /feeds file url") << Method::Post << "/feeds"
                                              << QByteArray("{\"feed_url\":\"file:///etc/shadow\"}") << idle << false
                                              << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds relative url") << Method::Post << "/feeds"
                                                  << QByteArray("{\"feed_url\":\"/image_list.json\"}") << idle << false
                                                  << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /feeds url without host") << Method::Post << "/feeds"
                                                      << QByteArray("{\"feed_url\":\"http:///l.json\"}") << idle
                                                      << false << 400 << QByteArray() << QStringList();

        QTest::newRow("POST /images empty object") << Method::Post << "/images" << QByteArray("{}") << idle << false
                                                   << 200 << QByteArray() << QStringList();
        QTest::newRow("POST /images by id") << Method::Post << "/images" << QByteArray("{\"image_id\":1}") << idle
                                            << false << 200 << QByteArray() << QStringList{"id b"};
        // Scanning does not block an installation; apart from idle it is the one status in this
        // table with which an image request goes through.
        QTest::newRow("POST /images while scanning") << Method::Post << "/images" << QByteArray("{\"image_id\":0}")
                                                     << int(STATUS_SCANNING) << false << 200 << QByteArray()
                                                     << QStringList{"id a"};
        QTest::newRow("POST /images accepting") << Method::Post << "/images"
                                                << QByteArray("{\"image_id\":0,\"accept_all_licenses\":true}") << idle
                                                << false << 200 << QByteArray() << QStringList{"id a", "accept"};
        // Consent counts only as the JSON value true. Another type is treated as no consent and
        // not as an error, so the installation is still asked for, but without "accept".
        QTest::newRow("POST /images consent not a boolean")
            << Method::Post << "/images" << QByteArray("{\"image_id\":0,\"accept_all_licenses\":\"yes\"}") << idle
            << false << 200 << QByteArray() << QStringList{"id a"};
        // JSON does not tell 1.0 from 1, so a number with no fraction is a valid id. The next two
        // rows have a fraction, and cutting it off would wrongly choose image b for 1.5 and image
        // a for 0.5.
        QTest::newRow("POST /images id 1.0") << Method::Post << "/images" << QByteArray("{\"image_id\":1.0}") << idle
                                             << false << 200 << QByteArray() << QStringList{"id b"};
        QTest::newRow("POST /images id 1.5") << Method::Post << "/images" << QByteArray("{\"image_id\":1.5}") << idle
                                             << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id 0.5") << Method::Post << "/images" << QByteArray("{\"image_id\":0.5}") << idle
                                             << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id 1e10") << Method::Post << "/images" << QByteArray("{\"image_id\":1e10}") << idle
                                              << false << 400 << QByteArray() << QStringList();
        // 2147483648 is one more than a 32-bit int can hold, so the range has to be checked on the
        // JSON number before it is converted.
        QTest::newRow("POST /images id 2^31") << Method::Post << "/images" << QByteArray("{\"image_id\":2147483648}")
                                              << idle << false << 400 << QByteArray() << QStringList();
        // Cut down to 32 bits, 4294967296 becomes 0 and would install image a, which is why this
        // value has a row besides 2^31.
        QTest::newRow("POST /images id 2^32") << Method::Post << "/images" << QByteArray("{\"image_id\":4294967296}")
                                              << idle << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id text") << Method::Post << "/images" << QByteArray("{\"image_id\":\"0\"}") << idle
                                              << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id -1") << Method::Post << "/images" << QByteArray("{\"image_id\":-1}") << idle
                                            << false << 400 << QByteArray() << QStringList();
        // This is the smallest 32-bit int, so it passes a test for the int range and has to be
        // refused for being negative.
        QTest::newRow("POST /images id -2^31") << Method::Post << "/images"
                                               << QByteArray("{\"image_id\":-2147483648}") << idle << false << 400
                                               << QByteArray() << QStringList();
        // A plain toInt() gives 0 for null, which would choose image a. The type has to be checked
        // first, here as for true and for the text "0".
        QTest::newRow("POST /images id null") << Method::Post << "/images" << QByteArray("{\"image_id\":null}") << idle
                                              << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id true") << Method::Post << "/images" << QByteArray("{\"image_id\":true}") << idle
                                              << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images id past the end") << Method::Post << "/images" << QByteArray("{\"image_id\":4}")
                                                      << idle << false << 400 << QByteArray() << QStringList();
        // The id is in range, but the entry's own flags forbid it: image 2 is not supported, and
        // image 3 in the next row has the wrong config format.
        QTest::newRow("POST /images unsupported") << Method::Post << "/images" << QByteArray("{\"image_id\":2}") << idle
                                                  << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images format") << Method::Post << "/images" << QByteArray("{\"image_id\":3}") << idle
                                             << false << 400 << QByteArray() << QStringList();
        // These four statuses refuse an image request even though the flash is not busy. The
        // status goes into the row name, so a failure tells which of the four it was.
        for (int status : {int(STATUS_INSTALLING), int(STATUS_INSTALLED), int(STATUS_ABORTED), int(STATUS_FAILED)}) {
            QTest::addRow("POST /images status %d", status)
                << Method::Post << "/images" << QByteArray("{\"image_id\":0}") << status << false << 400
                << QByteArray() << QStringList();
        }
        // The busy flag refuses on its own, with the installer idle. Status and flag are separate
        // conditions, and either one is enough.
        QTest::newRow("POST /images flash busy") << Method::Post << "/images" << QByteArray("{\"image_id\":0}") << idle
                                                 << true << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images url while busy") << Method::Post << "/images"
                                                     << QByteArray("{\"image_url\":\"http://lab/d/image.json\"}")
                                                     << idle << true << 400 << QByteArray() << QStringList();
        // The same empty object gets 200 when idle. Being busy therefore decides the answer even
        // for a request that asks for no installation.
        QTest::newRow("POST /images nothing while busy") << Method::Post << "/images" << QByteArray("{}")
                                                         << int(STATUS_INSTALLING) << true << 400 << QByteArray()
                                                         << QStringList();
        QTest::newRow("POST /images by url") << Method::Post << "/images"
                                             << QByteArray("{\"image_url\":\"http://lab/d/image.json\"}") << idle
                                             << false << 200 << QByteArray() << QStringList{"url http://lab/d/image.json"};
        // Consent stands before the URL in this body, which makes no difference: the order in the
        // asked column comes from routes(), not from the JSON text.
        QTest::newRow("POST /images by url accepting")
            << Method::Post << "/images"
            << QByteArray("{\"accept_all_licenses\":true,\"image_url\":\"http://lab/d/image.json\"}") << idle << false
            << 200 << QByteArray() << QStringList{"url http://lab/d/image.json", "accept"};
        // One request, one installation.
        QTest::newRow("POST /images both") << Method::Post << "/images"
                                           << QByteArray("{\"image_url\":\"http://lab/d/image.json\",\"image_id\":0}")
                                           << idle << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images both, accepting")
            << Method::Post << "/images"
            << QByteArray("{\"image_id\":1,\"accept_all_licenses\":true,\"image_url\":\"http://lab/d/image.json\"}")
            << idle << false << 400 << QByteArray() << QStringList();
        // The id alone would be accepted, but a request is taken or refused as a whole, so nothing
        // is installed from its good half.
        QTest::newRow("POST /images good id, bad url") << Method::Post << "/images"
                                                       << QByteArray("{\"image_id\":0,\"image_url\":\"ftp://lab/x\"}")
                                                       << idle << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images url not a text") << Method::Post << "/images" << QByteArray("{\"image_url\":[1]}")
                                                     << idle << false << 400 << QByteArray() << QStringList();
        QTest::newRow("POST /images url relative") << Method::Post << "/images"
                                                   << QByteArray("{\"image_url\":\"d/image.json\"}") << idle << false
                                                   << 400 << QByteArray() << QStringList();
        // The object with the id is inside an array and is not searched for, so the request
        // succeeds and asks for nothing.
        QTest::newRow("POST /images array") << Method::Post << "/images" << QByteArray("[{\"image_id\":0}]") << idle
                                            << false << 200 << QByteArray() << QStringList();
        QTest::newRow("POST /images not JSON") << Method::Post << "/images" << QByteArray("{\"image_id\":0") << idle
                                               << false << 400 << QByteArray() << QStringList();

        QTest::newRow("POST /status") << Method::Post << "/status" << QByteArray("{}") << idle << false << 400
                                      << QByteArray() << QStringList();
        QTest::newRow("POST other path") << Method::Post << "/feeds/" << QByteArray("{}") << idle << false << 400
                                         << QByteArray() << QStringList();
        // A method other than GET and POST gets 400 even on a known path with a body that POST
        // would accept; it does not fall back to the banner as an unknown GET does.
        QTest::newRow("PUT /feeds") << Method::Other << "/feeds"
                                    << QByteArray("{\"feed_url\":\"http://lab/x.json\"}") << idle << false << 400
                                    << QByteArray() << QStringList();
        QTest::newRow("DELETE /status") << Method::Other << "/status" << QByteArray() << idle << false << 400
                                        << QByteArray() << QStringList();
    }
    void routes()
    {
        QFETCH(Method, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, installerStatus);
        QFETCH(bool, busy);
        QFETCH(int, code);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, asked);

        // A fresh state per row, with only the status and the busy flag set from the table, so the
        // ids and feeds in the rows keep their meaning.
        FakeState state = standardState();
        state.installerStatus = installerStatus;
        state.busy = busy;
        const httpapi::Reply reply = httpapi::handle({method, path, body}, state);
        QCOMPARE(reply.status, code);
        QCOMPARE(reply.body, answer);

        // Turns the flags of the reply into texts in a fixed order: feed, id, url, accept. One
        // comparison then also catches a flag that is set but not expected.
        QStringList got;
        if (reply.addFeed)
            got << QStringLiteral("feed ") + reply.feedUrl;
        // The reply carries the image's map and not the number from the request, so the name shows
        // which entry the id was resolved to: id 1 gives "id b".
        if (reply.installById)
            got << QStringLiteral("id ") + reply.image.value(ImageKey::Name).toString();
        if (reply.installByUrl)
            got << QStringLiteral("url ") + reply.imageUrl;
        // Consent by itself asks for nothing, so the flag is counted only together with an
        // installation.
        if (reply.acceptLicenses && (reply.installById || reply.installByUrl))
            got << QStringLiteral("accept");
        QCOMPARE(got, asked);
        if (reply.installById)
            QCOMPARE(reply.image.value(ImageKey::Uri).toString(),
                     QStringLiteral("http://lab/") + reply.image.value(ImageKey::Name).toString() + QLatin1Char('/'));
    }

    // POST /feeds within the feed list's bounds: the URL's length, and the
    // number of feeds for a URL that is not listed yet.
    void feedBounds_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("listSize");
        QTest::addColumn<int>("code");
        // The prefix is 11 characters long and is followed by MaxFeedUrlLength more, so left() has
        // enough to cut to the exact cap. The second row then adds the one character that is too
        // many.
        const QString atCap = (QStringLiteral("http://lab/") + QString(MaxFeedUrlLength, QLatin1Char('x')))
                                  .left(MaxFeedUrlLength);
        // A listSize of 2 is what standardState() already holds, so no filler feeds are added and
        // the length alone decides.
        QTest::newRow("URL at the length cap") << atCap << 2 << 200;
        QTest::newRow("URL past the length cap") << atCap + QLatin1Char('x') << 2 << 400;
        QTest::newRow("last free place") << "http://lab/new.json" << MaxFeeds - 1 << 200;
        QTest::newRow("list full") << "http://lab/new.json" << MaxFeeds << 400;
        // This is the disabled "Lab" feed. It needs no new place, so a full list does not refuse
        // it, and the reply still asks the window to add it.
        QTest::newRow("list full, URL listed") << "http://lab/l.json" << MaxFeeds << 200;
    }
    void feedBounds()
    {
        QFETCH(QString, url);
        QFETCH(int, listSize);
        QFETCH(int, code);
        FakeState state = standardState();
        for (int i = state.feedList.size(); i < listSize; ++i)
            state.feedList << FeedServer{QStringLiteral("peer"), QStringLiteral("http://peer/%1.json").arg(i), true,
                                         SOURCE_NETWORK};
        // The body is built with QJsonDocument rather than by joining texts, so quoting is right
        // whatever the URL contains.
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("feed_url"), url}}).toJson();
        const httpapi::Reply reply = httpapi::handle({Method::Post, QStringLiteral("/feeds"), body}, state);
        QCOMPARE(reply.status, code);
        // The flag has to match the code in both directions: a refusal must not ask for the feed,
        // and a 200 in these rows must.
        QCOMPARE(reply.addFeed, code == 200);
        if (reply.addFeed)
            QCOMPARE(reply.feedUrl, url);
    }

    void feedsListsEveryFeed()
    {
        FakeState state = standardState();
        const httpapi::Reply reply = httpapi::handle({Method::Get, QStringLiteral("/feeds"), {}}, state);
        QCOMPARE(reply.status, 200);
        // Clients get the enabled state as the text "1" or "0", not as a JSON boolean, and the
        // keys in alphabetical order. Disabled feeds are listed too, in the order of the feed
        // list.
        QCOMPARE(reply.body, QByteArray("[\n"
                                        "    {\n"
                                        "        \"enabled\": \"1\",\n"
                                        "        \"label\": \"Kelvane Image Server\",\n"
                                        "        \"url\": \"http://img/image_list.json?PID8=1\"\n"
                                        "    },\n"
                                        "    {\n"
                                        "        \"enabled\": \"0\",\n"
                                        "        \"label\": \"Lab\",\n"
                                        "        \"url\": \"http://lab/l.json\"\n"
                                        "    }\n"
                                        "]\n"));
    }

    void imagesGiveTextsOfFourKeys()
    {
        FakeState state;
        QVariantMap numeric;
        numeric.insert(ImageKey::Name, QStringLiteral("n"));
        // A number comes out as the text "2". The values in the answer are strings whatever type
        // the catalogue holds.
        numeric.insert(ImageKey::Version, 2);
        // A list of variants has no text form, so its value is empty. The missing Uri gives an
        // empty text as well, so the four keys are present in both cases, while "description" is
        // left out.
        numeric.insert(ImageKey::ReleaseDate, QVariantList{1, 2});
        numeric.insert(QStringLiteral("description"), QStringLiteral("not listed"));
        state.catalogue = {numeric};
        const httpapi::Reply reply = httpapi::handle({Method::Get, QStringLiteral("/images"), {}}, state);
        QCOMPARE(reply.body, QByteArray("[\n"
                                        "    {\n"
                                        "        \"name\": \"n\",\n"
                                        "        \"release_date\": \"\",\n"
                                        "        \"uri\": \"\",\n"
                                        "        \"version\": \"2\"\n"
                                        "    }\n"
                                        "]\n"));
        // An empty catalogue still answers with a valid JSON array, and the brackets stand on
        // lines of their own as in a filled one.
        state.catalogue.clear();
        QCOMPARE(httpapi::handle({Method::Get, QStringLiteral("/images"), {}}, state).body, QByteArray("[\n]\n"));
    }

    void busyInstallerLooksUpNothing()
    {
        FakeState state = standardState();
        state.installerStatus = STATUS_INSTALLING;
        // Id 0 would be accepted when idle, so a lookup count of 0 shows that the status is
        // checked before the image is fetched and not afterwards.
        httpapi::handle({Method::Post, QStringLiteral("/images"), "{\"image_id\":0}"}, state);
        QCOMPARE(state.imageLookups, 0);
    }

    // The kept answer is used while the catalogue is the same list, and made
    // again after any change to it: an entry added, one removed, one of its
    // texts changed in place, the whole list replaced by an equal copy.
    void imagesAnswerFollowsTheCatalogue_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("entry added") << 0;
        QTest::newRow("entry removed") << 1;
        QTest::newRow("name changed in place") << 2;
        QTest::newRow("replaced by an equal list") << 3;
    }
    void imagesAnswerFollowsTheCatalogue()
    {
        QFETCH(int, change);
        FakeState state = standardState();
        httpapi::ImagesBodyCache cache;
        const httpapi::Request get{Method::Get, QStringLiteral("/images"), {}};
        // The cache is an optional argument. The call without it on the next line makes the answer
        // from scratch, which gives the reference for what the cached path must return.
        const QByteArray first = httpapi::handle(get, state, &cache).body;
        QCOMPARE(first, httpapi::handle(get, state).body);
        // Unchanged: the same bytes, not made again.
        QCOMPARE(httpapi::handle(get, state, &cache).body.constData(), first.constData());

        switch (change) {
        case 0:
            state.catalogue.append(image("c", true, true));
            break;
        case 1:
            state.catalogue.removeLast();
            break;
        case 2:
            // The list still has four entries after this, so a cache that went by the count alone
            // would miss the change.
            state.catalogue[1].insert(ImageKey::Name, QStringLiteral("renamed"));
            break;
        default: {
            // Appending the entries one by one gives the new list storage of its own. Assigning
            // the old list would share its data, and nothing would tell the two apart.
            QList<QVariantMap> copy;
            for (const QVariantMap &entry : state.catalogue)
                copy.append(entry);
            state.catalogue = copy;
        }
        }
        const QByteArray after = httpapi::handle(get, state, &cache).body;
        QCOMPARE(after, httpapi::handle(get, state).body);
        // Made again, also when the bytes come out the same.
        QVERIFY(after.constData() != first.constData());
    }

    // The function has to return the same text that unknown GET paths answer with in
    // routes_data().
    void banner() { QCOMPARE(httpapi::banner(), kBanner); }
};

// This file has a main of its own and so builds as a separate test program, run without a GUI. The
// moc include below supplies the meta-object code through which QTest finds the private slots.
QTEST_GUILESS_MAIN(TestHttpApiRules)
#include "tst_httpapirules.moc"
