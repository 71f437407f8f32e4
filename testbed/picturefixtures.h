#pragma once

// Pictures as a hostile peer sends them, made in the test: nothing large is
// kept in the repository.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QVariantMap>

namespace zarn::test {

// A picture as a file of that format holds it (icons, slides), for a fixture.
QByteArray encodedPicture(const QImage &image, const char *format);
QByteArray pngBytes(const QImage &image);
// A PNG of width x height pixels, all of colour.
QByteArray filledPng(int width, int height, const QColor &colour);

// The icon a source put into an image map ("iconimage"): a picture decoded
// once, or a null picture when there is none.
QImage iconOf(const QVariantMap &image);

// A valid PNG (8-bit RGB) whose header claims width x height and whose one
// IDAT holds that many rows of zeros, compressed: a few MB at most that
// decode to width x height x 4 bytes (12000 x 12000 is 420 KB of file and
// about 570 MB decoded).
QByteArray claimingPng(int width, int height);

} // namespace zarn::test
