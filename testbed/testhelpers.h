#pragma once

// Small helpers that many tests share: files and devices as a test writes
// and reads them, data to write, waiting for a condition while the event
// loop runs, and the program's own log lines.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <thread>

namespace zarn::test {

// Writes a file, creating its parent directories; false when it could not
// be written whole. Unlike Sandbox::writeFile it works anywhere (scratch
// folders, "/var/volatile") and leaves the failure to the caller.
bool writeFile(const QString &path, const QByteArray &data);
// The whole file; empty when it cannot be read.
QByteArray readFile(const QString &path);

// Device nodes (and files) through POSIX calls, which do not buffer: what
// the flash holds, not a cached copy. readAt returns fewer bytes at the end
// of the device and none when it cannot be opened; writeAt syncs.
QByteArray readAt(const QString &path, qint64 offset, int size);
bool writeAt(const QString &path, qint64 offset, const QByteArray &bytes);

// The same size and seed give the same bytes.
QByteArray randomBytes(int size, quint32 seed);

// A shell script with the given body.
QByteArray shellScript(const QByteArray &body);

// Bash for ToolStub::setScript: the tool waits until path exists, a file
// the test makes to let it go (at most 30 s, so that a failing test never
// hangs).
QByteArray waitForPathScript(const QString &path);

// A tar archive made by tar itself of the given files (name -> content,
// names relative to the archive's root, directories made as needed):
// dir/slides.tar, built from dir/tree.
QString makeTarball(const QString &dir, const QMap<QString, QByteArray> &files);

// The process table: inside the sandbox its real proc mount, not "/proc",
// whose shadow holds only the processes of the last reset (a program
// started since is never there, so a check for it would always pass).
QString processTable();
// True while the process runs; a zombie has ended.
bool processRuns(qint64 pid);
// The process id a program wrote into a file ("echo $$ > FILE"); -1 when
// the file is missing or holds no number.
qint64 pidInFile(const QString &path);
// The running processes whose name is exactly name, as "pgrep -x" matches
// it (the kernel's name of the program, at most 15 bytes).
QList<qint64> processesNamed(const QString &name);

// This process's peak memory (VmHWM, every thread's allocations) from the
// moment the object is made or reset: for a test that something is never
// built whole, such as a picture never decoded at the size it claims. The
// kernel's peak is set back to what is resident now (clear_refs of the
// real process table above, not of the sandbox's shadow of "/proc"). A
// peak that cannot be reset or read counts as no bound kept.
class PeakMemory
{
public:
    PeakMemory() { reset(); }
    void reset();
    // How far the peak rose above the resident size at the reset, in bytes;
    // the largest number when it cannot be told.
    qint64 growth() const;
    // The rise in MB, and the peak, for a failure's message.
    QString describe() const;

private:
    qint64 m_base = -1;
};

// Runs the event loop (also inside a nested one, a box's or a dialog's)
// until condition holds; false after ms.
bool waitUntil(const std::function<bool()> &condition, int ms = 10000);

// For a test that a FIFO is never waited for: when the code under test
// blocks opening or reading the FIFO at path, this lets it go after ms (it
// opens the FIFO for writing and closes it again, so the reader sees its
// end) and counts how often it had to. Such a test fails instead of
// hanging. Stops when the object goes.
class FifoRescue
{
public:
    explicit FifoRescue(const QString &path, int ms = 20000);
    ~FifoRescue();
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    int rescues() const { return m_rescues.load(); }

private:
    QByteArray m_path;
    std::atomic<int> m_rescues{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The program's log lines (qDebug, qWarning...) while the object lives,
// from every thread. Forward passes each line on to the handler that was
// installed before (the test framework's, which prints it and checks
// QTest::ignoreMessage); Swallow only keeps it.
class MessageLog
{
public:
    enum Mode { Forward, Swallow };
    explicit MessageLog(Mode mode = Forward);
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList lines() const;
    void clear();
    // Lines that contain text.
    QStringList filter(const QString &text) const;
    int count(const QString &text) const { return filter(text).size(); }
    bool contains(const QString &text) const { return count(text) > 0; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    Mode m_mode;
    QtMessageHandler m_previous = nullptr;
    MessageLog *m_outer = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace zarn::test
