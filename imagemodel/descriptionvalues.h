#pragma once

// Readers the description tree's constructors share where a plain QVariant
// conversion would silently change what the description says.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QObject;

namespace descriptionvalues {

// Sizes in a description ("partition_size_nominal", "uncompressed_size", a
// raw file's "size") are megabytes of this many bytes.
constexpr qint64 BytesPerMb = 1048576;

// map.value(key, defaultValue).toInt(), except that a number an int cannot
// hold (which toInt() would wrap) gives 0 and a line in ImageInfo::problems.
int readInt(const QVariantMap &map, const QString &key, int defaultValue, QObject *holder);

// A byte offset at full 64-bit width. Texts and other types convert as
// toInt() would; a number that is fractional or outside the signed 64-bit
// range gives 0 and a line in ImageInfo::problems.
qint64 readOffset(const QVariant &value, QObject *holder);

// True for a partition type that stays one value of its line in the sfdisk
// script: letters, digits and "-" only (hex codes, GUIDs and sfdisk's
// aliases such as "L", "linux", "swap" or "uefi"). Whether the value names a
// type is for sfdisk to judge.
bool isSfdiskPartitionType(const QByteArray &type);

// Adds the line to the problems of the ImageInfo that (indirectly) owns
// holder, and logs it.
void reportProblem(QObject *holder, const QString &line);

// "Block device 'mmcblk0', partition entry 2" and the like, for problem lines.
QString describeLocation(const QObject *object);

// The value as it may appear in a problem line: control characters escaped,
// long texts cut.
QString printable(const QString &value);

} // namespace descriptionvalues
