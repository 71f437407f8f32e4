/*
 * Decodes pictures in two stages, so that the header is judged before memory is spent on pixels.
 * fromFile() loads the bytes and passes them to fromData(), which lets refusal() judge the format
 * and claimed size, takes the target size from decodedSize() and only then decodes. A failure at
 * any stage logs a warning and gives a null image, so callers need only test isNull().
 */
#include "picturereader.h"

#include "util.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>

namespace picture {

// An icon is shown at 32 x 32; servers ship them at a few hundred pixels at
// most.
const PictureUse Icon{"icon", 2048, qint64(2048) * 2048};
// Slides fill a screen. Formats that cannot decode scaled (GIF, BMP) decode
// whole: 4096 x 4096 of them is 64 MB for a moment.
const PictureUse Slide{"slide", 8192, qint64(4096) * 4096};
const PictureUse InText{"picture in a text", 8192, qint64(4096) * 4096};

const QList<QByteArray> &acceptedFormats()
{
    static const QList<QByteArray> formats{"png", "jpeg", "gif", "bmp"};
    return formats;
}

QSize decodedSize(const QSize &claimed, const QSize &bound)
{
    if (!bound.isValid() || bound.isEmpty())
        return claimed;
    if (claimed.width() <= bound.width() && claimed.height() <= bound.height())
        return claimed;
    // Whole-number scaling can round the short side down to 0: 4000 x 10 in a bound of 32 x 32
    // gives 32 x 0, which expandedTo() makes 32 x 1.
    QSize size = claimed.scaled(bound, Qt::KeepAspectRatio);
    return size.expandedTo(QSize(1, 1));
}

QString refusal(const QByteArray &format, const QSize &claimed, const PictureUse &use)
{
    if (!acceptedFormats().contains(format)) {
        return format.isEmpty() ? QStringLiteral("not a picture in a format that is read")
                                : QStringLiteral("the format \"%1\" is not read").arg(QString::fromLatin1(format));
    }
    if (!claimed.isValid() || claimed.isEmpty())
        return QStringLiteral("its size cannot be read");
    const QString size = QStringLiteral("%1 x %2 pixels").arg(claimed.width()).arg(claimed.height());
    if (claimed.width() > use.maxSide || claimed.height() > use.maxSide)
        return QStringLiteral("%1, more than %2 wide or high").arg(size).arg(use.maxSide);
    // Both sides may pass while the area does not: for a slide, 8192 x 2048 is exactly the limit,
    // 8192 x 2049 is refused. The product is taken in 64 bits, so that a use with larger sides
    // cannot overflow it.
    if (qint64(claimed.width()) * claimed.height() > use.maxPixels)
        return QStringLiteral("%1, more than %2 pixels in all").arg(size).arg(use.maxPixels);
    return QString();
}

QImage fromData(const QByteArray &data, const PictureUse &use, const QSize &bound, const QString &origin)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header only: the format, then the size it claims.
    const QByteArray format = reader.format();
    // An unaccepted format is never asked for its size. The invalid size passed on instead does
    // not show in the log, as refusal() tests the format first.
    const QSize claimed = acceptedFormats().contains(format) ? reader.size() : QSize();
    const QString why = refusal(format, claimed, use);
    if (!why.isEmpty()) {
        qWarning().noquote() << "Refused" << use.name << origin + QLatin1Char(':') << why;
        return QImage();
    }
    const QSize size = decodedSize(claimed, bound);
    if (size != claimed)
        reader.setScaledSize(size);
    const QImage image = reader.read();
    if (image.isNull())
        qWarning().noquote() << "Cannot decode" << use.name << origin + QLatin1Char(':') << reader.errorString();
    return image;
}

QImage fromFile(const QString &path, qint64 maxBytes, const PictureUse &use, const QSize &bound)
{
    QByteArray data;
    QString why;
    if (!readRegularFile(path, maxBytes, &data, &why)) {
        qWarning().noquote() << "Refused" << use.name << path + QLatin1Char(':') << why;
        return QImage();
    }
    return fromData(data, use, bound, path);
}

} // namespace picture
