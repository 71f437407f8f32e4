#include "rawfileinfo.h"

#include "contentinfo.h"
#include "descriptionvalues.h"

RawFileInfo::RawFileInfo(const QVariantMap &rawfile, ContentInfo *parent)
    : QObject(parent)
{
    filename = rawfile.value(QStringLiteral("filename")).toString();
    dd_options = rawfile.value(QStringLiteral("dd_options")).toString();
    nandwrite_options = rawfile.value(QStringLiteral("nandwrite_options")).toByteArray();
    size = descriptionvalues::readInt(rawfile, QStringLiteral("size"), 0, this);
    // Through int, an offset meant for 3 GiB would wrap to 1 GiB before the
    // end of the device, over other data.
    offset = descriptionvalues::readOffset(rawfile.value(QStringLiteral("offset")), this);
    // A single text is a one-element list.
    product_ids = rawfile.value(QStringLiteral("product_ids")).toStringList();
}

RawFileInfo::~RawFileInfo() = default;
