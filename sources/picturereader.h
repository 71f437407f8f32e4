#pragma once

// Pictures from outside: icons from servers, peers and media, slides from an
// image's tarball, pictures that a licence text names. A picture file claims
// its size in its header, and a decoder believes it: a PNG of a few KB that
// claims 12000 x 12000 pixels takes about 570 MB. Every such picture is read
// here, and only here: the size first, refused when it is absurd for its
// use, then decoded scaled to what is shown.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// What a picture may claim for one use. Either side above maxSide, or more
// than maxPixels in all, is refused before anything is decoded.
struct PictureUse {
    const char *name; // for log lines: "icon", "slide", ...
    int maxSide;
    qint64 maxPixels;
};

namespace picture {

// The entries of the image list: icons are shown at IconSize.
extern const PictureUse Icon;
// The slideshow's pictures, and its default splash.
extern const PictureUse Slide;
// Pictures in a licence or release notes.
extern const PictureUse InText;

// The size at which the list shows an image's icon; icons are decoded to it
// once, when they arrive.
inline const QSize IconSize(32, 32);

// The formats read at all ("png", "jpeg", "gif", "bmp"): those whose header
// tells the size before anything is decoded. Others (an SVG decodes the
// pictures it embeds and opens the files it names just to tell its size)
// are refused.
const QList<QByteArray> &acceptedFormats();

// The size a picture of the claimed size is decoded at to fit inside bound:
// proportions kept, never enlarged, at least one pixel a side. An invalid
// or empty bound leaves the claimed size.
QSize decodedSize(const QSize &claimed, const QSize &bound);

// Why a picture of this format and claimed size is refused for the use;
// empty when it is accepted.
QString refusal(const QByteArray &format, const QSize &claimed, const PictureUse &use);

// The picture in data, decoded scaled to fit inside bound. A null image
// when it is refused or cannot be decoded, with a log line naming the use
// and origin (a URL, a path).
QImage fromData(const QByteArray &data, const PictureUse &use, const QSize &bound, const QString &origin);

// The same for a file: only a regular file of at most maxBytes is read (a
// FIFO, a device or a directory never is).
QImage fromFile(const QString &path, qint64 maxBytes, const PictureUse &use, const QSize &bound);

} // namespace picture
