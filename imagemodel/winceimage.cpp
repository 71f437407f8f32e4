/*
 * Fills the fields from the description map; readInt gets 64 and 0, the values the header also
 * initialises them to.
 */
#include "winceimage.h"

#include "descriptionvalues.h"

WinCEImage::WinCEImage(const QVariantMap &image, QObject *parent)
    : QObject(parent)
{
    image_filename = image.value(QStringLiteral("image_filename")).toString();
    nonfs_size = descriptionvalues::readInt(image, QStringLiteral("nonfs_size"), 64, this);
    size = descriptionvalues::readInt(image, QStringLiteral("size"), 0, this);
}

WinCEImage::~WinCEImage() = default;
