/*
 * Copies one volume entry from the description map into the object's fields, and wraps a nested
 * content map in a ContentInfo.
 */
#include "ubivolumeinfo.h"

#include "contentinfo.h"
#include "descriptionvalues.h"

// Without a content key the pointer stays null, so test it before use.
UbiVolumeInfo::UbiVolumeInfo(const QVariantMap &volume, QObject *parent)
    : QObject(parent)
{
    name = volume.value(QStringLiteral("name")).toString();
    if (volume.contains(QStringLiteral("size_kib")))
        size_kib = descriptionvalues::readInt(volume, QStringLiteral("size_kib"), 0, this);
    type = volume.value(QStringLiteral("type")).toString();
    if (volume.contains(QStringLiteral("content")))
        content = new ContentInfo(volume.value(QStringLiteral("content")).toMap(), this);
}

UbiVolumeInfo::~UbiVolumeInfo() = default;
