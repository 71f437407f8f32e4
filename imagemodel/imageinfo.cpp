/*
 * Loads one JSON description and builds the whole tree from it in the constructor. A file that
 * cannot be read or parsed gives an empty map, so the lookups fall back to defaults and both
 * device lists stay empty. Nested constructors append to problems through their parent chain while
 * this constructor still runs, so the list covers the whole description once it returns.
 */
#include "imageinfo.h"

#include "blockdevinfo.h"
#include "imagemapkeys.h"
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

    name = map.value(ImageKey::Name).toString();
    version = map.value(ImageKey::Version).toString();
    description = map.value(ImageKey::Description).toString();
    release_date = map.value(ImageKey::ReleaseDate).toString();
    isinstaller = map.value(ImageKey::IsInstaller, false).toBool();
    prepare_script = map.value(ImageKey::PrepareScript).toString();
    wrapup_script = map.value(ImageKey::WrapupScript).toString();
    error_script = map.value(ImageKey::ErrorScript).toString();
    u_boot_env = map.value(ImageKey::UBootEnv).toString();
    // Only an array counts: a single text here gives no ids.
    const QVariantList productIds = map.value(ImageKey::SupportedProductIds).toList();
    for (const QVariant &id : productIds)
        supported_product_ids.append(id.toString());

    const QVariantList blockdevList = map.value(ImageKey::Blockdevs).toList();
    // An entry that is no object turns into an empty map and still adds a device, filled with
    // defaults.
    for (const QVariant &blockdev : blockdevList)
        blockdevs.append(new BlockDevInfo(blockdev.toMap(), this));

    const QVariantList mtddevList = map.value(QStringLiteral("mtddevs")).toList();
    for (const QVariant &mtddev : mtddevList)
        mtddevs.append(new MtdDevInfo(mtddev.toMap(), this));
}

ImageInfo::~ImageInfo() = default;
