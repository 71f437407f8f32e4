#include "discardthread.h"

#include "multiimagewritethread.h"

DiscardThread::DiscardThread(const QStringList &devices)
    : QThread(nullptr)
    , devices(devices)
{
}

DiscardThread::~DiscardThread() = default;

bool DiscardThread::discardDevice(const QString &device, quint64 offset, quint64 length)
{
    QByteArray output;
    if (MultiImageWriteThread::blkDiscard(device.toLatin1(), offset, length, output))
        return true;
    emit error(tr("Discarding content on device %1 failed").arg(device) + QLatin1Char('\n') + QString::fromUtf8(output));
    return false;
}

void DiscardThread::run()
{
    for (const QString &name : qAsConst(devices))
        if (!discardDevice(QStringLiteral("/dev/") + name, 0, 0))
            break;
    emit finished();
}
