/*
 * Builds the command lines for the machine's tools and runs them through runProcess(). The erasers
 * go through runCommand() and runTool(), which log the run and hand back output and outcome. The
 * attribute queries go through blkidValue(), which logs nothing and reduces a failure to an empty
 * value.
 */
#include "systemtools.h"

#include <QDebug>

namespace systemtools {

ProcessResult runTool(const ProcessSpec &spec)
{
    qDebug() << "Running Command: " << spec.program << spec.arguments;
    const ProcessResult r = runProcess(spec);
    if (r.timedOut())
        qDebug() << "Warning: Command took longer than" << spec.timeoutMs << "ms.";
    if (!r.succeeded()) {
        qDebug().noquote() << "Command failed:" << failureReason(r);
        qDebug().noquote() << "Output:" << QString::fromUtf8(r.output);
    }
    qDebug() << "Finished with exit code:" << r.loggedExitCode();
    return r;
}

bool runCommand(const QString &program, const QStringList &args, QByteArray &output, const QByteArray &input,
                int timeout, const QString &workingDirectory, ProcessResult *result)
{
    // The spec keeps its merged channels, so r.output holds the error text too and r.errorOutput
    // stays empty.
    const ProcessResult r = runTool(ProcessSpec(program, args, timeout).withInput(input).inFolder(workingDirectory));
    output = r.output;
    if (result)
        *result = r;
    return r.succeeded();
}

bool flashErase(const QByteArray &device, QByteArray &output, ProcessResult *result)
{
    // Start 0 and count 0 tell flash_erase to go from the first block to the end of the device.
    return runCommand(QStringLiteral("/usr/sbin/flash_erase"),
                      {QStringLiteral("--quiet"), QString::fromLatin1(device), QStringLiteral("0"), QStringLiteral("0")},
                      output, QByteArray(), ToolTimeout::None, QStringLiteral("/"), result);
}

bool blkDiscard(const QByteArray &device, quint64 offset, quint64 length, QByteArray &output, ProcessResult *result)
{
    QStringList args;
    // A zero is left out, so that blkdiscard falls back on its own default: offset 0 with length
    // 4096 passes only the length option.
    if (offset != 0)
        args << QStringLiteral("-o ") + QString::number(offset);
    if (length != 0)
        args << QStringLiteral("-l ") + QString::number(length);
    args << QString::fromLatin1(device);
    return runCommand(QStringLiteral("/usr/sbin/blkdiscard"), args, output, QByteArray(), ToolTimeout::None,
                      QStringLiteral("/"), result);
}

QByteArray blkidValue(const QString &device, const QString &tag)
{
    // Channels apart: the tool's own messages never become a value.
    const ProcessResult r = runProcess(
        ProcessSpec(QStringLiteral("/sbin/blkid"), {QStringLiteral("-s"), tag, QStringLiteral("-o"), QStringLiteral("value"), device},
                    ToolTimeout::Standard)
            .separateChannels());
    // blkid also exits with an error when the device lacks the tag, so a missing attribute and a
    // failed run look the same to the caller.
    if (!r.succeeded())
        return QByteArray();
    return r.output.trimmed();
}

QByteArray getFsType(const QString &device)
{
    return blkidValue(device, QStringLiteral("TYPE"));
}

QByteArray getLabel(const QString &device)
{
    return blkidValue(device, QStringLiteral("LABEL"));
}

QByteArray getUuid(const QString &device)
{
    return blkidValue(device, QStringLiteral("UUID"));
}

} // namespace systemtools
