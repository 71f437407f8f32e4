/*
 * Gives tests their file and device access, process checks, peak memory figures, waits and log
 * capture. The process checks and PeakMemory go through processTable() and readFile(), so they see
 * the real processes inside and outside the sandbox alike. Failures come back as values (false, an
 * empty array, -1 or the largest number) for the test to judge. FifoRescue works on a thread of
 * its own, and MessageLog takes lines from any thread, so the state they share is atomic or behind
 * a mutex, apart from the pointer to the current log.
 */
#include "testhelpers.h"

#include "runprogram.h"
#include "sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QTest>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::test {

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// An empty result can also mean an empty file. Files in /proc report size 0, but readAll() reads
// on to their end.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray readAt(const QString &path, qint64 offset, int size)
{
    QByteArray data(size, '\0');
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    int done = 0;
    // pread may return less than asked, so the loop goes on from where it stopped. The end of the
    // device or an error ends it, and only the bytes read are returned: with 100 bytes left, a
    // request for 512 gives 100.
    while (done < size) {
        const ssize_t n = ::pread(fd, data.data() + done, size_t(size - done), offset + done);
        if (n <= 0)
            break;
        done += int(n);
    }
    ::close(fd);
    data.truncate(done);
    return data;
}

bool writeAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    // Neither O_CREAT nor O_TRUNC: the target must exist, and the bytes around the written range
    // stay as they are.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), offset + done);
        if (n <= 0)
            break;
        done += int(n);
    }
    // fsync makes a write error that the kernel meets only on the way to the device count as a
    // failure here.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString processTable()
{
    return qEnvironmentVariableIsSet("ZARN_IN_SANDBOX") ? Sandbox::instance().hostProc() : QStringLiteral("/proc");
}

namespace {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when there is
// no such process. The name before it may hold spaces and parentheses.
char processState(const QString &table, const QString &pid)
{
    const QByteArray stat = readFile(table + QLatin1Char('/') + pid + QStringLiteral("/stat"));
    // Only numbers follow the state, so the last ") " is the one that closes the name: "12 (a) b)
    // S 1" gives 'S'.
    const int end = stat.lastIndexOf(") ");
    return end < 0 || end + 2 >= stat.size() ? 0 : stat.at(end + 2);
}

bool isRunning(char state)
{
    return state != 0 && state != 'Z' && state != 'X';
}

} // namespace

bool processRuns(qint64 pid)
{
    return isRunning(processState(processTable(), QString::number(pid)));
}

qint64 pidInFile(const QString &path)
{
    bool number = false;
    // trimmed() drops the newline that echo adds; an empty file fails the conversion and gives -1.
    const qint64 pid = readFile(path).trimmed().toLongLong(&number);
    return number ? pid : -1;
}

QList<qint64> processesNamed(const QString &name)
{
    const QString table = processTable();
    QList<qint64> pids;
    const QStringList entries = QDir(table).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // A process may end between the listing and this read; its stat file is then gone, the
        // state is 0 and it is skipped.
        if (!isRunning(processState(table, entry)))
            continue;
        QByteArray comm = readFile(table + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (comm.endsWith('\n'))
            comm.chop(1);
        // The kernel cuts the name at 15 bytes, so a longer one never matches:
        // "avahi-set-host-name" is listed as "avahi-set-host-".
        if (comm == name.toUtf8())
            pids << pid;
    }
    return pids;
}

namespace {

QString ownStatusEntry(const char *name)
{
    return processTable() + QLatin1Char('/') + QString::number(::getpid()) + QLatin1Char('/') + QLatin1String(name);
}

// VmHWM of /proc/<pid>/status in bytes; -1 when it cannot be read.
qint64 peakResident()
{
    const QList<QByteArray> lines = readFile(ownStatusEntry("status")).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("VmHWM:"))
            continue;
        bool number = false;
        // "VmHWM:   20480 kB" leaves "20480" here and returns 20971520.
        const qint64 kb = line.mid(6).trimmed().split(' ').value(0).toLongLong(&number);
        return number ? kb * 1024 : -1;
    }
    return -1;
}

} // namespace

void PeakMemory::reset()
{
    // "5" sets the peak back to the resident size of the moment.
    QFile refs(ownStatusEntry("clear_refs"));
    const bool cleared = refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
    // QFile buffers the write; closing hands it to the kernel, so this must come before the new
    // base is read.
    refs.close();
    m_base = cleared ? peakResident() : -1;
}

qint64 PeakMemory::growth() const
{
    const qint64 peak = peakResident();
    // The largest number makes a test of the form "growth below a limit" fail instead of passing
    // unmeasured.
    if (m_base < 0 || peak < 0)
        return std::numeric_limits<qint64>::max();
    return peak - m_base;
}

QString PeakMemory::describe() const
{
    const qint64 peak = peakResident();
    if (m_base < 0 || peak < 0)
        return QStringLiteral("the peak memory of %1 cannot be reset or read").arg(ownStatusEntry("status"));
    // Each figure is rounded down by itself, so they need not add up: from 10.5 MB to 12.25 MB
    // prints a rise of 1, from 10 to 12.
    return QStringLiteral("the peak memory rose by %1 MB, from %2 MB to %3 MB")
        .arg((peak - m_base) >> 20)
        .arg(m_base >> 20)
        .arg(peak >> 20);
}

QByteArray randomBytes(int size, quint32 seed)
{
    // One generator step per byte, so a shorter array from the same seed is the start of a longer
    // one.
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.generate() & 0xFF);
    return data;
}

QByteArray shellScript(const QByteArray &body)
{
    return "#!/bin/sh\n" + body + "\n";
}

FifoRescue::FifoRescue(const QString &path, int ms)
    : m_path(QFile::encodeName(path))
{
    // The thread starts in the body, when the members it reads are ready. It looks every 50 ms and
    // goes on after a rescue, so a reader that keeps the FIFO open can be counted more than once.
    m_thread = std::thread([this, ms] {
        QElapsedTimer clock;
        clock.start();
        while (!m_stop.load()) {
            struct stat st;
            // The S_ISFIFO check keeps the open below away from an ordinary file at this path.
            if (clock.elapsed() >= ms && ::stat(m_path.constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                // Succeeds only while someone holds the FIFO for reading
                // (or waits in open() to).
                const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++m_rescues;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

FifoRescue::~FifoRescue()
{
    // The flag must be set before the join, or the loop would never end. The join then waits for
    // about one 50 ms sleep at most.
    m_stop = true;
    m_thread.join();
}

QByteArray waitForPathScript(const QString &path)
{
    // 600 rounds of 0.05 s make the 30 s limit, after which the script simply goes on. The path is
    // put in unquoted, so it must hold no spaces or shell characters.
    return QStringLiteral("i=0; while [ ! -e %1 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n")
        .arg(path)
        .toUtf8();
}

QString makeTarball(const QString &dir, const QMap<QString, QByteArray> &files)
{
    const QString tree = dir + QStringLiteral("/tree");
    // Needed for an empty map too, as tar's -C wants an existing directory. The tree is not
    // emptied first: files left from an earlier call with the same dir are archived as well.
    QDir().mkpath(tree);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(tree + QLatin1Char('/') + it.key(), it.value());
    const QString tarball = dir + QStringLiteral("/slides.tar");
    runTool(QStringLiteral("tar"), {QStringLiteral("-cf"), tarball, QStringLiteral("-C"), tree, QStringLiteral(".")});
    return tarball;
}

bool waitUntil(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // running the event loop, even with ms 0.
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

namespace {
// Qt's message handler is a plain function without user data, so this tells handle() which object
// records.
MessageLog *s_currentLog = nullptr;
}

MessageLog::MessageLog(Mode mode)
    : m_mode(mode)
    , m_outer(s_currentLog)
{
    // Set before the handler is installed, because another thread may log at once and handle()
    // drops lines while this is null.
    s_currentLog = this;
    m_previous = qInstallMessageHandler(&MessageLog::handle);
}

MessageLog::~MessageLog()
{
    qInstallMessageHandler(m_previous);
    s_currentLog = m_outer;
}

QStringList MessageLog::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

void MessageLog::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

QStringList MessageLog::filter(const QString &text) const
{
    // Searches the copy that lines() returns, so the mutex is free by then. The match is
    // case-sensitive.
    return lines().filter(text);
}

void MessageLog::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    MessageLog *log = s_currentLog;
    if (!log)
        return;
    {
        // The lock covers only the append. The previous handler runs without it, so it does not
        // hold up other threads that log and may read this log without a deadlock.
        QMutexLocker lock(&log->m_mutex);
        log->m_lines << message;
    }
    if (log->m_mode == Forward && log->m_previous)
        log->m_previous(type, context, message);
}

} // namespace zarn::test
