#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class ContentInfo;

// One "ubivolumes" entry of an MTD device.
class UbiVolumeInfo : public QObject
{
    Q_OBJECT
public:
    explicit UbiVolumeInfo(const QVariantMap &volume, QObject *parent = nullptr);
    ~UbiVolumeInfo() override;

    int size_kib = 0; // 0: the largest size available
    QString name;
    QString type;     // "static" or "dynamic"; empty: the tool's default
    ContentInfo *content = nullptr;
};
