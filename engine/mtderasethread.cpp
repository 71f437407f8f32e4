#include "mtderasethread.h"

#include "multiimagewritethread.h"

MtdEraseThread::MtdEraseThread(const QStringList &devices)
    : QThread(nullptr)
    , devices(devices)
{
}

MtdEraseThread::~MtdEraseThread() = default;

bool MtdEraseThread::eraseDevice(const QString &device)
{
    QByteArray output;
    if (MultiImageWriteThread::flashErase(device.toLatin1(), output))
        return true;
    emit error(tr("Erasing device %1 failed").arg(device) + QLatin1Char('\n') + QString::fromUtf8(output));
    return false;
}

void MtdEraseThread::run()
{
    for (const QString &name : qAsConst(devices))
        if (!eraseDevice(QStringLiteral("/dev/") + name))
            break;
    emit finished();
}
