/*
 * Passes everything to QListWidgetItem; given a view, the item joins its list at once.
 */
#include "qlistimagewidgetitem.h"

QListImageWidgetItem::QListImageWidgetItem(const QIcon &icon, const QString &text, QListWidget *view, int type)
    : QListWidgetItem(icon, text, view, type)
{
}
