/*
 * Runs one external program per ProcessRun and turns its end into a ProcessResult. start()
 * launches it, the ready-read signals feed each piece of output through drainOutput() and
 * drainError() into two bounded Tails, and finish() kills whatever still runs, drains the rest and
 * fills in the result. runProcess() is that sequence in one call. failureReason() and
 * failureText() then turn a result into words for the user.
 */
#include "processrunner.h"

#include <QCoreApplication>
#include <QProcess>

void ProcessRun::Tail::append(const QByteArray &piece)
{
    bytes += piece;
    // With 60000 bytes kept and a piece of 10000, the sum of 70000 is 4464 over the limit of
    // 65536: the oldest 4464 bytes go and cut grows by as much.
    const int excess = bytes.size() - ProcessResult::MaxKeptOutput;
    if (excess > 0) {
        bytes.remove(0, excess);
        cut += excess;
    }
}

QByteArray ProcessRun::Tail::withMarker() const
{
    if (cut == 0)
        return bytes;
    return QByteArrayLiteral("[output cut: the first ") + QByteArray::number(cut)
        + QByteArrayLiteral(" bytes are not kept]\n") + bytes;
}

ProcessRun::ProcessRun(const ProcessSpec &spec)
    : m_spec(spec)
{
}

ProcessRun::~ProcessRun()
{
    if (m_process)
        m_process->disconnect(); // the caller's observer may be gone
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
    if (m_spec.input.isEmpty())
        m_process->setStandardInputFile(QProcess::nullDevice());
    // Read as it comes, also inside the blocking waits (the process emits
    // these from there), so its own buffers never hold more than one read.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { drainOutput(); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, [this] { drainError(); });

    m_process->start(m_spec.program, m_spec.arguments, QIODevice::ReadWrite);
    m_started = m_process->waitForStarted(-1);
    if (!m_started) {
        // Marks the run as over, so that waitForFinished() returns at once; finish() then reports
        // the start error.
        m_ended = true;
        return false;
    }
    if (!m_spec.input.isEmpty()) {
        m_process->write(m_spec.input);
        // Qt delays this close until the bytes written above have gone out, so the program reads
        // all its input before it sees end-of-file.
        m_process->closeWriteChannel();
    }
    return true;
}

void ProcessRun::drainOutput()
{
    const QByteArray piece = m_process->readAllStandardOutput();
    if (piece.isEmpty())
        return;
    m_output.append(piece);
    // Once the caller has refused a piece it is not asked again, but output that still arrives is
    // kept for the result.
    if (m_spec.onOutput && !m_stopped && !m_spec.onOutput(piece)) {
        m_stopped = true;
        m_process->kill();
    }
}

void ProcessRun::drainError()
{
    m_error.append(m_process->readAllStandardError());
}

bool ProcessRun::waitForFinished(int ms)
{
    if (!m_process || m_ended)
        return true;
    if (m_process->state() != QProcess::NotRunning)
        m_process->waitForFinished(ms);
    m_ended = m_process->state() == QProcess::NotRunning;
    return m_ended;
}

ProcessResult ProcessRun::finish()
{
    ProcessResult r;
    r.timeoutMs = m_spec.timeoutMs;
    if (!m_process)
        return r;
    r.started = m_started;
    if (!m_started) {
        r.errorString = m_process->errorString();
        return r;
    }
    // A zero wait only asks whether the program has ended. One that still runs at this point
    // counts as timed out, whatever its limit was.
    r.finished = waitForFinished(0);
    if (!r.finished) {
        m_process->kill();
        m_process->waitForFinished(5000);
        r.errorString = QStringLiteral("timed out; killed");
    }
    // Takes what arrived since the last signal. onOutput may still refuse this last piece, so
    // m_stopped is read only afterwards.
    drainOutput();
    drainError();
    r.output = m_output.withMarker();
    r.errorOutput = m_error.withMarker();
    r.stopped = m_stopped;
    if (r.finished) {
        r.crashed = m_process->exitStatus() == QProcess::CrashExit;
        r.exitCode = r.crashed ? -1 : m_process->exitCode();
        if (r.crashed)
            r.errorString = m_process->errorString();
    }
    // Comes last because a killed program also ends as crashed on Unix; this text replaces the one
    // set above.
    if (m_stopped)
        r.errorString = QStringLiteral("stopped by its caller; killed");
    return r;
}

ProcessResult runProcess(const ProcessSpec &spec)
{
    ProcessRun run(spec);
    if (run.start())
        run.waitForFinished(spec.timeoutMs);
    return run.finish();
}

QString failureReason(const ProcessResult &r, int timeoutMs)
{
    auto tr = [](const char *text) { return QCoreApplication::translate("ProcessRunner", text); };
    if (!r.started)
        return tr("did not start: %1").arg(r.errorString);
    if (!r.finished) {
        if (timeoutMs < 0)
            timeoutMs = r.timeoutMs;
        // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, while 30000 ms stays 30.
        if (timeoutMs >= 0)
            return tr("timed out after %1 s").arg((timeoutMs + 999) / 1000);
        return tr("timed out");
    }
    // Tested before crashed, since the kill that stops a program makes it look crashed as well.
    if (r.stopped)
        return tr("stopped");
    if (r.crashed)
        return tr("crashed");
    return tr("exited with code %1").arg(r.exitCode);
}

QString failureText(const QString &sentence, const ProcessResult &r, int timeoutMs)
{
    QString text = sentence;
    const QString reason = failureReason(r, timeoutMs);
    if (!text.isEmpty())
        text += QStringLiteral(" (%1)").arg(reason);
    else
        text = reason;
    QByteArray out = r.output;
    if (!r.errorOutput.isEmpty()) {
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += '\n';
        out += r.errorOutput;
    }
    out = out.trimmed();
    if (!out.isEmpty())
        text += QLatin1Char('\n') + QString::fromUtf8(out);
    return text;
}
