#pragma once

// The partition layout of one block device as a pure function of the
// device's size, the table type and the partitions the description asks
// for, so that the whole layout can be computed and checked before anything
// on the device is touched.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// One partition as the description asks for it.
struct LayoutRequest {
    qint64 nominalMb = 0;
    bool maximised = false;
    int requiredNumber = 0;    // 0: any free number
    qint64 offsetSectors = 0;  // 0: placed by the layout
    bool hasContent = false;
    qint64 contentMb = 0;      // the content's uncompressed size
};

struct PartitionLayout {
    // Empty when the layout fits; otherwise the (translated) message.
    QString error;
    // The first pass got through: contentBytes holds the bytes that the
    // partitions' contents will produce. Reported even when the layout
    // then fails on space or offsets.
    bool contentSizeKnown = false;
    qint64 contentBytes = 0;
    // Set when the device has maximised partitions: the megabytes each of
    // them gets beyond its nominal size.
    bool extraSizeSet = false;
    qint64 extraSizeMb = 0;
    qint64 usableSectors = 0;
    qint64 spaceSumMb = 0;
    // Partition number -> index into the requests.
    QMap<int, int> numbers;
    // Per request, in 512-byte sectors.
    QList<qint64> start;
    QList<qint64> size;

    bool ok() const { return error.isEmpty(); }
};

namespace partitionlayout {
constexpr qint64 kGrainSectors = 8192;      // reserved start and alignment (4 MiB)
constexpr qint64 kSectorsPerMb = 2048;
constexpr qint64 kGptBackupSectors = 34;
constexpr int kMaxDosPartitions = 4;
constexpr int kMaxGptPartitions = 16;
// sfdisk's GPT holds 128 entries; a dos table only four primaries.
constexpr int kMaxGptNumber = 128;
} // namespace partitionlayout

// deviceSectors: the whole device in 512-byte sectors.
PartitionLayout computePartitionLayout(qint64 deviceSectors, const QString &tableType,
                                       const QList<LayoutRequest> &requests);

// "/dev/mmcblk0" + 2 -> "/dev/mmcblk0p2", "/dev/sda" + 2 -> "/dev/sda2": the
// kernel puts a "p" between only when the disk's name ends in a digit.
QByteArray partitionDevicePath(const QByteArray &disk, int number);

struct TableEntry {
    QByteArray device; // the partition's device path
    qint64 start = 0;
    qint64 size = 0;
    QByteArray type;
    bool active = false;
};

// The sfdisk script for the entries (ascending numbers). Every line names
// its partition, so the numbers stay as given even with gaps between them.
QByteArray sfdiskScript(const QString &tableType, const QList<TableEntry> &entries);
