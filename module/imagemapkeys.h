#pragma once

#include <QString>

// Keys of an image map (one catalogue entry) that the sources and the
// catalogue add to a description's own keys, the description keys that code
// outside the description model reads, and the working paths that more than
// one part of the installer uses. Each text is spelled here only.

namespace ImageKey {
// Added by the sources.
inline const QString Folder = QStringLiteral("folder");
inline const QString FolderName = QStringLiteral("foldername");
inline const QString ImageInfo = QStringLiteral("image_info");
inline const QString BaseUrl = QStringLiteral("baseurl");
inline const QString Source = QStringLiteral("source");
inline const QString FeedIndex = QStringLiteral("feedindex");
inline const QString Index = QStringLiteral("index");
inline const QString NominalSize = QStringLiteral("nominal_size");
// The icon as a QImage, decoded once by the source at the list's icon size
// (a null image when it could not be read or was refused).
inline const QString IconImage = QStringLiteral("iconimage");
inline const QString SourceBlockdev = QStringLiteral("image_source_blockdev");
// Added by the catalogue.
inline const QString SupportedImage = QStringLiteral("supported_image");
inline const QString SupportedConfigFormat = QStringLiteral("supported_config_format");
inline const QString Uri = QStringLiteral("uri");

// Description keys read outside the description model.
inline const QString Name = QStringLiteral("name");
inline const QString Description = QStringLiteral("description");
inline const QString Version = QStringLiteral("version");
inline const QString ReleaseDate = QStringLiteral("release_date");
inline const QString ConfigFormat = QStringLiteral("config_format");
inline const QString SupportedProductIds = QStringLiteral("supported_product_ids");
inline const QString Icon = QStringLiteral("icon");
inline const QString AutoInstall = QStringLiteral("autoinstall");
inline const QString IsInstaller = QStringLiteral("isinstaller");
inline const QString Validate = QStringLiteral("validate");
inline const QString License = QStringLiteral("license");
inline const QString LicenseTitle = QStringLiteral("license_title");
inline const QString ReleaseNotes = QStringLiteral("releasenotes");
inline const QString ReleaseNotesTitle = QStringLiteral("releasenotes_title");
inline const QString Marketing = QStringLiteral("marketing");
inline const QString PrepareScript = QStringLiteral("prepare_script");
inline const QString WrapupScript = QStringLiteral("wrapup_script");
inline const QString ErrorScript = QStringLiteral("error_script");
inline const QString UBootEnv = QStringLiteral("u_boot_env");
// Read by the catalogue for an image's nominal size.
inline const QString Blockdevs = QStringLiteral("blockdevs");
inline const QString Partitions = QStringLiteral("partitions");
inline const QString PartitionSizeNominal = QStringLiteral("partition_size_nominal");
} // namespace ImageKey

namespace WorkPath {
// RAM disk for downloaded descriptions, side files and the installer's own
// working files; the only place the installer writes files of its own.
inline const QString Volatile = QStringLiteral("/var/volatile");
// The write pipelines' progress and checksum FIFOs.
inline const QString ProgressFifoName = QStringLiteral("pvpipe");
inline const QString ChecksumFifoName = QStringLiteral("md5sumpipe");
inline const QString ProgressFifo = Volatile + QLatin1Char('/') + ProgressFifoName;
inline const QString ChecksumFifo = Volatile + QLatin1Char('/') + ChecksumFifoName;
// Unpacked slides of the running installation, in a directory named after
// the description key that names them.
inline const QString MarketingDirName = ImageKey::Marketing;
inline const QString MarketingDir = Volatile + QLatin1Char('/') + MarketingDirName + QLatin1Char('/');
// The file name a marketing tarball has in an image folder.
inline const QString MarketingTarball = ImageKey::Marketing + QStringLiteral(".tar");
inline const QString LogFileName = QStringLiteral("zarn.log");
// Mount points: the removable medium being read or installed from, and the
// writer's own mount point for file extraction.
inline const QString MediaMountPoint = QStringLiteral("/run/media/src");
inline const QString WriterMountPoint = QStringLiteral("/run/media/tmp");
} // namespace WorkPath
