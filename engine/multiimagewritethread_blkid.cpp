// Block-device attribute queries, asked of blkid directly: they serve the
// media poller from its own thread and write no log lines.

#include "multiimagewritethread.h"

#include "processrunner.h"

QByteArray MultiImageWriteThread::blkidValue(const QString &device, const QString &tag)
{
    // One command line split at blanks: a device path holding a blank is
    // not supported, as with every device path of this system.
    const QStringList words = (QStringLiteral("/sbin/blkid -s ") + tag + QStringLiteral(" -o value ") + device)
                                  .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ProcessSpec spec;
    spec.program = words.value(0);
    spec.arguments = words.mid(1);
    spec.mergeChannels = false; // the tool's own messages never become a value
    spec.timeoutMs = 30000;
    const ProcessResult r = runProcess(spec);
    if (!r.succeeded())
        return QByteArray();
    return r.output.trimmed();
}

QByteArray MultiImageWriteThread::getFsType(const QString &device)
{
    return blkidValue(device, QStringLiteral("TYPE"));
}

QByteArray MultiImageWriteThread::getLabel(const QString &device)
{
    return blkidValue(device, QStringLiteral("LABEL"));
}

QByteArray MultiImageWriteThread::getUuid(const QString &device)
{
    return blkidValue(device, QStringLiteral("UUID"));
}
