// The configuration block's byte format: which items a reader takes from the
// bytes it finds on flash, and what a newly built block looks like.
#include "configblock.h"

#include <QTest>

namespace {

// fromHex skips characters that are not hex digits, so the spaces in the literals just group the
// bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Fills up with zeros to 512 bytes; the input must not be longer. A zero word reads as an item
// with flags 00 and length 0, so a walk steps through the filling four bytes at a time and finds
// nothing in it.
QByteArray pad512(QByteArray bytes)
{
    bytes.append(512 - bytes.size(), '\0');
    return bytes;
}

// A tag word is two little-endian 16-bit halves. The first holds the flags in its top two bits and
// the payload length in 32-bit words below them, the second holds the id. Here 0x4000 means flags
// 01 (valid) and length 0, and the id is 0xCF01.
const char *header = "004001CF";
// Hardware item: version 1.1, assembly A, product 27.
const char *hardwareA = "02400800 0100 0100 0000 1B00";
// Hardware item: version 2.3, assembly C, product 28.
const char *hardwareB = "02400800 0200 0300 0200 1C00";
// Tag 0x4002 with id 0 announces two words: the six address bytes and two zero bytes that fill up
// the second word.
const char *mac = "02400000 02A0B0123456 0000";

} // namespace

class TestConfigBlock : public QObject
{
    Q_OBJECT
private slots:
    void tagWalk_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("hardware");
        QTest::addColumn<QByteArray>("macPayload");

        // The expected payloads are the items without their four tag bytes.
        const QByteArray hwA = hex("0100 0100 0000 1B00");
        const QByteArray hwB = hex("0200 0300 0200 1C00");
        const QByteArray macBytes = hex("02A0B0123456 0000");

        // The items after the end item would replace both payloads if the
        // walk went on.
        QTest::newRow("header, MAC, hardware, end; nothing after the end is read")
            << pad512(hex(header) + hex(mac) + hex(hardwareA) + hex("FFFFFFFF") + hex(hardwareB)
                      + hex("02400000 AABBCCDDEEFF 0000"))
            << hwA << macBytes;
        // The skipped payloads hold what looks like a valid hardware item:
        // it must be jumped over with its item, not read as a tag.
        QTest::newRow("flags 00 skip the item with its payload, also for the hardware id")
            << pad512(hex(header) + hex("03000800") + hex(hardwareB) + hex(hardwareA)) << hwA << QByteArray();
        // 0xC003 is flags 11 with length 3, so 12 bytes are jumped: exactly the 4-byte tag and
        // 8-byte payload of hardwareB. Reading on inside them would yield hwB instead of hwA.
        QTest::newRow("flags 11 skip the item with its payload")
            << pad512(hex(header) + hex("03C00800") + hex(hardwareB) + hex(hardwareA)) << hwA << QByteArray();
        QTest::newRow("flags 10 skip the item with its payload")
            << pad512(hex(header) + hex("03800800") + hex(hardwareB) + hex(hardwareA)) << hwA << QByteArray();
        QTest::newRow("the last valid item of an id wins")
            << pad512(hex(header) + hex(hardwareA) + hex(mac) + hex(hardwareB)) << hwB << macBytes;
        QTest::newRow("a skipped later item does not replace a valid one")
            << pad512(hex(header) + hex(hardwareA) + hex("02000800 0200 0300 0200 1C00")) << hwA << QByteArray();
        // Id 0x1234 with two words; mid(4) cuts the tag off hardwareB, so its 8 payload bytes
        // serve as the unknown item's payload.
        QTest::newRow("unknown ids are skipped by their length")
            << pad512(hex(header) + hex("02403412") + hex(hardwareB).mid(4) + hex(hardwareA)) << hwA
            << QByteArray();
        // The word has flags 00, which would skip an ordinary item, but id FFFF ends the walk
        // first. The hardware item behind it is therefore not found.
        QTest::newRow("the id is tested before the flags")
            << pad512(hex(header) + hex("0000FFFF") + hex(hardwareA)) << QByteArray() << QByteArray();
        QTest::newRow("the header need not come first and does not stop the walk")
            << pad512(hex(hardwareA) + hex(header) + hex(header) + hex(mac)) << hwA << macBytes;
        // 0x7FFF is flags 01 with length 16383, or 65532 bytes, while 12 bytes follow the tag at
        // offset 500. The item is not taken, the earlier one stays, and the hardwareB inside those
        // 12 bytes is not read as a tag either.
        QTest::newRow("a hardware item of length 16383 near the end ends the walk")
            << (pad512(hex(header) + hex(hardwareA)).left(500) + hex("FF7F0800") + hex(hardwareB))
            << hwA << QByteArray();
        QTest::newRow("an oversized hardware item without an earlier one leaves it empty")
            << (pad512(hex(header)).left(500) + hex("FF7F0800") + QByteArray(8, '\x11')) << QByteArray()
            << QByteArray();
        // The tag at 496 announces 4 words, but just 12 of the 16 bytes are left up to 512. A
        // payload four bytes short is dropped whole, not cut to what is there.
        QTest::newRow("an oversized MAC item is not taken")
            << (pad512(hex(header) + hex(mac)).left(496) + hex("04400000") + hex("AABBCCDDEEFF 0000 01020304"))
            << QByteArray() << macBytes;
        QTest::newRow("an oversized unknown item just ends the data")
            << (pad512(hex(header) + hex(hardwareA)).left(500) + hex("FF7F3412") + QByteArray(8, '\0'))
            << hwA << QByteArray();
        // The data has 19 bytes: 16 for the header and hardware item, then three that cannot form
        // a tag word.
        QTest::newRow("a tag word cut off at the end is not read")
            << (hex(header) + hex(hardwareA) + hex("024008")) << hwA << QByteArray();
        QTest::newRow("payload lengths other than 2 words are taken as they are")
            << pad512(hex(header) + hex("01400800 0100 0100") + hex("03400000 02A0B0123456 0000 01020304"))
            << hex("0100 0100") << hex("02A0B0123456 0000 01020304");
    }
    void tagWalk()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, hardware);
        QFETCH(QByteArray, macPayload);

        // Constructing from bytes keeps them unchanged, including what lies behind an end item,
        // and leaves the write flag clear.
        ConfigBlock block(raw);
        QCOMPARE(block.hardwarePayload(), hardware);
        QCOMPARE(block.macPayload(), macPayload);
        QCOMPARE(block.rawBlock(), raw);
        QVERIFY(!block.needsWrite());
    }

    void presenceTest_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("present");

        QTest::newRow("valid header") << pad512(hex("004001CF")) << true;
        QTest::newRow("flags 10") << pad512(hex("008001CF")) << false;
        QTest::newRow("flags 11") << pad512(hex("00C001CF")) << false;
        QTest::newRow("flags 00") << pad512(hex("000001CF")) << false;
        // 0x4005 has the same flags 01 as 0x4000; the length differs, and isPresent leaves that to
        // the walk.
        QTest::newRow("length bits are not looked at (5)") << pad512(hex("054001CF")) << true;
        QTest::newRow("length bits are not looked at (max)") << pad512(hex("FF7F01CF")) << true;
        QTest::newRow("byte order of the id matters") << pad512(hex("0040CF01")) << false;
        QTest::newRow("other first item") << pad512(hex(hardwareA)) << false;
        // Erased bytes read as flags 11 and id FFFF, so empty flash does not pass for a block.
        QTest::newRow("erased flash") << QByteArray(512, '\xFF') << false;
        QTest::newRow("fewer than 4 bytes") << hex("004001") << false;
        QTest::newRow("only the tag word") << hex("004001CF") << true;
        QTest::newRow("nothing") << QByteArray() << false;
    }
    void presenceTest()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, present);
        QCOMPARE(ConfigBlock::isPresent(bytes), present);
    }

    void builtBlockBytes_data()
    {
        QTest::addColumn<QByteArray>("hardware");
        QTest::addColumn<QByteArray>("macAddress");
        QTest::addColumn<QByteArray>("expected");

        // A built block has 32 bytes: 4 for the header, 12 for each of the two items and 4 zero
        // bytes at the end. It carries no end item of its own.
        QTest::newRow("V1.1A product 27") << hex("0100 0100 0000 1B00") << hex("02A0B0000001")
                                          << hex("004001CF 02400800 0100 0100 0000 1B00"
                                                 "02400000 02A0B0000001 0000 00000000");
        QTest::newRow("prototype V2.3#30") << hex("0200 0300 1E00 280A") << hex("02A0B1FFFFFF")
                                           << hex("004001CF 02400800 0200 0300 1E00 280A"
                                                  "02400000 02A0B1FFFFFF 0000 00000000");
    }
    void builtBlockBytes()
    {
        QFETCH(QByteArray, hardware);
        QFETCH(QByteArray, macAddress);
        QFETCH(QByteArray, expected);

        // This must be registered before the constructor logs. Qt Test also fails the function if
        // the message does not come, so the logged bytes are checked too.
        QTest::ignoreMessage(QtDebugMsg, (QByteArray("Raw Config Block: ") + expected.toHex()).constData());
        ConfigBlock built(hardware, macAddress);
        QCOMPARE(built.rawBlock(), expected);
        QVERIFY(built.needsWrite());
        QCOMPARE(built.hardwarePayload(), hardware);
        // The constructor takes a 6-byte address, but the payload has 8 bytes because items are
        // counted in whole words.
        QCOMPARE(built.macPayload(), macAddress + hex("0000"));

        // What a reader finds after the block was written.
        QVERIFY(ConfigBlock::isPresent(built.rawBlock()));
        ConfigBlock parsed(built.rawBlock());
        // The flag belongs to the object and not to the bytes: the built block needs writing, the
        // same bytes read back do not.
        QVERIFY(!parsed.needsWrite());
        QCOMPARE(parsed.hardwarePayload(), built.hardwarePayload());
        QCOMPARE(parsed.macPayload(), built.macPayload());
        QCOMPARE(parsed.getFullProductNumber(), built.getFullProductNumber());
        QCOMPARE(parsed.getSerialNumber(), built.getSerialNumber());
        QCOMPARE(parsed.getProductVersion(), built.getProductVersion());
    }

    void needsWriteFlag()
    {
        ConfigBlock block(pad512(hex(header)));
        QVERIFY(!block.needsWrite());
        block.setNeedsWrite();
        QVERIFY(block.needsWrite());
        block.clearNeedsWrite();
        QVERIFY(!block.needsWrite());
    }
};

QTEST_GUILESS_MAIN(TestConfigBlock)
#include "tst_configblock.moc"
