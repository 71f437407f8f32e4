/*
 * Builds the image maps that installation tests hand to the installer, and the files or media
 * behind them. A description starts as a map, is written out as image.json and is also copied into
 * the image map, so both say the same. The image map then gains the keys that tell where the image
 * comes from: a base URL for a download, a block device for a stick. A stick is first laid out as
 * a directory tree, then mkfs.ext4 turns the tree into a file system in one go, without mounting
 * anything.
 */
#include "imagefixtures.h"

#include "imagemapkeys.h"
#include "imagesource.h"
#include "runprogram.h"
#include "testhelpers.h"

#include <QJsonDocument>
#include <QRandomGenerator>

namespace zarn::test {

QVariantMap imageDescription(const QString &name, const QStringList &productIds, const QVariantList &blockdevs,
                             const QVariantMap &extra)
{
    QVariantMap d{{QStringLiteral("config_format"), 1},
                  {QStringLiteral("name"), name},
                  {QStringLiteral("description"), QStringLiteral("made by a test")},
                  {QStringLiteral("supported_product_ids"), productIds},
                  {QStringLiteral("blockdevs"), blockdevs}};
    d.insert(extra);
    return d;
}

QVariantList rawDataOnEmmc(int partitionMb, int contentMb)
{
    const QVariantMap raw{{QStringLiteral("filesystem_type"), QStringLiteral("raw")},
                          {QStringLiteral("uncompressed_size"), contentMb},
                          {QStringLiteral("rawfiles"),
                           QVariantList{QVariantMap{{QStringLiteral("filename"), QStringLiteral("data.img")}}}}};
    const QVariantMap partition{{QStringLiteral("partition_size_nominal"), partitionMb}, {QStringLiteral("content"), raw}};
    return QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("emmc")},
                                    {QStringLiteral("partitions"), QVariantList{partition}}}};
}

QVariantMap downloadedImage(const QVariantMap &description, const QString &folder, const QString &baseUrl)
{
    writeFile(folder + QStringLiteral("/image.json"), QJsonDocument::fromVariant(description).toJson());
    QVariantMap image = description;
    image.insert(ImageKey::Folder, folder);
    image.insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
    image.insert(ImageKey::BaseUrl, baseUrl);
    image.insert(ImageKey::Source, int(SOURCE_NETWORK));
    return image;
}

std::unique_ptr<LoopDevice> makeImageStick(const QVariantMap &description, const QMap<QString, QByteArray> &files,
                                           QVariantMap *image, const std::function<void(const QString &folder)> &prepare,
                                           const QMap<QString, QByteArray> &rootFiles)
{
    Sandbox &sb = Sandbox::instance();
    const QString tree = sb.makeTempDir(QStringLiteral("stick"));
    const QString dir = tree + QStringLiteral("/images/demo/");
    writeFile(dir + QStringLiteral("image.json"), QJsonDocument::fromVariant(description).toJson());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(dir + it.key(), it.value());
    for (auto it = rootFiles.cbegin(); it != rootFiles.cend(); ++it)
        writeFile(tree + QLatin1Char('/') + it.key(), it.value());
    if (prepare)
        prepare(dir);
    // Room for the files and the file system's own blocks.
    qint64 content = 0;
    // Only files is counted here, so rootFiles and what prepare adds have to fit in the fixed 8
    // MiB and the spare quarter. With 4,000,000 bytes of files the image has 8,388,608 + 5,000,000
    // = 13,388,608 bytes.
    for (const QByteArray &data : files)
        content += data.size();
    const QString file
        = makeImageFile(sb.makeTempDir(QStringLiteral("img")) + QStringLiteral("/stick.img"), (8 << 20) + content * 5 / 4);
    // -d copies the tree as it stands, so everything has to be in it by now, the nodes made by
    // prepare included. The label is "zs" and six digits, well within the 16 bytes ext4 allows.
    if (!runTool(QStringLiteral("mkfs.ext4"),
                 {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-L"),
                  QStringLiteral("zs%1").arg(QRandomGenerator::global()->bounded(100000, 999999)),
                  QStringLiteral("-d"), tree, file}))
        return nullptr;
    // From here on nothing returns null; when mkfs.ext4 failed above, *image was left untouched.
    auto stick = std::make_unique<LoopDevice>(file);
    *image = description;
    // Not the tree built above: the path holds once the stick is mounted at /run/media/src, which
    // this function does not do.
    image->insert(ImageKey::Folder, QStringLiteral("/run/media/src/images/demo"));
    image->insert(ImageKey::FolderName, QStringLiteral("images/demo"));
    image->insert(ImageKey::ImageInfo, QStringLiteral("image.json"));
    image->insert(ImageKey::Source, int(SOURCE_USB));
    image->insert(ImageKey::SourceBlockdev, stick->path());
    return stick;
}

} // namespace zarn::test
