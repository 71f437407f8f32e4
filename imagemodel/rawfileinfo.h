#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class ContentInfo;

// One "rawfiles" element, or the "rawfile" object.
class RawFileInfo : public QObject
{
    Q_OBJECT
public:
    RawFileInfo(const QVariantMap &rawfile, ContentInfo *parent);
    ~RawFileInfo() override;

    QString filename;
    QString dd_options;
    QByteArray nandwrite_options;
    QStringList product_ids; // empty: every product
    int size = 0;            // MiB, progress only
    // Bytes; negative counts back from the end of the target. Read at full
    // width: a value that is fractional or beyond 64 bits is 0 here and is
    // reported in ImageInfo::problems.
    qint64 offset = 0;
};
