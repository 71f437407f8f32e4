#pragma once

#include <QStyledItemDelegate>

class QAbstractItemView;
class QItemSelectionModel;

// Paints an image list entry: the image's icon on the left, its name in
// bold and the information line beside it, for the selected entry also the
// description and location, and the source's small icon at the top right.
// The selected entry grows to fit its texts.
class TwoIconsDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    TwoIconsDelegate(QObject *parent, QAbstractItemView *view);
    ~TwoIconsDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The offsets below are made for text lines 13 pixels apart. A taller
    // font (a screen with more pixels per point) moves the lines apart by
    // the same factor, and entries grow with it, so lines never overlap.
    static qreal lineScale(const QFont &font);

private:
    const int textLeftGap = 13;
    const int nameTop = 3;
    const int infoTop = 16;
    const int detailsTop = 29;
    const int heightAdjust = -8;
    QItemSelectionModel *selectionModel;
};
