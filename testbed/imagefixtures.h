#pragma once

// Images for tests of whole installations, as the installer's sources hand
// them over: descriptions, the image maps that a catalogue download or a
// medium gives for them, and a USB stick that holds one.

#include "sandbox.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace zarn::test {

// What the box of an installation that failed while writing says last.
inline const QString kNotWrittenCompletely = QStringLiteral(
    "The image has not been written completely. Please restart the process, otherwise you might end up in a "
    "non-bootable system.\n");

// A description (config_format 1) named name for the products given (four
// digits each) with these block devices; extra keys are added or replace
// these.
QVariantMap imageDescription(const QString &name, const QStringList &productIds, const QVariantList &blockdevs,
                             const QVariantMap &extra = {});

// Block devices of a description that writes data.img raw into the first
// partition of the eMMC; the content's size makes the writer announce the
// total.
QVariantList rawDataOnEmmc(int partitionMb = 16, int contentMb = 1);

// The image map a catalogue download gives for a description on the server
// at baseUrl. The description is stored in folder/image.json, as the
// download leaves it there.
QVariantMap downloadedImage(const QVariantMap &description, const QString &folder, const QString &baseUrl);

// A USB stick: an ext4 file system on a loop device, holding images/demo with
// image.json and the files given (name -> content), and rootFiles at its
// root (a "zarn_config.json"). image receives the map the media poller gives
// for it. Null when the file system cannot be made. prepare, when given, is
// called with the image's folder before the file system is made from it:
// for what is no plain file (a FIFO, a device node).
std::unique_ptr<LoopDevice> makeImageStick(const QVariantMap &description, const QMap<QString, QByteArray> &files,
                                           QVariantMap *image,
                                           const std::function<void(const QString &folder)> &prepare = {},
                                           const QMap<QString, QByteArray> &rootFiles = {});

} // namespace zarn::test
