#pragma once

#include "imagesource.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class BlockDevInfo;
class MtdDevInfo;

// One image description, read from folder + "/" + infofile into a tree of
// plain values owned parent-to-child. Reading never fails: missing or
// mistyped keys become defaults, and a missing or broken file gives an empty
// tree.
class ImageInfo : public QObject
{
    Q_OBJECT
public:
    ImageInfo(const QString &folder, const QString &infofile, const QString &baseurl,
              ImageSource source, QObject *parent = nullptr);
    ~ImageInfo() override;

    QString folder;
    QString infofile;
    // Directory URL of a description from a server, ending in "/"; empty for
    // removable media.
    QString baseurl;
    QString name;
    QString description;
    QString version;
    QString release_date;
    QString prepare_script;
    QString wrapup_script;
    QString error_script;
    QString u_boot_env;
    bool isinstaller = false;
    QList<BlockDevInfo *> blockdevs;
    QList<MtdDevInfo *> mtddevs;
    QStringList supported_product_ids;
    ImageSource source;

    // Values in the description that must never reach a device: a raw file
    // offset that is fractional or beyond 64 bits, a number that does not fit
    // its 32-bit member, a partition type that sfdisk would not read as one
    // token. One human-readable line each. The tree still holds a harmless
    // value in their place, but the description does not mean what it says:
    // a writer refuses to start when this is not empty, whether or not the
    // description went through schema validation.
    QStringList problems;
};
