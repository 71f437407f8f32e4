/*
 * Runs blkDiscard on one device at a time. The base class's loop calls wipeDevice() for each path
 * and stops once discardDevice() has emitted error() and returned false.
 */
#include "discardthread.h"

#include "systemtools.h"

DiscardThread::DiscardThread(const QStringList &devices)
    : EraseThread(devices)
{
}

DiscardThread::~DiscardThread() = default;

bool DiscardThread::discardDevice(const QString &device, quint64 offset, quint64 length)
{
    QByteArray output;
    ProcessResult result;
    if (systemtools::blkDiscard(device.toLatin1(), offset, length, output, &result))
        return true;
    return reportFailure(tr("Discarding content on device %1 failed").arg(device), result);
}

bool DiscardThread::wipeDevice(const QString &path)
{
    return discardDevice(path, 0, 0);
}
