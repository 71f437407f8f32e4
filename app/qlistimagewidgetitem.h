#pragma once

#include <QListWidgetItem>

// Item roles of the image list beyond Qt's own: the texts that
// TwoIconsDelegate draws and the small icon of the image's source.
enum ImageItemRole {
    ImageSourceIconRole = Qt::UserRole + 10,
    ImageNameRole = Qt::UserRole + 11,
    ImageInfoRole = Qt::UserRole + 12,
    ImageDescriptionRole = Qt::UserRole + 13,
    ImageUriRole = Qt::UserRole + 14,
};

// One entry of the image list; Qt::UserRole holds the image map.
class QListImageWidgetItem : public QListWidgetItem
{
public:
    QListImageWidgetItem(const QIcon &icon, const QString &text, QListWidget *view = nullptr, int type = Type);
};
