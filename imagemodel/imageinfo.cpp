#include "imageinfo.h"

#include "blockdevinfo.h"
#include "json.h"
#include "mtddevinfo.h"

ImageInfo::ImageInfo(const QString &folder, const QString &infofile, const QString &baseurl,
                     ImageSource source, QObject *parent)
    : QObject(parent)
    , folder(folder)
    , infofile(infofile)
    , baseurl(baseurl)
    , source(source)
{
    const QVariantMap map = loadJsonFile(folder + QLatin1Char('/') + infofile).toMap();

    name = map.value(QStringLiteral("name")).toString();
    version = map.value(QStringLiteral("version")).toString();
    description = map.value(QStringLiteral("description")).toString();
    release_date = map.value(QStringLiteral("release_date")).toString();
    isinstaller = map.value(QStringLiteral("isinstaller"), false).toBool();
    prepare_script = map.value(QStringLiteral("prepare_script")).toString();
    wrapup_script = map.value(QStringLiteral("wrapup_script")).toString();
    error_script = map.value(QStringLiteral("error_script")).toString();
    u_boot_env = map.value(QStringLiteral("u_boot_env")).toString();
    // Only an array counts: a single text here gives no ids.
    const QVariantList productIds = map.value(QStringLiteral("supported_product_ids")).toList();
    for (const QVariant &id : productIds)
        supported_product_ids.append(id.toString());

    const QVariantList blockdevList = map.value(QStringLiteral("blockdevs")).toList();
    for (const QVariant &blockdev : blockdevList)
        blockdevs.append(new BlockDevInfo(blockdev.toMap(), this));

    const QVariantList mtddevList = map.value(QStringLiteral("mtddevs")).toList();
    for (const QVariant &mtddev : mtddevList)
        mtddevs.append(new MtdDevInfo(mtddev.toMap(), this));
}

ImageInfo::~ImageInfo() = default;
