/*
 * Builds the spec for an image script and runs it through ProcessRun with two waits: the first
 * ends after warningMs and leads only to a log line, the second has no limit.
 */
#include "scriptrunner.h"

#include <QDebug>
#include <QStringList>

ProcessSpec imageScriptSpec(const QString &script, const QString &productNumber, const QString &version,
                            const QString &serialNumber, const QString &folder)
{
    ProcessSpec spec =
        ProcessSpec(QStringLiteral("/bin/sh"), {script, productNumber, version, serialNumber, folder}).inFolder(folder);
    // Makes ProcessRun set this environment in place of the caller's, whose variables the script
    // then does not inherit.
    spec.replaceEnvironment = true;
    spec.environment.insert(QStringLiteral("PATH"), QStringLiteral("/bin:/usr/bin:/sbin:/usr/sbin"));
    return spec;
}

ProcessResult runImageScript(const ProcessSpec &spec, int warningMs)
{
    qDebug() << "Executing:" << spec.program << spec.arguments;
    qDebug() << "Env:" << spec.environment.toStringList();

    ProcessRun run(spec);
    // A failed start skips both waits; finish() then supplies the start error.
    if (run.start() && !run.waitForFinished(warningMs)) {
        qDebug().noquote() << QStringLiteral("Warning: Script took longer than %1s.").arg(double(warningMs) / 1000);
        run.waitForFinished(-1);
    }
    const ProcessResult r = run.finish();

    if (!r.succeeded())
        qDebug().noquote() << "Script failed:" << failureReason(r);
    qDebug().noquote() << "Output:" << QString::fromUtf8(r.output);
    qDebug() << "Finished with exit code:" << r.loggedExitCode();
    return r;
}
