#include "blockdevinfo.h"

#include "blockdevpartitioninfo.h"
#include "contentinfo.h"
#include "imagemapkeys.h"
#include "util.h"

BlockDevInfo::BlockDevInfo(const QVariantMap &blockdev, QObject *parent)
    : QObject(parent)
{
    // Descriptions name the eMMC by its udev links; the kernel name is what
    // /sys and the partition device names are built from.
    name = resolveDeviceLink(blockdev.value(QStringLiteral("name")).toString());
    erase = blockdev.value(QStringLiteral("erase"), false).toBool();
    table_type = blockdev.value(QStringLiteral("table_type"), QStringLiteral("dos")).toString();

    if (blockdev.contains(ImageKey::Partitions)) {
        const QVariantList list = blockdev.value(ImageKey::Partitions).toList();
        for (const QVariant &partition : list)
            partitions.append(new BlockDevPartitionInfo(partition.toMap(), table_type, this));
    }
    if (blockdev.contains(QStringLiteral("content")))
        content = new ContentInfo(blockdev.value(QStringLiteral("content")).toMap(), this);
}

BlockDevInfo::~BlockDevInfo() = default;
