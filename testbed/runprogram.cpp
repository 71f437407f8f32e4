/*
 * Runs an external program to its end while the caller waits, and hands back its merged output and
 * exit code; runTool() reduces that to success or failure.
 */
#include "runprogram.h"

#include <QDebug>
#include <QProcess>
#include <QProcessEnvironment>

namespace zarn::test {

QByteArray runProgram(const QString &program, const QStringList &args, int *exitCode, const QByteArray &input,
                      const QStringList &env)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!env.isEmpty()) {
        // Starts from a copy, as setting an environment replaces the inherited one. Only the first
        // "=" splits: A=b=c sets A to b=c.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString &kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(e);
    }
    p.start(program, args);
    const bool started = p.waitForStarted(10000);
    if (started && !input.isEmpty())
        p.write(input);
    // Gives the program its end of input; one that reads to the end, such as cat, would otherwise
    // wait out the two minutes.
    p.closeWriteChannel();
    const bool done = started && p.waitForFinished(120000);
    // A program still running after two minutes counts as -1 too.
    if (exitCode)
        *exitCode = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAll();
}

bool runTool(const QString &program, const QStringList &args, const QByteArray &input)
{
    int code = -1;
    const QByteArray output = runProgram(program, args, &code, input);
    if (code != 0)
        qWarning() << program << args << "failed:" << output;
    return code == 0;
}

} // namespace zarn::test
