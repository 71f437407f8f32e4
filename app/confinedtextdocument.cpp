#include "confinedtextdocument.h"

#include "confinedpath.h"
#include "picturereader.h"
#include "sidefiles.h"
#include "util.h"

#include <QDebug>
#include <QImage>
#include <QUrl>

const qint64 ConfinedTextDocument::MaxResourceBytes = SideFiles::TextMaxSize;

namespace {

// The bytes of a "data:" URL: "data:[<type>][;base64],<payload>".
bool dataUrlBytes(const QUrl &url, QByteArray *bytes)
{
    const QByteArray all
        = QByteArray::fromPercentEncoding(url.url(QUrl::FullyEncoded | QUrl::RemoveScheme).toLatin1());
    const int comma = all.indexOf(',');
    if (comma < 0)
        return false;
    const QByteArray header = all.left(comma);
    const QByteArray payload = all.mid(comma + 1);
    *bytes = header.toLower().endsWith(";base64") ? QByteArray::fromBase64(payload) : payload;
    return true;
}

// Names in log lines: a "data:" URL can be as long as the text.
QString shortName(const QUrl &name)
{
    const QString text = name.toString();
    return text.size() > 80 ? text.left(77) + QStringLiteral("...") : text;
}

} // namespace

ConfinedTextDocument::ConfinedTextDocument(const QString &folder, QObject *parent)
    : QTextDocument(parent)
    , m_folder(folder)
{
}

QSize ConfinedTextDocument::pictureBound()
{
    // Wider than the dialog: such a picture is scrolled, not shrunk further.
    return QSize(1024, 1024);
}

bool ConfinedTextDocument::resourceBytes(const QUrl &name, QByteArray *bytes, QString *why) const
{
    if (name.scheme() == QLatin1String("data")) {
        if (dataUrlBytes(name, bytes))
            return true;
        *why = QStringLiteral("a data URL without data");
        return false;
    }
    // Never fetched, never opened outside the folder: another scheme, a
    // host, an absolute path, a name that climbs out or a link leading out.
    QString path;
    const confinedpath::ImageFileRefusal refusal = m_folder.isEmpty() || !name.scheme().isEmpty()
            || !name.host().isEmpty()
        ? confinedpath::ImageFileRefusal::Outside
        : confinedpath::imageFileRefusal(m_folder, name.path(), &path);
    if (refusal == confinedpath::ImageFileRefusal::Outside) {
        *why = QStringLiteral("not a file in the image's folder");
        return false;
    }
    if (refusal == confinedpath::ImageFileRefusal::NotRegularFile) {
        *why = QStringLiteral("not a regular file");
        return false;
    }
    return readRegularFile(path, MaxResourceBytes, bytes, why);
}

QVariant ConfinedTextDocument::loadResource(int type, const QUrl &name)
{
    QVariant result;
    QString why;
    QByteArray bytes;
    if (type != ImageResource && type != StyleSheetResource) {
        why = QStringLiteral("only pictures and style sheets are loaded");
    } else if (resourceBytes(name, &bytes, &why)) {
        if (type == StyleSheetResource) {
            result = QString::fromUtf8(bytes);
        } else {
            // The picture reader logs its own refusals.
            const QImage picture = picture::fromData(bytes, picture::InText, pictureBound(), shortName(name));
            if (!picture.isNull())
                result = picture;
        }
    }
    if (!why.isEmpty())
        qWarning().noquote() << "Refused resource" << shortName(name) << "of a text:" << why;

    if (!result.isValid()) {
        // Never nothing for a picture: the toolkit would then open the name
        // as a file by itself, outside this document.
        if (type == ImageResource) {
            QImage empty(1, 1, QImage::Format_ARGB32);
            empty.fill(Qt::transparent);
            result = empty;
        } else {
            result = QString();
        }
    }
    // Asked once: layout and painting ask again and again.
    addResource(type, name, result);
    return result;
}
