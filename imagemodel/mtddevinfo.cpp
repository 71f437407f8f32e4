/*
 * Reads one MTD device and builds its content, UBI volumes and WinCE image as children, each only
 * if its key is present. The three do not exclude one another here.
 */
#include "mtddevinfo.h"

#include "contentinfo.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

MtdDevInfo::MtdDevInfo(const QVariantMap &mtddev, QObject *parent)
    : QObject(parent)
{
    // Set before the children are built, because their problem lines quote it through
    // describeLocation().
    name = mtddev.value(QStringLiteral("name")).toString();
    erase = mtddev.value(QStringLiteral("erase"), false).toBool();
    if (mtddev.contains(QStringLiteral("content")))
        content = new ContentInfo(mtddev.value(QStringLiteral("content")).toMap(), this);
    if (mtddev.contains(QStringLiteral("ubivolumes"))) {
        const QVariantList list = mtddev.value(QStringLiteral("ubivolumes")).toList();
        for (const QVariant &volume : list)
            ubivolumes.append(new UbiVolumeInfo(volume.toMap(), this));
    }
    if (mtddev.contains(QStringLiteral("winceimage")))
        winceimage = new WinCEImage(mtddev.value(QStringLiteral("winceimage")).toMap(), this);
}

MtdDevInfo::~MtdDevInfo() = default;
