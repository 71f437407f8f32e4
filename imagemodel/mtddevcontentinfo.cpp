/*
 * Passes the parent to QObject; the members start out empty.
 */
#include "mtddevcontentinfo.h"

MtdDevContentInfo::MtdDevContentInfo(QObject *parent)
    : QObject(parent)
{
}

MtdDevContentInfo::~MtdDevContentInfo() = default;
