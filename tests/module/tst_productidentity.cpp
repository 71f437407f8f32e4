// The texts derived from a configuration block, blocks created from what a
// user typed, and the rule that decides which images fit a module.
#include "buildsettings.h"
#include "configblock.h"
#include "moduletest.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {


// Pins down how ConfigBlock turns a hardware record and a MAC address into version, serial and
// product texts, and how typed texts become a block again. The serial joins both directions: its
// top byte is the index of the OUI in ConfigBlock::macOuiList, its low 24 bits are the device part
// of the address. Rows that build a block pass it through rawBlock() into a second ConfigBlock, so
// writing and parsing are checked together. The other tests call static rules for serials,
// prototype ids, name tables and image patterns, which need no block.
QByteArray macAddress(quint32 oui, quint32 device)
{
    QByteArray m;
    // Highest byte first; char() keeps only the low eight bits of each shifted value, so 0x001122
    // gives 00 11 22.
    for (int shift : {16, 8, 0})
        m.append(char(oui >> shift));
    // The device part has 24 bits, and higher bits would be dropped silently. Device 5 gives 00 00
    // 05, which makes six bytes in total.
    for (int shift : {16, 8, 0})
        m.append(char(device >> shift));
    return m;
}

// Rows pick an OUI by index because the same index is the top byte of the serial they expect.
quint32 oui(int index)
{
    return ConfigBlock::macOuiList.at(index);
}

} // namespace

// A slot with a _data partner runs once per row. Blocks are built inside the slots and no member
// is kept, so rows and tests do not depend on each other's order.
class TestProductIdentity : public QObject
{
    Q_OBJECT
private slots:
    // The order of the list is part of the serial format. Swapping the two entries would shift the
    // serial of a given address by 16777216, up or down.
    void ouiListComesFromTheBuild()
    {
        // The size also sets the limit for valid serials: 2 * 16777216 = 33554432, the first value
        // serialValidity() expects to be refused.
        QCOMPARE(ConfigBlock::macOuiList.size(), 2);
        QCOMPARE(ConfigBlock::macOuiList.at(0), quint32(ZARN_MAC_OUI_0));
        QCOMPARE(ConfigBlock::macOuiList.at(1), quint32(ZARN_MAC_OUI_1));
        // With equal entries one address would belong to two serials, and reading it back could
        // not tell which was meant.
        QVERIFY(ConfigBlock::macOuiList.at(0) != ConfigBlock::macOuiList.at(1));
    }

    // The hardware record takes major, minor, assembly and product id, in that order. The full
    // product number joins four product digits, major, minor and two assembly digits: 27, 1, 1, 0
    // gives 0027 1 1 00. The version text uses the same fields, with the assembly as a letter
    // counted from A.
    void derivedValues_data()
    {
        QTest::addColumn<QByteArray>("hardware");
        QTest::addColumn<QByteArray>("mac");
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("productNumber");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("fullProductNumber");
        QTest::addColumn<QString>("productName");

        QTest::newRow("product 27 V1.1A, first OUI")
            << hardwareRecord(1, 1, 0, 27) << macAddress(oui(0), 1) << 27 << "0027"
            << "V1.1A" << "00000001" << "00271100" << "0027 UNKNOWN MODULE";
        // Index 1 in the top byte and device 1: 16777216 + 1 = 16777217.
        QTest::newRow("second OUI sets the top byte")
            << hardwareRecord(1, 1, 0, 27) << macAddress(oui(1), 1) << 27 << "0027"
            << "V1.1A" << "16777217" << "00271100" << "0027 UNKNOWN MODULE";
        // 0xFFFFFF is 16777215, the last serial before the second OUI's range starts.
        QTest::newRow("largest device part of the first OUI")
            << hardwareRecord(1, 1, 0, 27) << macAddress(oui(0), 0xFFFFFF) << 27 << "0027"
            << "V1.1A" << "16777215" << "00271100" << "0027 UNKNOWN MODULE";
        // An address whose OUI is not listed gets the list size as its index: 2 * 16777216 + 5 =
        // 33554437. That lies outside the valid serials, so it cannot be mistaken for a listed
        // module.
        QTest::newRow("foreign OUI gives top byte 2")
            << hardwareRecord(1, 1, 0, 27) << macAddress(0x001122, 5) << 27 << "0027"
            << "V1.1A" << "33554437" << "00271100" << "0027 UNKNOWN MODULE";
        // 25 is the last assembly with a letter (A is 0). The full number keeps the digits: 0027 1
        // 1 25.
        QTest::newRow("assembly 25 is the letter Z")
            << hardwareRecord(1, 1, 25, 27) << macAddress(oui(0), 1) << 27 << "0027"
            << "V1.1Z" << "00000001" << "00271125" << "0027 UNKNOWN MODULE";
        // From 26 on there is no letter left, so # and the decimal number follow the minor
        // version.
        QTest::newRow("assembly 26 is written as a number")
            << hardwareRecord(1, 2, 26, 27) << macAddress(oui(0), 1) << 27 << "0027"
            << "V1.2#26" << "00000001" << "00271226" << "0027 UNKNOWN MODULE";
        QTest::newRow("assembly 99") << hardwareRecord(1, 1, 99, 27) << macAddress(oui(0), 1) << 27 << "0027"
                                     << "V1.1#99" << "00000001" << "00271199" << "0027 UNKNOWN MODULE";
        // Id 2600 takes its name from a table of its own, with a suffix added. The serial is
        // padded to eight digits, the assembly to two: 2600 1 0 01.
        QTest::newRow("prototype 2600") << hardwareRecord(1, 0, 1, 2600) << macAddress(oui(0), 42) << 2600
                                        << "2600" << "V1.0B" << "00000042" << "26001001"
                                        << "2600 UNKNOWN MODULE (Prototype)";
        QTest::newRow("id 0 is the unknown module") << hardwareRecord(1, 0, 0, 0) << macAddress(oui(0), 1) << 0
                                                    << "0000" << "V1.0A" << "00000001" << "00001000"
                                                    << "UNKNOWN MODULE";
        QTest::newRow("id 87 is the last table entry")
            << hardwareRecord(1, 0, 0, 87) << macAddress(oui(0), 1) << 87 << "0087"
            << "V1.0A" << "00000001" << "00871000" << "0087 UNKNOWN MODULE";
        // Ids 0 to 87 have a table entry, even if its text says UNKNOWN MODULE. An id beyond it
        // gets the bare UNKNOWN, without a number in front.
        QTest::newRow("id 88 is outside the table") << hardwareRecord(1, 0, 0, 88) << macAddress(oui(0), 1) << 88
                                                    << "0088" << "V1.0A" << "00000001" << "00881000" << "UNKNOWN";
        QTest::newRow("id 2601 is no prototype") << hardwareRecord(1, 0, 0, 2601) << macAddress(oui(0), 1) << 2601
                                                 << "2601" << "V1.0A" << "00000001" << "26011000" << "UNKNOWN";
        // Four digits are a minimum width: 12345 1 0 00 has nine characters. Code that cuts the
        // full number at fixed positions would misread such a module.
        QTest::newRow("five-digit product number is not cut")
            << hardwareRecord(1, 0, 0, 12345) << macAddress(oui(0), 1) << 12345 << "12345"
            << "V1.0A" << "00000001" << "123451000" << "UNKNOWN";
        // Major 10 takes two places, so 0027 10 1 00 also grows to nine characters.
        QTest::newRow("two-digit major version lengthens the full number")
            << hardwareRecord(10, 1, 0, 27) << macAddress(oui(0), 1) << 27 << "0027"
            << "V10.1A" << "00000001" << "002710100" << "0027 UNKNOWN MODULE";
    }
    void derivedValues()
    {
        // QFETCH needs the exact column type declared in the _data slot. A plain literal in a row
        // is stored as a QString, which is why the byte columns use QByteArray values.
        QFETCH(QByteArray, hardware);
        QFETCH(QByteArray, mac);
        QFETCH(int, productId);
        QFETCH(QString, productNumber);
        QFETCH(QString, version);
        QFETCH(QString, serial);
        QFETCH(QString, fullProductNumber);
        QFETCH(QString, productName);

        // Through the bytes a reader would find, so the payloads are the ones
        // the tag walk takes.
        const ConfigBlock built(hardware, mac);
        const ConfigBlock block(built.rawBlock());
        // The id is cast to int because QCOMPARE wants both sides to have the same type.
        QCOMPARE(int(block.getProductId()), productId);
        QCOMPARE(block.getProductNumber(), productNumber);
        QCOMPARE(block.getProductVersion(), version);
        QCOMPARE(block.getSerialNumber(), serial);
        QCOMPARE(block.getFullProductNumber(), fullProductNumber);
        QCOMPARE(block.getProductName(), productName);
    }

    // A present block need not hold both items; the derived values must
    // still be texts, not garbage or a crash.
    void derivedValuesOfShortPayloads_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("fullProductNumber");
        QTest::addColumn<QString>("serial");

        // Without items the hardware fields count as 0, giving V0.0A. The missing address has no
        // listed OUI, so the serial is 2 * 16777216 + 0 = 33554432.
        QTest::newRow("header only") << QByteArray::fromHex("004001CF") << "V0.0A"
                                     << "00000000" << "33554432";
        // Only major 1 and minor 2 are there; assembly and product id count as 0. Hence V1.2A and
        // 0000 1 2 00.
        QTest::newRow("one-word hardware item") << QByteArray::fromHex("004001CF 01400800 0100 0200") << "V1.2A"
                                                << "00001200" << "33554432";
        // Four bytes hold the second OUI and the first device byte, 07. The missing two count as
        // 0, so the device part is 0x070000 = 458752 and the serial 16777216 + 458752 = 17235968.
        QTest::newRow("one-word MAC item")
            << (QByteArray::fromHex("004001CF 01400000") + macAddress(oui(1), 0x070809).left(4)) << "V0.0A"
            << "00000000" << "17235968";
    }
    void derivedValuesOfShortPayloads()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, version);
        QFETCH(QString, fullProductNumber);
        QFETCH(QString, serial);

        const ConfigBlock block(raw);
        QCOMPARE(block.getProductVersion(), version);
        QCOMPARE(block.getFullProductNumber(), fullProductNumber);
        QCOMPARE(block.getSerialNumber(), serial);
        // The product id is 0 in each of these rows, either stored short or absent, which leads to
        // the first entry of the name table.
        QCOMPARE(block.getProductName(), QStringLiteral("UNKNOWN MODULE"));
    }

    // Input texts come first, then what a reread block must show. They differ where several
    // spellings mean the same thing or where bad input is replaced by a default, since bad input
    // still yields a block.
    void userConfigBlock_data()
    {
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("versionInput");
        QTest::addColumn<QString>("serialInput");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QByteArray>("mac");

        QTest::newRow("V1.1A") << 27 << "V1.1A" << "00000001" << "V1.1A" << "00000001" << macAddress(oui(0), 1);
        QTest::newRow("letter Z") << 27 << "V1.1Z" << "00000001" << "V1.1Z" << "00000001" << macAddress(oui(0), 1);
        // The block stores the number 5, not the way it was typed, so reading back gives the
        // letter: A is 0, F is 5.
        QTest::newRow("#5 reads back as the letter F")
            << 27 << "V1.2#5" << "00000001" << "V1.2F" << "00000001" << macAddress(oui(0), 1);
        QTest::newRow("# alone is assembly 0") << 27 << "V1.2#" << "00000001" << "V1.2A" << "00000001"
                                               << macAddress(oui(0), 1);
        QTest::newRow("#26") << 27 << "V1.2#26" << "00000001" << "V1.2#26" << "00000001" << macAddress(oui(0), 1);
        QTest::newRow("# followed by no number") << 27 << "V1.2#x" << "00000001" << "V1.2A" << "00000001"
                                                 << macAddress(oui(0), 1);
        // Only capital letters count as assembly letters. Any other character must not pass for A,
        // so it ends up as 99 and shows as #99.
        QTest::newRow("lower-case letter is assembly 99")
            << 27 << "V1.1a" << "00000001" << "V1.1#99" << "00000001" << macAddress(oui(0), 1);
        QTest::newRow("serial with the second OUI")
            << 27 << "V1.1A" << "16777217" << "V1.1A" << "16777217" << macAddress(oui(1), 1);
        // 33554431 is 1 * 16777216 + 16777215: the last device of the last listed OUI.
        QTest::newRow("largest valid serial") << 27 << "V1.1A" << "33554431" << "V1.1A" << "33554431"
                                              << macAddress(oui(1), 0xFFFFFF);
        // 33554437 is 2 * 16777216 + 5. Index 2 has no OUI to write, so the first one is used with
        // device 5, and the block reads back as another serial than was typed.
        QTest::newRow("invalid serial keeps the first OUI and its low 24 bits")
            << 27 << "V1.1A" << "33554437" << "V1.1A" << "00000005" << macAddress(oui(0), 5);
        // The text is not read up to the first letter: 12ab gives 0, not 12.
        QTest::newRow("serial that is no number") << 27 << "V1.1A" << "12ab" << "V1.1A" << "00000000"
                                                  << macAddress(oui(0), 0);
        QTest::newRow("prototype") << 2600 << "V1.0A" << "00000100" << "V1.0A" << "00000100"
                                   << macAddress(oui(0), 100);
    }
    void userConfigBlock()
    {
        QFETCH(int, productId);
        QFETCH(QString, versionInput);
        QFETCH(QString, serialInput);
        QFETCH(QString, version);
        QFETCH(QString, serial);
        QFETCH(QByteArray, mac);

        // Expected messages must be announced before the call, and the test fails if one does not
        // come. The two-argument arg() fills both places in one pass, so a % in the typed text is
        // not taken for a place marker.
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("User created Config Block, Product ID: %1 "
                                                                   "Version: %2 Serial: %3")
                                                        .arg(productId)
                                                        .arg(versionInput, serialInput)));
        // 64 hex digits are the 32 bytes checked below.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Raw Config Block: [0-9a-f]{64}$")));
        // The returned block belongs to the caller; the unique_ptr frees it even when a check
        // leaves the slot early.
        std::unique_ptr<ConfigBlock> block(ConfigBlock::createUserConfigBlock(productId, versionInput, serialInput));
        QVERIFY(block);
        // A block made from user input exists only in memory until it is written, so it has to
        // report that.
        QVERIFY(block->needsWrite());
        QCOMPARE(block->rawBlock().size(), 32);
        // Only the first six bytes of the payload are the address.
        QCOMPARE(block->macPayload().left(6), mac);

        // Rereading the bytes shows that the stored form carries the values, not just the object
        // that was built from the input.
        const ConfigBlock reread(block->rawBlock());
        QCOMPARE(int(reread.getProductId()), productId);
        QCOMPARE(reread.getProductVersion(), version);
        QCOMPARE(reread.getSerialNumber(), serial);
    }

    // Each OUI covers 16777216 serials, so the rows sit on both sides of each multiple up to
    // 33554432.
    void serialValidity_data()
    {
        QTest::addColumn<quint32>("serial");
        QTest::addColumn<bool>("valid");
        QTest::newRow("0") << 0u << true;
        QTest::newRow("first OUI's last") << 16777215u << true;
        QTest::newRow("second OUI's first") << 16777216u << true;
        QTest::newRow("second OUI's last") << 33554431u << true;
        QTest::newRow("beyond the list") << 33554432u << false;
        QTest::newRow("largest number") << 0xFFFFFFFFu << false;
    }
    void serialValidity()
    {
        QFETCH(quint32, serial);
        QFETCH(bool, valid);
        QCOMPARE(ConfigBlock::isSerialValid(serial), valid);
    }

    // Only 2600 counts as a prototype; its neighbours guard against a range test or a comparison
    // with one side only.
    void protoProductId_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<bool>("proto");
        QTest::newRow("2600") << 2600 << true;
        QTest::newRow("2599") << 2599 << false;
        QTest::newRow("2601") << 2601 << false;
        QTest::newRow("27") << 27 << false;
        QTest::newRow("0") << 0 << false;
    }
    void protoProductId()
    {
        QFETCH(int, id);
        QFETCH(bool, proto);
        QCOMPARE(ConfigBlock::isProtoProductId(id), proto);
    }

    void productNameTables()
    {
        // The dialog that creates blocks lists names straight from the tables.
        const QStringList &names = ConfigBlock::productNameTable();
        // Ids 0 to 87 are direct indexes into the list, so inserting or dropping an entry would
        // shift the names of all ids after it.
        QCOMPARE(names.size(), 88);
        QCOMPARE(names.at(0), QStringLiteral("UNKNOWN MODULE"));
        // Starts at 1 because entry 0 carries no number. Each other entry must begin with its own
        // index, such as "0027 " for 27, which shows up a shifted entry at once.
        for (int id = 1; id < names.size(); ++id)
            QVERIFY2(names.at(id).startsWith(QStringLiteral("%1 ").arg(id, 4, 10, QLatin1Char('0'))),
                     qPrintable(names.at(id)));
        const QStringList &proto = ConfigBlock::protoProductNameTable();
        QCOMPARE(proto.size(), 1);
        QVERIFY(proto.at(0).startsWith(QStringLiteral("2600 ")));
        // "2600 " is five characters long, so this demands a name after the number.
        QVERIFY(proto.at(0).size() > 5);
    }

    // Three forms of entry count: four digits for a whole product, eight for one exact version,
    // and a range of eight-digit numbers with an optional upper end. As soon as an eight-digit
    // entry or a range is in the list, four-digit entries no longer count.
    void productSupported_data()
    {
        QTest::addColumn<QString>("fullProductNumber");
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<bool>("supported");

        const QStringList four{"0027"};
        QTest::newRow("4-digit entry, same product") << "00271100" << four << true;
        // Only the leading 0027 is compared, so version 9.9 with assembly 03 fits as well.
        QTest::newRow("4-digit entry, other version") << "00279903" << four << true;
        QTest::newRow("4-digit entry, other product") << "00281100" << four << false;
        QTest::newRow("4-digit entries, second one matches") << "00281100" << QStringList{"0027", "0028"} << true;

        const QStringList mixed{"0027", "00271200"};
        QTest::newRow("8-digit entry present: exact match") << "00271200" << mixed << true;
        QTest::newRow("8-digit entry present: 4-digit entry ignored") << "00271100" << mixed << false;
        // The range is for product 0028 and does not match, yet its presence switches off the 0027
        // entry that would.
        QTest::newRow("a range alone also sets 4-digit entries aside")
            << "00271100" << QStringList{"0027", "00281100-00281199"} << false;
        QTest::newRow("8-digit entry, other one listed later")
            << "00271100" << QStringList{"00271200", "00271100"} << true;

        const QStringList range{"00271100-00271299"};
        QTest::newRow("closed range, lower bound") << "00271100" << range << true;
        QTest::newRow("closed range, inside") << "00271200" << range << true;
        QTest::newRow("closed range, upper bound") << "00271299" << range << true;
        QTest::newRow("closed range, above") << "00271300" << range << false;
        QTest::newRow("closed range, below") << "00271099" << range << false;
        // The bounds are not swapped: 00271200 would have to be at least 00271299 and at most
        // 00271100.
        QTest::newRow("closed range reversed matches nothing")
            << "00271200" << QStringList{"00271299-00271100"} << false;

        // Without an upper end the range stops at the product's own numbers. Otherwise an entry
        // for 0027 would admit images for 0028 and all later products.
        const QStringList open{"00271100-"};
        QTest::newRow("open range, lower bound") << "00271100" << open << true;
        QTest::newRow("open range, same product above") << "00279999" << open << true;
        QTest::newRow("open range does not reach the next product") << "00281100" << open << false;
        QTest::newRow("open range, below") << "00271099" << open << false;

        QTest::newRow("every range is looked at")
            << "00271150" << QStringList{"00271300-00271399", "00271100-00271199"} << true;
        QTest::newRow("order does not matter")
            << "00271150" << QStringList{"00271100-00271199", "0028", "00271300-"} << true;

        // 27 has too few digits, and an open range needs eight digits before the dash.
        QTest::newRow("no entry of a recognised form") << "00271100" << QStringList{"27", "0027-"} << false;
        QTest::newRow("empty list") << "00271100" << QStringList{} << false;
        QTest::newRow("unrecognised entries do not disable 4-digit ones")
            << "00271100" << QStringList{"0027", "0027110-", "abc"} << true;
        // In a regular expression, $ also matches before a final line end, so an anchor of that
        // kind would let this entry through.
        QTest::newRow("whole-text match: trailing line end") << "00271100" << QStringList{"0027\n"} << false;
        QTest::newRow("whole-text match: leading blank") << "00271100" << QStringList{" 00271100"} << false;
        QTest::newRow("whole-text match: range with trailing text")
            << "00271100" << QStringList{"00271100-00271199x"} << false;
    }
    void productSupported()
    {
        QFETCH(QString, fullProductNumber);
        QFETCH(QStringList, patterns);
        QFETCH(bool, supported);
        QCOMPARE(ConfigBlock::isProductSupported(fullProductNumber, patterns), supported);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProductIdentity)
#include "tst_productidentity.moc"
