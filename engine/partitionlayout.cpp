#include "partitionlayout.h"

#include "descriptionvalues.h"

#include <QCoreApplication>

using namespace partitionlayout;

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MultiImageWriteThread", text);
}

qint64 roundUp(qint64 value, qint64 grain)
{
    return (value + grain - 1) / grain * grain;
}

} // namespace

PartitionLayout computePartitionLayout(qint64 deviceSectors, const QString &tableType,
                                       const QList<LayoutRequest> &requests)
{
    PartitionLayout l;
    const bool gpt = tableType == QLatin1String("gpt");
    const qint64 s = gpt ? deviceSectors - kGptBackupSectors : deviceSectors;
    l.usableSectors = s;
    for (int i = 0; i < requests.size(); ++i) {
        l.start << 0;
        l.size << 0;
    }

    // sfdisk knows more table types, but the layout below is made for these
    // two; anything else would only fail once the device had been erased.
    if (!gpt && tableType != QLatin1String("dos")) {
        l.error = tr("Unsupported partition table type %1").arg(tableType);
        return l;
    }

    const int maxPartitions = gpt ? kMaxGptPartitions : kMaxDosPartitions;
    if (requests.size() > maxPartitions) {
        l.error = tr("The Kelvane Flashcraft supports up to %1 partitions on a single device using %2 partition "
                     "table. %3 partitions have been specified.")
                      .arg(maxPartitions)
                      .arg(tableType.toUpper())
                      .arg(requests.size());
        return l;
    }
    // Without an extended partition, a dos table has the numbers 1 to 4 only.
    const int maxNumber = gpt ? kMaxGptNumber : kMaxDosPartitions;

    int maximised = 0;
    qint64 spaceSum = 0;
    qint64 contentTotal = 0;
    for (int p = 0; p < requests.size(); ++p) {
        const LayoutRequest &r = requests.at(p);
        if (r.nominalMb < 0 || r.offsetSectors < 0) {
            l.error = tr("Partition %1 has a negative size or offset.").arg(p);
            return l;
        }
        if (r.maximised)
            ++maximised;
        spaceSum += r.nominalMb;
        if (r.hasContent)
            contentTotal += r.contentMb;
        const int n = r.requiredNumber;
        if (n != 0) {
            if (n < 1 || n > maxNumber) {
                l.error = tr("Partition number %1 is not possible in a %2 partition table.")
                              .arg(n)
                              .arg(tableType.toUpper());
                return l;
            }
            if (l.numbers.contains(n)) {
                l.error = tr("More than one content requires partition number %1").arg(n);
                return l;
            }
            l.numbers.insert(n, p);
        }
        // A size off the 4 MB grid leaves a gap before the next aligned
        // start; a maximised size is rounded up to the grid.
        if (r.maximised || r.nominalMb % 4 != 0)
            spaceSum += 4;
    }

    const qint64 freeMb = (s - kGrainSectors) / kSectorsPerMb;
    l.spaceSumMb = spaceSum;
    if (maximised > 0) {
        l.extraSizeSet = true;
        l.extraSizeMb = (freeMb - spaceSum) / maximised;
    }
    l.contentSizeKnown = true;
    l.contentBytes = contentTotal * descriptionvalues::BytesPerMb;

    if (freeMb < spaceSum) {
        l.error = tr("Not enough disk space. Need %1 MB, got %2 MB").arg(spaceSum).arg(freeMb);
        return l;
    }

    int next = 1;
    for (int p = 0; p < requests.size(); ++p) {
        if (requests.at(p).requiredNumber != 0)
            continue;
        while (l.numbers.contains(next))
            ++next;
        l.numbers.insert(next, p);
    }

    const int highest = l.numbers.isEmpty() ? 0 : l.numbers.lastKey();
    qint64 nextFree = kGrainSectors;
    int k = 0;
    for (auto it = l.numbers.cbegin(); it != l.numbers.cend(); ++it, ++k) {
        const LayoutRequest &r = requests.at(it.value());
        qint64 start;
        if (r.offsetSectors == 0) {
            start = roundUp(nextFree, kGrainSectors);
        } else if (r.offsetSectors < nextFree) {
            l.error = tr("Fixed partition offset too low (partition %1, minimal offset %2, requested offset %3).")
                          .arg(k)
                          .arg(nextFree)
                          .arg(r.offsetSectors);
            return l;
        } else {
            start = r.offsetSectors;
        }

        const qint64 mb = r.nominalMb + (r.maximised ? l.extraSizeMb : 0);
        qint64 size = mb * kSectorsPerMb;
        if (it.key() == highest) {
            if (r.maximised && s - start - size > 0)
                size = s - start;
        } else if (r.maximised && size % kGrainSectors != 0) {
            size = roundUp(size, kGrainSectors);
        }

        // sfdisk would refuse such a table, but only after the device had
        // been erased for it.
        if (start + size > s) {
            l.error = tr("Partition %1 does not fit on the device (it ends at sector %2, the device has %3 usable "
                         "sectors).")
                          .arg(it.key())
                          .arg(start + size)
                          .arg(s);
            return l;
        }

        l.start[it.value()] = start;
        l.size[it.value()] = size;
        nextFree = start + size;
    }
    return l;
}

QByteArray partitionDevicePath(const QByteArray &disk, int number)
{
    const bool endsInDigit = !disk.isEmpty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (endsInDigit ? QByteArrayLiteral("p") : QByteArray()) + QByteArray::number(number);
}

QByteArray sfdiskScript(const QString &tableType, const QList<TableEntry> &entries)
{
    // A line of its own for each number from 1 on, with "0,0" for the
    // numbers left out, is what older sfdisk versions kept in place;
    // util-linux 2.38 drops such lines and renumbers what follows. A named
    // line ("<device> : ...") takes its number from the name instead.
    QByteArray script;
    for (const TableEntry &e : entries) {
        script += e.device + " : start=" + QByteArray::number(e.start) + ",size=" + QByteArray::number(e.size)
            + ",type=" + e.type;
        if (e.active)
            script += tableType == QLatin1String("gpt") ? ",attrs=LegacyBIOSBootable" : ",bootable";
        script += '\n';
    }
    return script;
}
