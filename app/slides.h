#pragma once

// The slides shown while an image is written: the image's marketing tarball,
// listed and bounded before it is unpacked into the marketing directory of
// the RAM disk (WorkPath::MarketingDir), and the slide directory the
// slideshow reads from there. Everything here runs in the GUI thread.

#include "sidefiles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace slides {

// What the unpacked slides may take in the RAM disk: pictures do not
// compress, so any plain tarball within the side-file cap fits, while a
// compressed one that unpacks to more (tar picks the compression itself) is
// refused before it is unpacked.
constexpr qint64 MaxUnpackedSize = SideFiles::MarketingMaxSize;
// Each run of tar on the slides (listing, unpacking).
constexpr int ToolTimeoutMs = 30000;

// Makes the marketing directory afresh for the installation of image (the
// slides of an earlier one never show) and unpacks the image's tarball into
// it when the image has one ("marketing" is present and its folder holds
// "marketing.tar"); removeTarball: the tarball goes once unpacked (a remote
// image's, not one on a read-only medium). Nothing is removed when the
// image's folder and the marketing directory overlap. Returns the slide
// directories for the slideshow: empty, or the one directory the tarball
// brought.
QStringList prepare(const QVariantMap &image, bool removeTarball);

// Whether the marketing directory may be emptied for this image: not when
// it is, holds or lies in the image's folder.
bool marketingDirectoryFree(const QString &imageFolder);

// A tarball member name that stays below the directory it is unpacked in.
bool isSafeArchiveMember(const QString &name);
// One line of "tar --list --verbose --numeric-owner" (C locale): true for a
// regular file or a directory whose name stays below the directory it is
// unpacked in, with its size; otherwise *why says what it is.
bool listedMember(const QByteArray &line, qint64 *size, QString *why);
// Unpacks the slides. The archive is listed first, and refused whole when a
// member is anything but a regular file or a directory, or leaves the
// directory, or when all of it would take more than MaxUnpackedSize or what
// the directory's file system has free. Takes neither owners nor permissions
// from the archive; each tar run ends after timeoutMs.
bool unpack(const QString &tarball, const QString &directory, int timeoutMs = ToolTimeoutMs);

} // namespace slides
