#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

class ContentInfo;

// One "partitions" entry of a block device.
class BlockDevPartitionInfo : public QObject
{
    Q_OBJECT
public:
    // tableType is the holder's table_type; it selects the default
    // partition_type.
    BlockDevPartitionInfo(const QVariantMap &partition, const QString &tableType,
                          QObject *parent = nullptr);
    BlockDevPartitionInfo(int requiresPartitionNumber, int offsetInSectors, int sizeInSectors,
                          const QByteArray &partitionType, QObject *parent = nullptr);
    ~BlockDevPartitionInfo() override;

    // Set by the writer: the block device, "p" and the partition number.
    QByteArray device;
    // Goes into the sfdisk script as "type=": always one value of its line
    // (letters, digits and "-": a hex code, a GUID or one of sfdisk's
    // aliases, which sfdisk judges). A description's value with anything
    // else is reported in ImageInfo::problems and replaced by the default.
    QByteArray partition_type;
    ContentInfo *content = nullptr;
    int partition_size_nominal = 0;   // MiB
    int requires_partition_number = 0; // 0: any free number
    int offset_in_sectors = 0;        // 0: placed by the layout (which then stores it)
    int size = 0;                     // sectors, set by the layout
    bool want_maximised = false;
    bool active = false;
};
