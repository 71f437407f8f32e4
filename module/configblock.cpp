/*
 * Reads, builds and writes the tagged record that identifies a module, and derives product number,
 * version, serial number and name from it. Bytes read from a device must pass isPresent before an
 * object is made of them; parse then cuts out the hardware and MAC payloads. createUserConfigBlock
 * goes the other way and packs user input into payloads, from which the second constructor lays
 * out a block. The getters work on those payloads, while writing and comparing use the raw block.
 * A write counts only once it has been read back, and the needs-write flag is left to the caller.
 */
#include "configblock.h"

#include "buildsettings.h"
#include "util.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line of the name data. The id is there for the compile-time order check; lookups go by
// position.
struct ProductNameEntry {
    int id;
    const char *text;
};

// The data file is included twice with the macros swapped. Here prototype lines expand to nothing,
// so only regular products land in this table; the #undefs let the next table define both macros
// anew.
constexpr ProductNameEntry productNameEntries[] = {
#define ZARN_PRODUCT_NAME(id, text) {id, text},
#define ZARN_PROTO_PRODUCT_NAME(id, text)
#include ZARN_PRODUCT_NAMES_FILE
#undef ZARN_PRODUCT_NAME
#undef ZARN_PROTO_PRODUCT_NAME
};

constexpr ProductNameEntry protoProductNameEntries[] = {
#define ZARN_PRODUCT_NAME(id, text)
#define ZARN_PROTO_PRODUCT_NAME(id, text) {id, text},
#include ZARN_PRODUCT_NAMES_FILE
#undef ZARN_PRODUCT_NAME
#undef ZARN_PROTO_PRODUCT_NAME
};

// The table is indexed by id, so a gap or a swapped line in the data file
// would silently give modules the wrong name.
template<std::size_t N>
constexpr bool idsFollowIndex(const ProductNameEntry (&entries)[N], int firstId)
{
    // With firstId 0, entry 5 must carry id 5; the single prototype entry must carry 2600.
    for (std::size_t i = 0; i < N; ++i) {
        if (entries[i].id != firstId + int(i))
            return false;
    }
    return true;
}

static_assert(std::size(productNameEntries) == ConfigBlock::PRODUCT_NAME_COUNT,
              "the product name table needs exactly 88 entries");
static_assert(idsFollowIndex(productNameEntries, 0), "product name ids must run 0, 1, 2, ... in order");
static_assert(std::size(protoProductNameEntries) == 1, "exactly one prototype product name");
static_assert(idsFollowIndex(protoProductNameEntries, ConfigBlock::PROTO_PRODUCT_ID),
              "the prototype product name belongs to id 2600");

// An end item: a reader stops at the first tag word whose id is 0xFFFF.
const QByteArray endItem(4, char(0xFF));

// Reading past the end gives zero, which is how short payloads turn into zero fields. The quint8
// cast keeps a byte such as 0xCF from being sign-extended when callers shift and combine it. The
// index must not be negative.
quint8 byteAt(const QByteArray &bytes, int index)
{
    return index < bytes.size() ? quint8(bytes.at(index)) : 0;
}

// pread/pwrite may transfer less than asked; a device that makes no progress
// counts as failed.
bool preadAll(int fd, char *buf, qint64 size, qint64 offset, qint64 *done)
{
    *done = 0;
    // An interrupted call is repeated. On an error or at the device's end the result is false, but
    // done still tells how many bytes arrived, and readBlockBytes relies on that.
    while (*done < size) {
        const ssize_t r = ::pread(fd, buf + *done, size_t(size - *done), off_t(offset + *done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return false;
        *done += r;
    }
    return true;
}

bool pwriteAll(int fd, const QByteArray &data, qint64 offset)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t r = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0) {
            // A transfer of zero bytes sets no errno, so one is supplied for the message the
            // caller prints.
            errno = EIO;
            return false;
        }
        done += r;
    }
    return true;
}

// size bytes at offset; fewer when the device ends or cannot be read. With
// uncached, a block device's cached pages are dropped first: a partition
// node has a cache of its own, so what was written through it may not show
// in what the whole device's cache still holds.
QByteArray readBlockBytes(const QString &path, qint64 offset, bool resolveOffset, int size = ConfigBlock::READ_SIZE,
                          bool uncached = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat st;
    // S_ISBLK is tested before the ioctl, so a character device or a regular file goes straight to
    // the read.
    if (uncached && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKFLSBUF, 0) != 0) {
        // The cache is what must not be taken for the device's content:
        // nothing read is better than that.
        qWarning().noquote() << "Cannot drop the cached content of" << path << ":" << strerror(errno);
        ::close(fd);
        return QByteArray();
    }
    QByteArray bytes;
    // An offset that cannot be resolved leaves bytes empty; isPresent rejects that, and it never
    // equals an expected block.
    const qint64 position = resolveOffset ? ConfigBlock::calcAbsoluteOffset(fd, offset) : offset;
    if (position >= 0) {
        bytes.resize(size);
        qint64 got = 0;
        preadAll(fd, bytes.data(), bytes.size(), position, &got);
        // resize leaves the new bytes uninitialised, so the part that pread did not fill has to be
        // cut off.
        bytes.truncate(int(got));
    }
    ::close(fd);
    return bytes;
}

// Writes data at offset and reads it back: a write that the device did not
// keep must not count, or the caller would forget that the module's identity
// still needs writing.
bool writeAndVerify(const QString &path, qint64 offset, const QByteArray &data, bool resolveOffset, bool sync)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qWarning().noquote() << "Cannot open" << path << "to write the Config Block:" << strerror(errno);
        return false;
    }
    bool ok = false;
    // Each branch is reached only when the ones before it passed: nothing is written at an
    // unresolved position, and ok needs both the write and, where asked for, the sync to succeed.
    const qint64 position = resolveOffset ? ConfigBlock::calcAbsoluteOffset(fd, offset) : offset;
    if (position < 0) {
        qWarning().noquote() << "Cannot resolve offset" << offset << "on" << path << "to write the Config Block";
    } else if (!pwriteAll(fd, data, position)) {
        qWarning().noquote() << "Writing the Config Block to" << path << "failed:" << strerror(errno);
    } else if (sync && ::fsync(fd) != 0) {
        qWarning().noquote() << "Syncing the Config Block on" << path << "failed:" << strerror(errno);
    } else {
        ok = true;
    }
    // close can report a write error that surfaced late. It is called in any case to release the
    // descriptor, but its failure is reported only when no earlier step has failed.
    if (::close(fd) != 0 && ok) {
        qWarning().noquote() << "Closing" << path << "after writing the Config Block failed:" << strerror(errno);
        ok = false;
    }
    // Read back past the cache this write filled: only what the device
    // holds counts.
    if (ok && readBlockBytes(path, offset, resolveOffset, data.size(), true) != data) {
        qWarning().noquote() << "The Config Block read back from" << path << "differs from the one written";
        ok = false;
    }
    return ok;
}

} // namespace

const QList<quint32> ConfigBlock::macOuiList = ConfigBlock::initMacOuiList();

QList<quint32> ConfigBlock::initMacOuiList()
{
    // Masked to 24 bits so that the values compare equal to the three OUI bytes serialNumber
    // assembles from a MAC address.
    return {quint32(ZARN_MAC_OUI_0) & 0xFFFFFFu, quint32(ZARN_MAC_OUI_1) & 0xFFFFFFu};
}

// The raw bytes are kept whole, including whatever follows the items, and are what a later write
// puts back. An item that parse does not find leaves its payload empty.
ConfigBlock::ConfigBlock(const QByteArray &rawBlock, QObject *parent)
    : QObject(parent)
    , m_needsWrite(false)
    , m_rawBlock(rawBlock)
{
    parse();
}

// Lays out the header word at 0, the hardware tag at 4 with its payload in bytes 8-15, and the MAC
// tag at 16 with its payload from byte 20. Longer input is cut to its field; shorter input leaves
// zeros behind it.
ConfigBlock::ConfigBlock(const QByteArray &hardware, const QByteArray &macAddress, QObject *parent)
    : QObject(parent)
    , m_needsWrite(true)
    , m_rawBlock(BUILT_SIZE, '\0')
{
    static const char header[4] = {'\x00', '\x40', '\x01', '\xCF'};
    // Read as a tag word, 02 40 08 00 means length 2, flags 01 and id 0x0008, so 2 * 4 = 8 payload
    // bytes follow. The MAC tag has the same length, which is why six address bytes need two of
    // padding.
    static const char hardwareTag[4] = {'\x02', '\x40', '\x08', '\x00'};
    static const char macTag[4] = {'\x02', '\x40', '\x00', '\x00'};
    char *raw = m_rawBlock.data();
    memcpy(raw + 0, header, 4);
    memcpy(raw + 4, hardwareTag, 4);
    memcpy(raw + 8, hardware.constData(), size_t(qMin(hardware.size(), 8)));
    memcpy(raw + 16, macTag, 4);
    memcpy(raw + 20, macAddress.constData(), size_t(qMin(macAddress.size(), 6)));
    // Bytes 26-31 stay zero: the MAC padding and a word with flags 00 that a
    // reader skips.
    m_hardwarePayload = m_rawBlock.mid(8, 8);
    // Eight bytes rather than six, as parse would cut them from the same block.
    m_macPayload = m_rawBlock.mid(20, 8);
    qDebug().noquote() << "Raw Config Block:" << QString::fromLatin1(m_rawBlock.toHex());
}

ConfigBlock::~ConfigBlock() = default;

// Walks the items from the start, keeps the hardware and MAC payloads and steps over other items
// by their length. It ends at the end item or when fewer than four bytes are left. If an item
// occurs twice, the later one replaces the earlier.
void ConfigBlock::parse()
{
    const qint64 size = m_rawBlock.size();
    qint64 pos = 0;
    while (size - pos >= 4) {
        const quint8 b0 = byteAt(m_rawBlock, int(pos));
        const quint8 b1 = byteAt(m_rawBlock, int(pos + 1));
        const quint16 id = quint16(byteAt(m_rawBlock, int(pos + 2)) | (byteAt(m_rawBlock, int(pos + 3)) << 8));
        if (id == TAG_END)
            break;
        // The low six bits of b1 are the upper part of the 14-bit length, counted in 32-bit words.
        // For 02 40 this gives 2 words or 8 bytes, so the next item starts 12 bytes further on.
        const qint64 length = (qint64(b1 & 0x3F) << 8 | b0) * 4;
        const qint64 next = pos + 4 + length;
        // The flags matter as much as the id: a zero-filled word has id 0, which is the MAC id,
        // and without this test it would replace the address with an empty payload.
        if ((b1 & 0xC0) == 0x40 && (id == TAG_ETHERNET_MAC || id == TAG_HARDWARE)) {
            // An item running past the buffer ends the walk; payloads found earlier stay, and no
            // truncated one is stored.
            if (next > size)
                break;
            const QByteArray payload = m_rawBlock.mid(int(pos + 4), int(length));
            if (id == TAG_ETHERNET_MAC)
                m_macPayload = payload;
            else
                m_hardwarePayload = payload;
        }
        // next lies at least four bytes ahead even for an empty item, so the loop always ends.
        pos = next;
    }
}

bool ConfigBlock::isPresent(const QByteArray &bytes)
{
    // The header id 0xCF01 is stored low byte first, as 01 CF, and the flags must be 01. The
    // length bits are not looked at.
    return bytes.size() >= 4 && (quint8(bytes.at(1)) & 0xC0) == 0x40 && quint8(bytes.at(2)) == 0x01
        && quint8(bytes.at(3)) == 0xCF;
}

qint64 ConfigBlock::calcAbsoluteOffset(int fd, qint64 offset)
{
    quint64 size = 0;
    const bool haveSize = ::ioctl(fd, BLKGETSIZE64, &size) == 0;
    // Returned before the size is needed, so a plain offset also works on a device that does not
    // answer the size request.
    if (offset >= 0)
        return offset;
    if (!haveSize) {
        qWarning() << "Cannot resolve offset" << offset << "without the device size:" << strerror(errno);
        return -1;
    }
    const qint64 end = qint64(size);
    // A size too large for a signed 64-bit value turns negative in the conversion and is refused
    // here as well.
    if (end < 0 || offset < -end) {
        qWarning() << "Offset" << offset << "lies before the start of a device of" << size << "bytes";
        return -1;
    }
    // For example, -512 on a device of 4194304 bytes gives 4193792.
    return end + offset;
}

ConfigBlock *ConfigBlock::readFromBlockdev(const QString &device, qint64 offset)
{
    qDebug().noquote() << "Trying to read configblock from" << device << "at" << offset;
    const QByteArray bytes = readBlockBytes(QStringLiteral("/dev/") + device, offset, true);
    // An empty read fails this test too, so an unreadable device and foreign content both end in
    // null.
    if (!isPresent(bytes))
        return nullptr;
    return new ConfigBlock(bytes);
}

ConfigBlock *ConfigBlock::readFromMtd(const QString &device, qint64 offset)
{
    qDebug().noquote() << "Trying to read configblock from" << device << "at" << offset;
    // The offset is not resolved here, so a negative one reads nothing and the result is null.
    const QByteArray bytes = readBlockBytes(QStringLiteral("/dev/") + device, offset, false);
    if (!isPresent(bytes))
        return nullptr;
    return new ConfigBlock(bytes);
}

QByteArray ConfigBlock::storedBytes() const
{
    // A built block is shorter than what readers take; older items behind it
    // would otherwise be read as part of it (the last valid item wins).
    return m_rawBlock.size() < READ_SIZE ? m_rawBlock + endItem : m_rawBlock;
}

bool ConfigBlock::writeToBlockdev(const QString &device, qint64 offset) const
{
    return writeAndVerify(QStringLiteral("/dev/") + device, offset, storedBytes(), true, true);
}

bool ConfigBlock::isStoredOnBlockdev(const QString &device, qint64 offset) const
{
    // Only the expected length is compared: 32 + 4 = 36 bytes for a built block, 512 for one read
    // in full.
    const QByteArray expected = storedBytes();
    return readBlockBytes(QStringLiteral("/dev/") + device, offset, true, expected.size(), true) == expected;
}

bool ConfigBlock::isStoredOnMtd(const QString &device, qint64 offset) const
{
    // Behind a block written with page padding the padding's first word
    // reads as the end item.
    const QByteArray expected = storedBytes();
    return readBlockBytes(QStringLiteral("/dev/") + device, offset, false, expected.size(), true) == expected;
}

bool ConfigBlock::writeToMtd(const QString &device, qint64 offset) const
{
    bool ok = false;
    qint64 pageSize
        = readFileContents(QStringLiteral("/sys/class/mtd/") + device + QStringLiteral("/writesize")).trimmed().toLongLong(&ok, 10);
    // Without a usable page size the block is written unpadded, with just the end item where it
    // needs one.
    if (!ok || pageSize < 0)
        pageSize = 0;

    // Block and padding go out in one write: NAND takes page-aligned writes
    // only, so a second write starting behind the block would be refused.
    QByteArray data = m_rawBlock;
    // With a page size of 2048, a 32-byte block gets 2016 bytes of 0xFF behind it.
    if (pageSize > 0)
        data.append(int(pageSize - data.size() % pageSize), char(0xFF));
    else
        data = storedBytes();
    return writeAndVerify(QStringLiteral("/dev/") + device, offset, data, true, false);
}

quint16 ConfigBlock::hardwareWord(int index) const
{
    // Words 0 to 3 are major, minor, assembly and product id, low byte first;
    // createUserConfigBlock packs them in the same order.
    return quint16(byteAt(m_hardwarePayload, index * 2) | (byteAt(m_hardwarePayload, index * 2 + 1) << 8));
}

quint16 ConfigBlock::getProductId() const
{
    return hardwareWord(3);
}

QString ConfigBlock::getProductNumber() const
{
    // Pads with zeros to four digits, so product id 27 becomes "0027".
    return QStringLiteral("%1").arg(getProductId(), 4, 10, QLatin1Char('0'));
}

QString ConfigBlock::getProductVersion() const
{
    // Assembly 0 to 25 shows as a letter and higher values as a number: 0 gives "V1.0A", 26 gives
    // "V1.0#26" for major 1 and minor 0.
    const quint16 assembly = hardwareWord(2);
    const QString assemblyText = assembly <= 25 ? QString(QChar(QLatin1Char('A').unicode() + assembly))
                                                : QStringLiteral("#%1").arg(assembly);
    return QStringLiteral("V%1.%2%3").arg(hardwareWord(0)).arg(hardwareWord(1)).arg(assemblyText);
}

quint32 ConfigBlock::serialNumber() const
{
    const quint32 oui = quint32(byteAt(m_macPayload, 0)) << 16 | quint32(byteAt(m_macPayload, 1)) << 8
        | byteAt(m_macPayload, 2);
    const quint32 device = quint32(byteAt(m_macPayload, 3)) << 16 | quint32(byteAt(m_macPayload, 4)) << 8
        | byteAt(m_macPayload, 5);
    int index = macOuiList.indexOf(oui);
    // An unknown OUI gets the index just behind the list, so the serial number comes out in a
    // range that isSerialValid refuses.
    if (index < 0)
        index = macOuiList.size();
    // The OUI's index fills the top byte and the last three MAC bytes the rest: index 1 with
    // device bytes 00 00 05 gives 16777216 + 5 = 16777221.
    return quint32(index) << 24 | device;
}

QString ConfigBlock::getSerialNumber() const
{
    return QStringLiteral("%1").arg(serialNumber(), 8, 10, QLatin1Char('0'));
}

QString ConfigBlock::getFullProductNumber() const
{
    // Product id 27 with version 1.1 and assembly 0 gives "00271100". The eight digits
    // isProductSupported works with depend on major and minor having one digit each.
    return getProductNumber() + QString::number(hardwareWord(0)) + QString::number(hardwareWord(1))
        + QStringLiteral("%1").arg(hardwareWord(2), 2, 10, QLatin1Char('0'));
}

QString ConfigBlock::getProductName() const
{
    const quint16 id = getProductId();
    // The regular table is indexed by the id itself, the prototype table by its distance from
    // PROTO_PRODUCT_ID.
    if (id < productNameTable().size())
        return productNameTable().at(id);
    if (isProtoProductId(id))
        return protoProductNameTable().at(id - PROTO_PRODUCT_ID);
    return QStringLiteral("UNKNOWN");
}

bool ConfigBlock::isProtoProductId(int id)
{
    return id == PROTO_PRODUCT_ID;
}

bool ConfigBlock::isSerialValid(quint32 serial)
{
    // With two OUIs the limit is 2 * 16777216 = 33554432. Widening to 64 bits before the shift
    // keeps a longer list from overflowing.
    return quint64(serial) < quint64(macOuiList.size()) << 24;
}

ConfigBlock *ConfigBlock::createUserConfigBlock(int productId, const QString &version, const QString &serial)
{
    bool ok = false;
    quint32 serialNumber = serial.toUInt(&ok, 10);
    if (!ok)
        serialNumber = 0;
    // The serial number's top byte selects the OUI. The range check must come first, since at()
    // needs an index inside the list.
    const quint32 oui = isSerialValid(serialNumber) ? macOuiList.at(int(serialNumber >> 24)) : macOuiList.at(0);

    qDebug().noquote() << "User created Config Block, Product ID:" << productId << "Version:" << version
                       << "Serial:" << serial;

    // The dialog only passes "V<digit>.<digit>" followed by a capital letter
    // or "#" and up to two digits; anything shorter reads as zeros.
    const QByteArray v = version.toLatin1();
    // Missing characters read as '0', so the subtractions below yield 0 for them.
    const auto at = [&v](int i) { return i < v.size() ? v.at(i) : '0'; };
    const quint16 major = quint16(at(1) - '0');
    const quint16 minor = quint16(at(3) - '0');
    // Stays 99 when the version has no fifth character, or one that is neither a capital letter
    // nor "#".
    quint16 assembly = 99;
    if (v.size() > 4) {
        const char a = v.at(4);
        if (a >= 'A' && a <= 'Z') {
            assembly = quint16(a - 'A');
        } else if (a == '#') {
            bool numberOk = false;
            // "V1.2#26" gives 26; a "#" without a readable number gives 0.
            assembly = quint16(v.mid(5, 2).toUInt(&numberOk, 10));
            if (!numberOk)
                assembly = 0;
        }
    }

    QByteArray hardware(8, '\0');
    const quint16 words[4] = {major, minor, assembly, quint16(productId)};
    for (int i = 0; i < 4; ++i) {
        hardware[i * 2] = char(words[i] & 0xFF);
        hardware[i * 2 + 1] = char(words[i] >> 8);
    }
    // The OUI followed by the serial number's low 24 bits, the reverse of serialNumber: 16777221
    // yields the OUI at index 1 and the device bytes 00 00 05.
    QByteArray mac(6, '\0');
    mac[0] = char(oui >> 16);
    mac[1] = char(oui >> 8);
    mac[2] = char(oui);
    mac[3] = char(serialNumber >> 16);
    mac[4] = char(serialNumber >> 8);
    mac[5] = char(serialNumber);
    // The new block has no parent, so the caller owns it, and its needs-write flag is set.
    return new ConfigBlock(hardware, mac);
}

bool ConfigBlock::isProductSupported(const QString &fullProductNumber, const QStringList &patterns)
{
    // Anchored matching: "$" alone would also accept a trailing line end.
    static const QRegularExpression fourDigits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}")));
    static const QRegularExpression eightDigits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{8}")));
    static const QRegularExpression range(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{8})-([0-9]{8}){0,1}")));

    // Patterns are sorted by form first, because the presence of eight-digit numbers or ranges
    // changes how the list is judged. A pattern of no known form is dropped.
    QStringList productNumbers;
    QStringList fullProductNumbers;
    QList<QPair<QString, QString>> ranges;
    for (const QString &pattern : patterns) {
        if (fourDigits.match(pattern).hasMatch()) {
            productNumbers.append(pattern);
        } else if (eightDigits.match(pattern).hasMatch()) {
            fullProductNumbers.append(pattern);
        } else {
            const QRegularExpressionMatch m = range.match(pattern);
            if (m.hasMatch())
                ranges.append({m.captured(1), m.captured(2)});
        }
    }

    // Four-digit numbers count only when the list has nothing more specific. An empty list
    // supports no product.
    if (fullProductNumbers.isEmpty() && ranges.isEmpty())
        return productNumbers.contains(fullProductNumber.left(4));

    if (fullProductNumbers.contains(fullProductNumber))
        return true;
    for (const auto &r : ranges) {
        if (!r.second.isEmpty()) {
            // Comparing as text gives numeric order because both sides have eight digits. Both
            // bounds are included.
            if (r.first <= fullProductNumber && fullProductNumber <= r.second)
                return true;
        } else if (r.first <= fullProductNumber && r.first.left(4) == fullProductNumber.left(4)) {
            // An open range stays within its own product.
            return true;
        }
    }
    return false;
}

const QStringList &ConfigBlock::productNameTable()
{
    // Built once on first use, so the returned reference stays valid for later callers.
    static const QStringList table = [] {
        QStringList names;
        for (const ProductNameEntry &e : productNameEntries)
            names.append(QString::fromLatin1(e.text));
        return names;
    }();
    return table;
}

const QStringList &ConfigBlock::protoProductNameTable()
{
    static const QStringList table = [] {
        QStringList names;
        for (const ProductNameEntry &e : protoProductNameEntries)
            names.append(QString::fromLatin1(e.text));
        return names;
    }();
    return table;
}
