/*
 * Runs a shell pipeline while a pool task reads its progress counts from a named pipe.
 * runWritePipeline() gets the shell, opens both ends of the FIFO and starts the optional checksum
 * run, returning early if one of these fails. Only then does it start the reader task and block
 * until the shell is done. Closing its own write end afterwards lets the reader finish and be
 * joined. The chosen shell is shared between calls under g_shellMutex.
 */
#include "writepipeline.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent>

#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line that is not a number leaves *last as it was and is not reported.
void consumeLine(const QByteArray &line, qint64 *last, const std::function<void(qint64)> &onCount)
{
    bool ok = false;
    const qint64 value = line.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return;
    *last = value;
    if (onCount)
        onCount(value);
}

// Both ends of the progress FIFO, held by the runner for one pipeline.
class ProgressFifo
{
public:
    // A failure is left in error(), which must be checked before readFd() is used; the destructor
    // closes whatever was opened by then.
    explicit ProgressFifo(const QString &path)
    {
        const QByteArray p = QFile::encodeName(path);
        // Non-blocking, so neither open waits for a partner; the read end
        // goes back to blocking for the reader afterwards.
        m_readFd = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_readFd < 0) {
            m_error = QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        struct stat st;
        // Other kinds of file can be opened too, but a regular file gives end of file without
        // waiting for a writer.
        if (::fstat(m_readFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            m_error = QStringLiteral("%1 is not a named pipe").arg(path);
            return;
        }
        // Must follow the open for reading: a non-blocking open for writing fails with ENXIO while
        // the FIFO has no reader. O_CLOEXEC keeps this end out of the child processes, where a
        // copy would hold off the reader's end of file.
        m_keepAliveFd = ::open(p.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_keepAliveFd < 0) {
            m_error = QStringLiteral("Cannot open %1 for writing: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // On a non-blocking descriptor readProgressLines() would take the first pause (EAGAIN) for
        // the end.
        const int flags = ::fcntl(m_readFd, F_GETFL);
        if (flags < 0 || ::fcntl(m_readFd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            m_error = QStringLiteral("Cannot make %1 blocking: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~ProgressFifo()
    {
        releaseWriter();
        if (m_readFd >= 0)
            ::close(m_readFd);
    }
    ProgressFifo(const ProgressFifo &) = delete;
    ProgressFifo &operator=(const ProgressFifo &) = delete;

    QString error() const { return m_error; }
    int readFd() const { return m_readFd; }
    void releaseWriter()
    {
        if (m_keepAliveFd >= 0)
            ::close(m_keepAliveFd);
        // The destructor calls this again; -1 keeps it from closing a number that may have been
        // reused since.
        m_keepAliveFd = -1;
    }

private:
    int m_readFd = -1;
    int m_keepAliveFd = -1;
    QString m_error;
};

QMutex g_shellMutex;
bool g_shellChosen = false;
QString g_shell;

} // namespace

QString choosePipelineShell(const QStringList &candidates)
{
    for (const QString &shell : candidates) {
        // A shell that does not know the option exits with an error before it runs "true", so the
        // exit status answers the question.
        const ProcessResult r = runProcess(ProcessSpec(
            shell, {QStringLiteral("-o"), QStringLiteral("pipefail"), QStringLiteral("-c"), QStringLiteral("true")},
            ToolTimeout::Short));
        if (r.succeeded())
            return shell;
        qDebug().noquote() << "No pipefail in" << shell << ":" << failureReason(r);
    }
    return QString();
}

QString pipelineShell()
{
    QMutexLocker lock(&g_shellMutex);
    // A separate flag, so that finding no shell is remembered too. The lock is held while probing,
    // so concurrent first callers wait for one result.
    if (!g_shellChosen) {
        g_shell = choosePipelineShell();
        g_shellChosen = true;
        qDebug() << "Write pipelines run under" << (g_shell.isEmpty() ? QStringLiteral("no shell") : g_shell);
    }
    return g_shell;
}

void forgetPipelineShell()
{
    QMutexLocker lock(&g_shellMutex);
    g_shellChosen = false;
    g_shell.clear();
}

qint64 readProgressLines(int fd, const std::function<void(qint64)> &onCount)
{
    qint64 last = -1;
    QByteArray pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A read may end inside a line: "10" followed by "24\n" is joined here and counted once,
        // as 1024.
        pending.append(buf, int(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            consumeLine(pending.left(nl), &last, onCount);
            pending.remove(0, nl + 1);
        }
    }
    // The last line counts even without a line end.
    if (!pending.isEmpty())
        consumeLine(pending, &last, onCount);
    return last;
}

QString PipelineResult::failureText(const QString &sentence) const
{
    if (!setupError.isEmpty())
        return sentence + QLatin1Char('\n') + setupError;
    // The :: is needed, since the member of the same name hides the free function.
    return ::failureText(sentence, shell);
}

PipelineResult runWritePipeline(const QString &commandLine, const QString &workingDirectory,
                                const QString &progressFifo, const std::function<void(int)> &reader,
                                const QString &checksumFifo)
{
    PipelineResult result;
    QElapsedTimer timer;
    timer.start();

    const QString shell = pipelineShell();
    if (shell.isEmpty()) {
        result.setupError = QStringLiteral("No shell with pipefail found");
        return result;
    }

    ProgressFifo fifo(progressFifo);
    if (!fifo.error().isEmpty()) {
        result.setupError = fifo.error();
        return result;
    }

    std::unique_ptr<ProcessRun> md5sum;
    if (!checksumFifo.isEmpty()) {
        md5sum = std::make_unique<ProcessRun>(
            ProcessSpec(QStringLiteral("md5sum"), QStringList{checksumFifo}).separateChannels());
        // Without its reader, "tee" would wait in its open of the FIFO
        // forever.
        if (!md5sum->start()) {
            result.setupError = ::failureText(QStringLiteral("md5sum"), md5sum->finish());
            return result;
        }
    }

    const int readFd = fifo.readFd();
    QFuture<void> readerTask = QtConcurrent::run([reader, readFd] { reader(readFd); });

    ProcessSpec spec =
        ProcessSpec(shell, {QStringLiteral("-o"), QStringLiteral("pipefail"), QStringLiteral("-c"), commandLine})
            .inFolder(workingDirectory)
            .separateChannels();
    // ProcessRun honours this only with separate channels, which also keep the stages' standard
    // error for the failure text.
    spec.discardStdout = true;
    result.shell = runProcess(spec);

    // No writer is left once the shell has ended: the reader reaches end of
    // file after the last count. Joining steals the task when the pool has
    // not started it yet, so this cannot wait on a busy pool.
    fifo.releaseWriter();
    readerTask.waitForFinished();

    // After a failure md5sum may still wait in its open of a FIFO nobody
    // writes: the run's destructor kills it.
    if (md5sum && result.shell.succeeded()) {
        // succeeded() does not look at this run, so a caller that needs the checksum must test
        // result.checksum itself.
        md5sum->waitForFinished(-1);
        result.checksum = md5sum->finish();
    }
    result.elapsedMs = timer.elapsed();
    return result;
}
