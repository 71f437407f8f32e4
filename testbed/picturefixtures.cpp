#include "picturefixtures.h"

#include <QBuffer>
#include <QtEndian>

#include <array>

namespace zarn::test {

namespace {

quint32 crc32(const QByteArray &data)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : data)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray chunk(const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type, 4) + data;
    return be32(quint32(data.size())) + typed + be32(crc32(typed));
}

// Deflate's bit order: numbers from their lowest bit, Huffman codes from
// their highest.
class BitWriter
{
public:
    void bits(quint32 value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    void code(quint32 code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bit((code >> i) & 1);
    }
    QByteArray finish()
    {
        if (m_used)
            m_out.append(char(m_byte));
        return m_out;
    }

private:
    void bit(quint32 b)
    {
        m_byte |= quint8(b << m_used);
        if (++m_used == 8) {
            m_out.append(char(m_byte));
            m_byte = 0;
            m_used = 0;
        }
    }
    QByteArray m_out;
    quint8 m_byte = 0;
    int m_used = 0;
};

// A zlib stream of n zero bytes: one literal zero, then copies of 258 bytes
// at distance 1, two bits each, in one block with codes of its own (the
// literal 0 and the end of the block 2 bits, the length 258 and the
// distance 1 one bit; the code lengths sent with a code of 1 and 2 bits).
QByteArray zlibZeros(qint64 n)
{
    BitWriter w;
    w.bits(1, 1);  // last block
    w.bits(2, 2);  // codes of its own
    w.bits(29, 5); // 286 literal and length codes
    w.bits(0, 5);  // 1 distance code
    w.bits(14, 4); // 18 code length codes, in their fixed order:
    // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    const int lengthCodeLengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int l : lengthCodeLengths)
        w.bits(quint32(l), 3);
    // With it, 18 is "0", 1 is "10" and 2 is "11".
    auto zeros = [&w](int count) {
        while (count > 0) {
            const int run = qMin(count, 138);
            w.code(0, 1);
            w.bits(quint32(run - 11), 7);
            count -= run;
        }
    };
    w.code(3, 2); // literal 0: 2 bits
    zeros(255);
    w.code(3, 2); // end of block: 2 bits
    zeros(28);
    w.code(2, 2); // length 258 (code 285): 1 bit
    w.code(2, 2); // distance 1: 1 bit
    // The codes that follow: literal 0 "10", end of block "11", length 258
    // "0", distance 1 "0".
    qint64 left = n;
    if (left > 0) {
        w.code(2, 2);
        --left;
    }
    for (; left >= 258; left -= 258)
        w.code(0, 2);
    for (; left > 0; --left)
        w.code(2, 2);
    w.code(3, 2);
    QByteArray stream("\x78\x01", 2);
    stream += w.finish();
    // Adler-32 of zeros: the first sum stays 1, the second adds it n times.
    const quint32 adler = (quint32(n % 65521) << 16) | 1u;
    return stream + be32(adler);
}

} // namespace

QByteArray claimingPng(int width, int height)
{
    QByteArray header;
    header += be32(quint32(width));
    header += be32(quint32(height));
    header += QByteArray("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB
    // Each row: its filter byte and three bytes a pixel.
    const qint64 raw = qint64(height) * (1 + qint64(width) * 3);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlibZeros(raw))
        + chunk("IEND", QByteArray());
}

qint64 notDecodedWholeLimit(const QSize &size)
{
    const qint64 whole = qint64(size.width()) * size.height() * 4;
    return whole / 4;
}

QByteArray encodedPicture(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngBytes(const QImage &image)
{
    return encodedPicture(image, "PNG");
}

QByteArray filledPng(int width, int height, const QColor &colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return pngBytes(image);
}

QImage iconOf(const QVariantMap &image)
{
    const QVariant v = image.value(QStringLiteral("iconimage"));
    return v.userType() == QMetaType::QImage ? v.value<QImage>() : QImage();
}

} // namespace zarn::test
