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

private:
    const int textLeftGap = 13;
    const int nameTop = 3;
    const int infoTop = 16;
    const int detailsTop = 29;
    const int heightAdjust = -8;
    QItemSelectionModel *selectionModel;
};
