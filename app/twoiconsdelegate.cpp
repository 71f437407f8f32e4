/*
 * Draws list entries from the data roles of their index and tells the view how tall each one must
 * be. paint() places the texts at fixed offsets multiplied by lineScale(), and sizeHint() uses the
 * same factor, so both have to change together. The selected entry gets a gradient and extra
 * wrapped text; sizeHint() learns of the selection from the view's selection model, paint() from
 * the option's state.
 */
#include "twoiconsdelegate.h"

#include "qlistimagewidgetitem.h"

#include <QAbstractItemView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLinearGradient>
#include <QPainter>
#include <QtMath>

// The selection model is fetched once, here. The view needs its item model beforehand, since
// setting another one gives the view a new selection model. With a null view, sizeHint() treats
// every entry as unselected.
TwoIconsDelegate::TwoIconsDelegate(QObject *parent, QAbstractItemView *view)
    : QStyledItemDelegate(parent)
    , selectionModel(view ? view->selectionModel() : nullptr)
{
}

TwoIconsDelegate::~TwoIconsDelegate() = default;

// Never below 1, so small fonts keep the basic layout. A font 26 pixels high gives 2.0, which
// moves detailsTop from 29 to 58; one 10 pixels high gives 1.0.
qreal TwoIconsDelegate::lineScale(const QFont &font)
{
    return qMax(1.0, QFontMetricsF(font).height() / 13.0);
}

void TwoIconsDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QPen blackPen(Qt::black, 1, Qt::SolidLine);
    const QPen greyPen(Qt::gray, 1, Qt::SolidLine);

    const QString name = index.data(ImageNameRole).toString();
    const QString info = index.data(ImageInfoRole).toString();
    const QString description = index.data(ImageDescriptionRole).toString();
    const QString uri = index.data(ImageUriRole).toString();
    const QVariant decoration = index.data(Qt::DecorationRole);
    // An entry without a usable decoration yields a null icon, which is skipped below; its text
    // still starts at the same indent.
    const QIcon icon = decoration.canConvert<QIcon>() ? decoration.value<QIcon>() : QIcon();
    QFont font = painter->font();

    const QRect r = option.rect;
    const int decoW = option.decorationSize.width();
    const qreal scale = lineScale(option.font);
    const int nameY = r.top() + qRound(nameTop * scale);
    const int infoY = r.top() + qRound(infoTop * scale);
    const int detailsY = r.top() + qRound(detailsTop * scale);
    const bool selected = option.state & QStyle::State_Selected;
    const bool enabled = option.state & QStyle::State_Enabled;
    // Entries this module cannot install show their icons greyed as well as
    // their texts.
    const QIcon::Mode iconMode = enabled ? QIcon::Normal : QIcon::Disabled;

    // The first 6 % of the width stays white behind the icon, then blends into blue: in an entry
    // 500 pixels wide, about the first 30 pixels.
    if (selected) {
        QLinearGradient gradient(r.left(), 0, r.right(), 0);
        gradient.setColorAt(0.0, Qt::white);
        gradient.setColorAt(0.06, Qt::white);
        gradient.setColorAt(0.8, QColor(27, 134, 183));
        gradient.setColorAt(0.9, QColor(0, 120, 174));
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->fillRect(r, gradient);
        painter->restore();
    }

    // The view paints its entries with one shared painter, so the pen and font changes up to the
    // matching restore() must not leak into the next entry.
    painter->save();
    painter->setPen(blackPen);

    if (!icon.isNull())
        icon.paint(painter, r, Qt::AlignLeft | Qt::AlignVCenter, iconMode, QIcon::Off);

    painter->setPen(enabled ? blackPen : greyPen);

    font.setWeight(QFont::Bold);
    painter->setFont(font);
    // TextSingleLine turns line breaks in a name into spaces, so it cannot run down into the
    // information line.
    painter->drawText(QRect(QPoint(r.left() + decoW + textLeftGap, nameY), QPoint(r.right(), r.bottom() - 10)),
                      Qt::AlignLeft | Qt::TextSingleLine, name);

    font.setWeight(QFont::Normal);
    painter->setFont(font);
    painter->drawText(QRect(QPoint(r.left() + decoW + textLeftGap, infoY), QPoint(r.right(), r.bottom())),
                      Qt::AlignLeft, info);

    if (selected) {
        // Wrapped decoW short of the right edge, which is more than the badge's width. sizeHint()
        // measures with the same margins; if they differ, the height no longer fits the wrapped
        // text.
        painter->drawText(QRect(QPoint(r.left() + decoW + textLeftGap, detailsY), QPoint(r.right() - decoW, r.bottom())),
                          Qt::TextWordWrap | Qt::AlignLeft, description + QLatin1Char('\n') + uri);
    }

    const QVariant sourceIconValue = index.data(ImageSourceIconRole);
    if (!sourceIconValue.isNull() && sourceIconValue.canConvert<QIcon>()) {
        const QIcon sourceIcon = sourceIconValue.value<QIcon>();
        // An icon that reports no sizes gets no badge. With a decoration 40 pixels wide the limit
        // is 30 by 30: a 64 by 64 picture is requested at 30 by 30, a 16 by 16 one stays as it is.
        const QList<QSize> sizes = sourceIcon.availableSizes(QIcon::Normal, QIcon::Off);
        if (!sizes.isEmpty()) {
            // A badge in the entry's corner, whatever size the picture has.
            const QSize size = sizes.first().boundedTo(QSize(decoW, decoW) * 3 / 4);
            painter->drawPixmap(QPoint(r.right() - size.width(), r.top()), sourceIcon.pixmap(size, iconMode, QIcon::Off));
        }
    }

    painter->restore();
}

QSize TwoIconsDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const qreal scale = lineScale(option.font);
    const QSize base = QStyledItemDelegate::sizeHint(option, index);
    // Rounded up so that a fraction of a pixel is not cut off: a base height of 35 at scale 1.5
    // gives 53.
    const int unselectedHeight = qCeil(base.height() * scale);
    if (!selectionModel || !selectionModel->isSelected(index))
        return QSize(base.width(), unselectedHeight);

    const QFontMetrics metrics(option.font);
    const QRect r = option.rect;
    const int decoW = option.decorationSize.width();
    const QRect textRect(QPoint(r.left() + textLeftGap + decoW, r.top()), QPoint(r.right() - decoW, r.bottom()));
    int height = 0;
    for (int role : {int(ImageNameRole), int(ImageInfoRole), int(ImageDescriptionRole), int(ImageUriRole)})
        height += metrics.boundingRect(textRect, Qt::TextWordWrap, index.data(role).toString()).height();
    // The unselected height is the lower bound, so selecting an entry never shrinks it. Texts of
    // 13, 13, 26 and 13 pixels add up to 65, less 8 is 57; with an unselected height of 60 the
    // result is 60.
    return QSize(r.width(), qMax(height + heightAdjust, unselectedHeight));
}
