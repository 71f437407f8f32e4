#include "blockdevpartitioninfo.h"

#include "contentinfo.h"
#include "descriptionvalues.h"
#include "filesystemtypes.h"
#include "imagemapkeys.h"

namespace {

const char linuxDataGuid[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char basicDataGuid[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char linuxSwapGuid[] = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";

QByteArray defaultPartitionType(const ContentInfo *content, const QString &tableType)
{
    const bool gpt = tableType == QLatin1String("gpt");
    // In a GPT table the all-zero GUID marks an unused entry: the kernel
    // makes no device for it and nothing written "into" it would land where
    // intended. Raw areas and partitions without content are Linux data.
    if (!content)
        return gpt ? linuxDataGuid : "00";
    const QByteArray &fs = content->filesystem_type;
    if (fs.contains(FileSystemType::Fat))
        return gpt ? basicDataGuid : "0c";
    if (fs == FileSystemType::Swap)
        return gpt ? linuxSwapGuid : "82";
    if (fs.contains(FileSystemType::Ntfs))
        return gpt ? basicDataGuid : "07";
    if (fs.contains(FileSystemType::Raw))
        return gpt ? linuxDataGuid : "00";
    return gpt ? linuxDataGuid : "83";
}

} // namespace

BlockDevPartitionInfo::BlockDevPartitionInfo(const QVariantMap &partition, const QString &tableType,
                                             QObject *parent)
    : QObject(parent)
{
    using namespace descriptionvalues;
    want_maximised = partition.value(QStringLiteral("want_maximised"), false).toBool();
    offset_in_sectors = readInt(partition, QStringLiteral("offset_in_sectors"), 0, this);
    partition_size_nominal = readInt(partition, ImageKey::PartitionSizeNominal, 0, this);
    requires_partition_number = readInt(partition, QStringLiteral("requires_partition_number"), 0, this);
    active = partition.value(QStringLiteral("active"), false).toBool();

    if (partition.contains(QStringLiteral("content")))
        content = new ContentInfo(partition.value(QStringLiteral("content")).toMap(), this);

    partition_type = defaultPartitionType(content, tableType);
    if (partition.contains(QStringLiteral("partition_type"))) {
        // The type is written into the sfdisk script as it stands: a comma or
        // a line break in it would add fields or partitions of its own.
        const QByteArray given = partition.value(QStringLiteral("partition_type")).toByteArray();
        if (isSfdiskPartitionType(given)) {
            partition_type = given;
        } else {
            reportProblem(this, QStringLiteral("%1: partition type '%2' would change the partition script "
                                               "(only letters, digits and \"-\" are taken)")
                                    .arg(describeLocation(this), printable(QString::fromUtf8(given))));
        }
    }
}

BlockDevPartitionInfo::BlockDevPartitionInfo(int requiresPartitionNumber, int offsetInSectors,
                                             int sizeInSectors, const QByteArray &partitionType,
                                             QObject *parent)
    : QObject(parent)
    , partition_type(partitionType)
    , requires_partition_number(requiresPartitionNumber)
    , offset_in_sectors(offsetInSectors)
    , size(sizeInSectors)
{
}

BlockDevPartitionInfo::~BlockDevPartitionInfo() = default;
