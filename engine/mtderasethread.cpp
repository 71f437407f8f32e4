/*
 * Supplies the step for the base class's loop: flashErase runs on one path, and a failure is
 * emitted as error() and returned as false, ending the loop.
 */
#include "mtderasethread.h"

#include "systemtools.h"

MtdEraseThread::MtdEraseThread(const QStringList &devices)
    : EraseThread(devices)
{
}

MtdEraseThread::~MtdEraseThread() = default;

bool MtdEraseThread::eraseDevice(const QString &device)
{
    QByteArray output;
    ProcessResult result;
    if (systemtools::flashErase(device.toLatin1(), output, &result))
        return true;
    return reportFailure(tr("Erasing device %1 failed").arg(device), result);
}

bool MtdEraseThread::wipeDevice(const QString &path)
{
    return eraseDevice(path);
}
