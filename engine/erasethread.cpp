/*
 * Hands each name, as a /dev path, to the subclass's wipeDevice() on the worker thread until one
 * returns false; finished() follows either way, even for an empty list.
 */
#include "erasethread.h"

EraseThread::EraseThread(const QStringList &devices)
    : QThread(nullptr)
    , devices(devices)
{
}

EraseThread::~EraseThread() = default;

void EraseThread::run()
{
    for (const QString &name : qAsConst(devices))
        if (!wipeDevice(QStringLiteral("/dev/") + name))
            break;
    emit finished();
}

bool EraseThread::reportFailure(const QString &sentence, const ProcessResult &result)
{
    emit error(failureText(sentence, result));
    return false;
}
