#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class BlockDevPartitionInfo;
class ContentInfo;

// One "blockdevs" entry.
class BlockDevInfo : public QObject
{
    Q_OBJECT
public:
    explicit BlockDevInfo(const QVariantMap &blockdev, QObject *parent = nullptr);
    ~BlockDevInfo() override;

    bool erase = false;
    // "/dev/" + name, set by the writer.
    QByteArray device;
    QList<BlockDevPartitionInfo *> partitions;
    // The kernel's name: a udev link such as "emmc" is resolved here.
    QString name;
    // As written: only exactly "gpt" selects GUID partition types.
    QString table_type;
    ContentInfo *content = nullptr;
};
