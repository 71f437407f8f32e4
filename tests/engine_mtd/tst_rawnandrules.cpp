// What the raw NAND writers read from a server's answer and from
// "nandwrite_options".

#include "rawnandrules.h"

#include <QTest>

// Drives two parsers, contentLengthFromHeadOutput() and nandwriteStart(), through tables of input
// and expected result. Each _data() slot fills the rows, and Qt Test then calls the slot of the
// same name once per row. A length that cannot be taken from the answer is expected as -1. The
// start offset has three outcomes to keep apart: 0 when no start option is given, the number when
// one is, and an empty optional when the option is there but its value cannot be read. Declaring
// the metatype lets that optional be a table column.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestRawNandRules : public QObject
{
    Q_OBJECT

private slots:
    void contentLength_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<qint64>("length");
        QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nAccept-Ranges: bytes\r\n\r\n")
                                  << qint64(1234);
        QTest::newRow("lower-case name") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 99\r\n\r\n") << qint64(99);
        QTest::newRow("HTTP/2") << QByteArray("HTTP/2 200\r\ncontent-type: application/octet-stream\r\ncontent-length: 5\r\n\r\n")
                                << qint64(5);
        QTest::newRow("mixed case, blanks around the value")
            << QByteArray("HTTP/1.1 200 OK\r\nCONTENT-length:   42  \r\n\r\n") << qint64(42);
        // 5368709120 is 5 * 2^30 and needs more than 32 bits; cut to 32 bits it would come out as
        // 1073741824.
        QTest::newRow("beyond 4 GiB") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n")
                                      << qint64(5368709120LL);
        QTest::newRow("after a redirect: the final response counts")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /f\r\nContent-Length: 0\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 77\r\n\r\n")
            << qint64(77);
        // Two header blocks in one output: taking the last Content-Length found anywhere would
        // give 12, the size of the redirect's own body, so the search has to begin anew with each
        // response.
        QTest::newRow("final response without length: never the redirect's")
            << QByteArray("HTTP/1.1 301 Moved\r\nContent-Length: 12\r\nLocation: /f\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")
            << qint64(-1);
        QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << qint64(-1);
        QTest::newRow("another header ending in the name")
            << QByteArray("HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n") << qint64(-1);
        QTest::newRow("not a number") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\n") << qint64(-1);
        QTest::newRow("negative") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
    }
    void contentLength()
    {
        QFETCH(QByteArray, output);
        QFETCH(qint64, length);
        QCOMPARE(contentLengthFromHeadOutput(output), length);
    }

    void start_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<std::optional<qint64>>("start");
        // Empty, which compares unequal to an optional holding 0, so an unreadable value cannot
        // pass for "start at 0".
        const std::optional<qint64> unreadable;
        QTest::newRow("no options") << QString() << std::optional<qint64>(0);
        QTest::newRow("other options") << "--noecc --markbad" << std::optional<qint64>(0);
        // The text "-s" does occur here, from the second dash on, so a plain substring search
        // would take "kip-all-ffs" for the value.
        QTest::newRow("a long option beginning with s is no start") << "--skip-all-ffs" << std::optional<qint64>(0);
        QTest::newRow("-s with hex value") << "-s 0x20000" << std::optional<qint64>(0x20000);
        QTest::newRow("-s joined") << "-s0x20000" << std::optional<qint64>(0x20000);
        QTest::newRow("--start=") << "--noecc --start=4096" << std::optional<qint64>(4096);
        // The separator is a tab, so splitting at blanks alone would miss the value.
        QTest::newRow("--start and a separate value") << "--start\t131072" << std::optional<qint64>(131072);
        QTest::newRow("the last start counts") << "-s 1 --start=2" << std::optional<qint64>(2);
        QTest::newRow("explicit start 0") << "-s 0" << std::optional<qint64>(0);
        QTest::newRow("value missing") << "--start" << unreadable;
        QTest::newRow("value not a number") << "--start=end" << unreadable;
    }
    void start()
    {
        QFETCH(QString, options);
        QFETCH(std::optional<qint64>, start);
        QCOMPARE(nandwriteStart(options), start);
    }
};

QTEST_GUILESS_MAIN(TestRawNandRules)
#include "tst_rawnandrules.moc"
