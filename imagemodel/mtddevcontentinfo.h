#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class RawFileInfo;

// Content of an MTD device in the shape of ContentInfo's file members. Part
// of the model's declared types; the description reader does not build it.
class MtdDevContentInfo : public QObject
{
    Q_OBJECT
public:
    explicit MtdDevContentInfo(QObject *parent = nullptr);
    ~MtdDevContentInfo() override;

    QString filename;
    QStringList filelist;
    QByteArray filesystem_type;
    QList<RawFileInfo *> rawfiles;
};
