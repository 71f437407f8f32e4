#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class RawFileInfo;

// A "content" object of a block device, partition, MTD device or UBI volume.
class ContentInfo : public QObject
{
    Q_OBJECT
public:
    explicit ContentInfo(const QVariantMap &content, QObject *parent = nullptr);
    ~ContentInfo() override;

    QByteArray filesystem_type; // lower case; "raw" when absent
    QByteArray mkfs_options;
    QByteArray label;           // UTF-8
    QString filename;
    QStringList filelist;
    // "rawfiles" in order, then the single "rawfile".
    QList<RawFileInfo *> rawfiles;
    int uncompressed_size = 0;  // MiB
};
