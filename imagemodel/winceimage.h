#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// The "winceimage" object of an MTD device.
class WinCEImage : public QObject
{
    Q_OBJECT
public:
    explicit WinCEImage(const QVariantMap &image, QObject *parent = nullptr);
    ~WinCEImage() override;

    QString image_filename;
    int nonfs_size = 64; // MiB
    int size = 0;        // MiB, progress only
};
