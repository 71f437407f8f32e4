#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The module's configuration block: a small record of tagged items on the
// module's own flash that carries its product id, hardware version and MAC
// address. Everything the system says about the module's identity (product
// number, version, serial number, product name) is derived from it.
//
// On flash a block is a sequence of items, each a 32-bit little-endian tag
// word (length in words: 14 bits, flags: 2 bits, id: 16 bits) followed by
// its payload.
class ConfigBlock : public QObject
{
    Q_OBJECT
public:
    // Item ids.
    static constexpr quint16 TAG_HEADER = 0xCF01;
    static constexpr quint16 TAG_HARDWARE = 0x0008;
    static constexpr quint16 TAG_ETHERNET_MAC = 0x0000;
    static constexpr quint16 TAG_END = 0xFFFF;

    // Readers always look at this many bytes.
    static constexpr int READ_SIZE = 512;
    static constexpr int BUILT_SIZE = 32;

    static constexpr quint16 PROTO_PRODUCT_ID = 2600;
    static constexpr int PRODUCT_NAME_COUNT = 88;

    // Parses a block as read from flash; the needs-write flag is clear.
    explicit ConfigBlock(const QByteArray &rawBlock, QObject *parent = nullptr);
    // Builds a new 32-byte block from an 8-byte hardware record (version
    // major, minor, assembly, product id; u16 little-endian each) and a
    // 6-byte MAC address; the needs-write flag is set.
    ConfigBlock(const QByteArray &hardware, const QByteArray &macAddress, QObject *parent = nullptr);
    ~ConfigBlock() override;

    // A new block read from "/dev/" + device at offset (negative: counted
    // back from the device's end), owned by the caller; null when the
    // location holds no block or cannot be read.
    static ConfigBlock *readFromBlockdev(const QString &device, qint64 offset);
    // The same for an MTD device; the offset is used as it is.
    static ConfigBlock *readFromMtd(const QString &device, qint64 offset);

    // Write the block and read it back; true only when the flash holds it
    // afterwards. A failure leaves the needs-write flag alone: the caller
    // decides.
    bool writeToBlockdev(const QString &device, qint64 offset) const;
    bool writeToMtd(const QString &device, qint64 offset) const;

    // What the writers put at the block's location and a reader must find
    // there to read exactly this block: the block, followed by an end item
    // when it is shorter than what readers take.
    QByteArray storedBytes() const;

    // Whether "/dev/" + device holds exactly this block at offset, as the
    // device itself holds it now: what the system cached of the device is
    // not taken for its content (a write through a partition's node does
    // not show in the whole device's cache). False when the device cannot
    // be read.
    bool isStoredOnBlockdev(const QString &device, qint64 offset) const;
    // The same for an MTD device; the offset is used as it is.
    bool isStoredOnMtd(const QString &device, qint64 offset) const;

    // A negative offset counts back from the end of the device open at fd.
    // Returns -1 when the offset cannot be resolved (size unknown, or the
    // device is smaller than the distance from its end): the caller must not
    // fall back to byte 0, which is where the boot loader lives.
    static qint64 calcAbsoluteOffset(int fd, qint64 offset);

    // True when the bytes start with a valid header item.
    static bool isPresent(const QByteArray &bytes);

    bool needsWrite() const { return m_needsWrite; }
    void setNeedsWrite(bool on = true) { m_needsWrite = on; }
    void clearNeedsWrite() { m_needsWrite = false; }

    QByteArray rawBlock() const { return m_rawBlock; }
    QByteArray macPayload() const { return m_macPayload; }
    QByteArray hardwarePayload() const { return m_hardwarePayload; }

    // Derived values. Bytes missing from a short payload read as zero.
    quint16 getProductId() const;
    QString getProductNumber() const;
    QString getProductVersion() const;
    QString getSerialNumber() const;
    QString getFullProductNumber() const;
    QString getProductName() const;

    static bool isProtoProductId(int id);
    static bool isSerialValid(quint32 serial);

    // A new block from what the user read off the module's sticker:
    // version like "V1.1A" or "V1.2#26", serial as 8 decimal digits.
    static ConfigBlock *createUserConfigBlock(int productId, const QString &version, const QString &serial);

    // Whether a module with this 8-digit full product number may take
    // something whose product list is patterns (4-digit product numbers,
    // 8-digit full product numbers, ranges "lower-upper" or "lower-").
    static bool isProductSupported(const QString &fullProductNumber, const QStringList &patterns);

    // The maker's MAC OUIs, index 0 being the default; a serial number's top
    // byte indexes this list.
    static const QList<quint32> macOuiList;
    static QList<quint32> initMacOuiList();

    // The product name tables: by product id (PRODUCT_NAME_COUNT entries) and
    // by product id - PROTO_PRODUCT_ID.
    static const QStringList &productNameTable();
    static const QStringList &protoProductNameTable();

private:
    void parse();
    quint16 hardwareWord(int index) const;
    quint32 serialNumber() const;

    bool m_needsWrite = false;
    QByteArray m_rawBlock;
    QByteArray m_macPayload;
    QByteArray m_hardwarePayload;
};
