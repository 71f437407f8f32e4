/*
 * Copies one "content" map into plain members and builds its raw files, all within the
 * constructor. Each raw file gets this object as parent, which owns it and lets its problem
 * reports climb to the ImageInfo.
 */
#include "contentinfo.h"

#include "descriptionvalues.h"
#include "filesystemtypes.h"
#include "rawfileinfo.h"

ContentInfo::ContentInfo(const QVariantMap &content, QObject *parent)
    : QObject(parent)
{
    // Lower case makes "FAT" match the "fat" that defaultPartitionType() looks for. An empty text
    // stays empty: "raw" stands in only for an absent key.
    filesystem_type = content.contains(QStringLiteral("filesystem_type"))
                          ? content.value(QStringLiteral("filesystem_type")).toByteArray().toLower()
                          : QByteArray(FileSystemType::Raw);
    mkfs_options = content.value(QStringLiteral("mkfs_options")).toByteArray();
    label = content.value(QStringLiteral("label")).toByteArray();
    filename = content.value(QStringLiteral("filename")).toString();
    filelist = content.value(QStringLiteral("filelist")).toStringList();
    uncompressed_size = descriptionvalues::readInt(content, QStringLiteral("uncompressed_size"), 0, this);

    const QVariantList list = content.value(QStringLiteral("rawfiles")).toList();
    for (const QVariant &rawfile : list)
        rawfiles.append(new RawFileInfo(rawfile.toMap(), this));
    if (content.contains(QStringLiteral("rawfile")))
        rawfiles.append(new RawFileInfo(content.value(QStringLiteral("rawfile")).toMap(), this));
}

ContentInfo::~ContentInfo() = default;
