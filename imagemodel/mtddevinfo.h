#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class ContentInfo;
class UbiVolumeInfo;
class WinCEImage;

// One "mtddevs" entry.
class MtdDevInfo : public QObject
{
    Q_OBJECT
public:
    explicit MtdDevInfo(const QVariantMap &mtddev, QObject *parent = nullptr);
    ~MtdDevInfo() override;

    // "/dev/mtdN", set by the writer from the /proc/mtd name.
    QByteArray device;
    QString name; // as /proc/mtd shows it
    bool erase = false;
    ContentInfo *content = nullptr;
    WinCEImage *winceimage = nullptr;
    QList<UbiVolumeInfo *> ubivolumes;
};
