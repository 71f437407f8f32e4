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

// The most a test's peak memory (PeakMemory in testhelpers.h) may rise while
// a picture that claims size is refused by its header or decoded scaled: a
// quarter of what decoding it whole takes, four bytes a pixel as QImage
// holds it. A whole decode never stays under it; for a picture that claims
// hundreds of MB or the most a slide may (64 MB whole), a refusal or a
// scaled decode never comes near it.
qint64 notDecodedWholeLimit(const QSize &size);

} // namespace zarn::test
