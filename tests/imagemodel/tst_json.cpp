// JSON helpers: the values they give, the text they write, and the lines they
// log when something cannot be read.

#include "json.h"
#include "testhelpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using zarn::test::MessageLog;

// Feeds text, values and files through the JSON helpers and checks two things side by side: the
// value or bytes that come back, and the exact lines logged on the way. The log is collected by a
// local MessageLog made before the call under test, so a helper that succeeds must leave it empty
// and one that fails must leave just the expected lines. Files live in one temporary directory
// shared by the tests, under a name of their own for each purpose.
class TestJson : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Returns the path even when the file could not be opened, so a failed write shows up later as
    // an unexpected result of the load. Truncating lets several rows reuse one name.
    QString writeFile(const QString &name, const QByteArray &contents)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(contents);
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The expected line holds the input as a quoted, escaped string: the five bytes "abc" with
    // their quotes are logged as "\"abc\"".
    void parseFailures_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("inputLine");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("Json input: \"\"");
        QTest::newRow("top-level number") << QByteArray("42") << QStringLiteral("Json input: \"42\"");
        QTest::newRow("top-level string") << QByteArray("\"abc\"") << QStringLiteral("Json input: \"\\\"abc\\\"\"");
        QTest::newRow("unterminated object") << QByteArray("{\"a\": 1") << QStringLiteral("Json input: \"{\\\"a\\\": 1\"");
        QTest::newRow("trailing text") << QByteArray("{} x") << QStringLiteral("Json input: \"{} x\"");
        // Exactly MaxLoggedInput bytes is the boundary: the input is still logged whole, without
        // the "first ... bytes" note that the next row expects.
        const QByteArray limit(MaxLoggedInput, 'a');
        QTest::newRow("as long as is logged")
            << limit << QStringLiteral("Json input: \"%1\"").arg(QString::fromLatin1(limit));
        // A megabyte from a server is not copied into the log.
        QTest::newRow("longer")
            << QByteArray(1024 * 1024, 'b')
            << QStringLiteral("Json input: \"%1\" (first %2 of 1048576 bytes)")
                   .arg(QString(MaxLoggedInput, QLatin1Char('b')))
                   .arg(MaxLoggedInput);
    }

    // An invalid QVariant converts to an empty map and an empty list, so a caller that converts
    // without checking sees no entries.
    void parseFailures()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, inputLine);
        MessageLog log(MessageLog::Swallow);
        const QVariant value = parseJson(text);
        QVERIFY(!value.isValid());
        QVERIFY(value.toMap().isEmpty());
        QVERIFY(value.toList().isEmpty());
        // Comparing the whole list fixes the order and the count: the general message first, then
        // the input, and nothing more.
        QCOMPARE(log.lines(), (QStringList{QStringLiteral("Error parsing json"), inputLine}));
    }

    void parseValues()
    {
        MessageLog log(MessageLog::Swallow);
        const QVariantMap map = parseJson("{\"n\": 1, \"f\": 2.5, \"s\": \"t\", \"b\": true, \"z\": null}").toMap();
        QCOMPARE(map.value("n").toDouble(), 1.0);
        QCOMPARE(map.value("n").toInt(), 1);
        QCOMPARE(map.value("f").toDouble(), 2.5);
        QCOMPARE(map.value("s").toString(), QStringLiteral("t"));
        QCOMPARE(map.value("b").toBool(), true);
        // value() gives a null variant for an absent key too, so contains() is what shows that a
        // JSON null keeps its key.
        QVERIFY(map.contains("z"));
        QVERIFY(map.value("z").isNull());

        const QVariantList list = parseJson("[3, \"x\", [1]]").toList();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(1).toString(), QStringLiteral("x"));
        QCOMPARE(list.at(2).toList().size(), 1);
        QVERIFY(log.lines().isEmpty());
    }

    void serialize_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("text");
        // QVariantMap sorts by key, so "a" is written first although "b" is inserted first. The
        // text is indented by four spaces and ends with a line break.
        QTest::newRow("map in key order") << QVariant(QVariantMap{{"b", 2}, {"a", "x"}})
                                          << QByteArray("{\n    \"a\": \"x\",\n    \"b\": 2\n}\n");
        QTest::newRow("nested") << QVariant(QVariantMap{{"l", QVariantList{1, true}}})
                                << QByteArray("{\n    \"l\": [\n        1,\n        true\n    ]\n}\n");
        QTest::newRow("string list") << QVariant(QStringList{"a"}) << QByteArray("[\n    \"a\"\n]\n");
        QTest::newRow("utf-8") << QVariant(QVariantMap{{"k", QStringLiteral("\u00e4")}})
                               << QByteArray("{\n    \"k\": \"\xc3\xa4\"\n}\n");
        // Only a map or a list can be the root of the written text in these rows; a plain string,
        // a number and an invalid value give empty output.
        QTest::newRow("plain string") << QVariant(QStringLiteral("text")) << QByteArray();
        QTest::newRow("number") << QVariant(5) << QByteArray();
        QTest::newRow("invalid") << QVariant() << QByteArray();
    }

    // The log must stay empty for the rows without output as well: a value that cannot be a root
    // is turned down silently.
    void serialize()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, text);
        MessageLog log(MessageLog::Swallow);
        QCOMPARE(serializeJson(value), text);
        QVERIFY(log.lines().isEmpty());
    }

    void loadFile()
    {
        const QString path = writeFile(QStringLiteral("good.json"), "{\"name\": \"x\", \"ids\": [\"0027\"]}");
        MessageLog log(MessageLog::Swallow);
        const QVariantMap map = loadJsonFile(path).toMap();
        QCOMPARE(map.value("name").toString(), QStringLiteral("x"));
        // The id is a JSON string, so its leading zeros survive the load.
        QCOMPARE(map.value("ids").toStringList(), QStringList{"0027"});
        QVERIFY(log.lines().isEmpty());
    }

    // The %1 in the expected line stays open here, because the path is known only once the test
    // has chosen the file.
    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("contents"); // null: no file at all
        QTest::addColumn<QString>("line");
        QTest::newRow("missing file") << QByteArray() << QStringLiteral("Error opening file: \"%1\"");
        QTest::newRow("top-level number") << QByteArray("42") << QStringLiteral("Error parsing json file: \"%1\"");
        QTest::newRow("broken text") << QByteArray("{\"a\": [}") << QStringLiteral("Error parsing json file: \"%1\"");
    }

    void loadFailures()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, line);
        // A null array selects a name that no test writes, while non-null contents go to bad.json,
        // which the next row overwrites.
        const QString path = contents.isNull() ? m_dir.filePath(QStringLiteral("absent.json"))
                                               : writeFile(QStringLiteral("bad.json"), contents);
        MessageLog log(MessageLog::Swallow);
        const QVariant value = loadJsonFile(path);
        QVERIFY(!value.isValid());
        QVERIFY(value.toMap().isEmpty());
        // One line only: a missing file is not also a parse failure, and the
        // content of a broken file is not logged.
        QCOMPARE(log.lines(), QStringList{line.arg(path)});
    }

    // Saving writes Qt's binary JSON, which starts with the tag "qbjs", while loading reads text
    // only. A saved file therefore does not load again through loadJsonFile(), and the second half
    // of the test pins that down.
    void saveWritesBinaryJson()
    {
        const QString path = m_dir.filePath(QStringLiteral("saved.bin"));
        {
            // The inner scope ends this log before the next one is made, so the two never overlap.
            MessageLog log(MessageLog::Swallow);
            saveJsonFile(path, QVariantMap{{"a", 1}});
            QVERIFY(log.lines().isEmpty());
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().startsWith("qbjs"));

        MessageLog log(MessageLog::Swallow);
        QVERIFY(!loadJsonFile(path).isValid());
        QCOMPARE(log.lines(), QStringList{QStringLiteral("Error parsing json file: \"%1\"").arg(path)});
    }

    // The parent directories do not exist and saving does not create them: the failure is one log
    // line, and no file is left behind.
    void saveToUnwritablePath()
    {
        const QString path = m_dir.filePath(QStringLiteral("no/such/dir/x.json"));
        MessageLog log(MessageLog::Swallow);
        saveJsonFile(path, QVariantMap{{"a", 1}});
        QCOMPARE(log.lines(), QStringList{QStringLiteral("Error opening file for writing: \"%1\"").arg(path)});
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
