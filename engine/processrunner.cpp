/*
 * Takes one child process from a spec to a ProcessResult in three steps: start it, wait for it as
 * often as needed, then collect the outcome. m_started and m_ended carry the state between the
 * steps, so finish() can tell a program that never started from one that ended or had to be
 * killed. runProcess() is the whole sequence with a single wait.
 */
#include "processrunner.h"

ProcessRun::ProcessRun(const ProcessSpec &spec)
    : m_spec(spec)
{
}

ProcessRun::~ProcessRun()
{
    // A run dropped while its child is still running takes the child with it.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool ProcessRun::start()
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(m_spec.mergeChannels ? QProcess::MergedChannels : QProcess::SeparateChannels);
    if (!m_spec.workingDirectory.isEmpty())
        m_process->setWorkingDirectory(m_spec.workingDirectory);
    if (m_spec.replaceEnvironment)
        m_process->setProcessEnvironment(m_spec.environment);
    if (m_spec.discardStdout && !m_spec.mergeChannels)
        m_process->setStandardOutputFile(QProcess::nullDevice());
    // With no input the child reads end of file at once instead of waiting on a pipe nobody
    // writes.
    if (m_spec.input.isEmpty())
        m_process->setStandardInputFile(QProcess::nullDevice());

    m_process->start(m_spec.program, m_spec.arguments, QIODevice::ReadWrite);
    m_started = m_process->waitForStarted(-1);
    if (!m_started) {
        m_ended = true;
        return false;
    }
    if (!m_spec.input.isEmpty()) {
        m_process->write(m_spec.input);
        m_process->closeWriteChannel();
    }
    return true;
}

bool ProcessRun::waitForFinished(int ms)
{
    if (!m_process || m_ended)
        return true;
    if (m_process->state() != QProcess::NotRunning)
        m_process->waitForFinished(ms);
    // QProcess::waitForFinished() also returns false for a process that has already ended, so the
    // state decides, not its return value.
    m_ended = m_process->state() == QProcess::NotRunning;
    return m_ended;
}

ProcessResult ProcessRun::finish()
{
    ProcessResult r;
    if (!m_process)
        return r;
    r.started = m_started;
    if (!m_started) {
        r.errorString = m_process->errorString();
        return r;
    }
    // A wait of 0 only polls; a child still running is killed, yet what it wrote until then is
    // still read below.
    r.finished = waitForFinished(0);
    if (!r.finished) {
        m_process->kill();
        m_process->waitForFinished(5000);
        r.errorString = QStringLiteral("timed out; killed");
    }
    r.output = m_process->readAllStandardOutput();
    r.errorOutput = m_process->readAllStandardError();
    if (r.finished) {
        r.crashed = m_process->exitStatus() == QProcess::CrashExit;
        r.exitCode = r.crashed ? -1 : m_process->exitCode();
        if (r.crashed)
            r.errorString = m_process->errorString();
    }
    return r;
}

ProcessResult runProcess(const ProcessSpec &spec)
{
    ProcessRun run(spec);
    if (run.start())
        run.waitForFinished(spec.timeoutMs);
    return run.finish();
}
