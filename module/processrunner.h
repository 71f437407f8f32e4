#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QProcess;

// The one way the system runs an external program. Whether a run counts as
// success is decided here and nowhere else: only a program that was started,
// ended on its own (no crash, no time-out) and returned 0 succeeded. A
// running process reports exit code 0, so the code is never read before the
// process has ended.

// How long a tool may run before it is killed and counts as failed.
namespace ToolTimeout {
// Tools whose work grows with the flash (partitioning, making file systems,
// erasing): waited for, however long they take.
constexpr int None = -1;
// Tools that answer at once unless something hangs: mounting and
// unmounting, "mmc", "fw_setenv", the UBI tools, "blkid", a size query.
constexpr int Standard = 30000;
// Tools that must not hold up the start-up: the boot configuration block
// restore, the zeroconf host name, the check of the pipeline shell.
constexpr int Short = 10000;
} // namespace ToolTimeout

struct ProcessSpec {
    ProcessSpec() = default;
    // The short form, all of a run in one expression:
    //   ProcessSpec(program, arguments, ToolTimeout::Standard).withInput(script).inFolder("/")
    explicit ProcessSpec(const QString &program, const QStringList &arguments = QStringList(),
                         int timeoutMs = ToolTimeout::None)
        : program(program)
        , arguments(arguments)
        , timeoutMs(timeoutMs)
    {
    }
    ProcessSpec &withInput(const QByteArray &bytes)
    {
        input = bytes;
        return *this;
    }
    ProcessSpec &inFolder(const QString &folder)
    {
        workingDirectory = folder;
        return *this;
    }
    ProcessSpec &separateChannels()
    {
        mergeChannels = false;
        return *this;
    }

    QString program;
    QStringList arguments;
    QString workingDirectory;
    // Written to standard input, which is then closed; standard input is
    // always closed, so a program that reads it sees end-of-file at once
    // instead of waiting for data that never comes.
    QByteArray input;
    // ToolTimeout::None: no limit. A program still running then is killed.
    int timeoutMs = ToolTimeout::None;
    // Standard error joins standard output.
    bool mergeChannels = true;
    // Standard output is thrown away (a pipeline's last stage may print
    // without bound; nothing of it is needed).
    bool discardStdout = false;
    // Unset: the caller's environment.
    bool replaceEnvironment = false;
    QProcessEnvironment environment;
    // Sees standard output (merged with error when asked) piece by piece as
    // it arrives, in the caller's thread; returning false kills the program
    // at once (the run then counts as failed, "stopped").
    std::function<bool(const QByteArray &piece)> onOutput;
};

struct ProcessResult {
    // What a run keeps of each output channel: the last bytes, the end being
    // what tells why a program failed. A program may print without bound (a
    // script, a listing of a hostile archive); its output is read as it
    // comes, so no more than this is ever held.
    static constexpr int MaxKeptOutput = 64 * 1024;

    bool started = false;
    bool finished = false;  // ended by itself within the time-out
    bool crashed = false;   // killed by a signal
    int exitCode = -1;      // meaningful only when finished && !crashed
    bool stopped = false;   // killed because onOutput asked for it
    // Standard output (merged with error when asked) and standard error when
    // the channels are apart: at most MaxKeptOutput bytes of each, the
    // last ones; a channel that printed more begins with a line that says
    // how much was cut.
    QByteArray output;
    QByteArray errorOutput;
    QString errorString;    // why it could not start, crashed or timed out
    int timeoutMs = ToolTimeout::None; // the limit it ran under

    bool succeeded() const { return started && finished && !crashed && !stopped && exitCode == 0; }
    bool timedOut() const { return started && !finished; }
    // Exit code for log lines; -1 when the program did not end normally.
    int loggedExitCode() const { return finished && !crashed ? exitCode : -1; }
};

// A program running in the background of its caller's thread; for runs that
// need to do something while the program works (warnings, companions).
class ProcessRun
{
public:
    explicit ProcessRun(const ProcessSpec &spec);
    ~ProcessRun(); // kills a program that is still running
    ProcessRun(const ProcessRun &) = delete;
    ProcessRun &operator=(const ProcessRun &) = delete;

    bool start();
    // True once the program has ended (or never started); ms = -1 waits
    // without limit.
    bool waitForFinished(int ms);
    // Kills the program when it is still running and collects the result.
    ProcessResult finish();

private:
    // The last MaxKeptOutput bytes of one channel.
    struct Tail {
        QByteArray bytes;
        qint64 cut = 0;
        void append(const QByteArray &piece);
        QByteArray withMarker() const;
    };
    void drainOutput();
    void drainError();

    ProcessSpec m_spec;
    std::unique_ptr<QProcess> m_process;
    bool m_started = false;
    bool m_ended = false;
    bool m_stopped = false;
    Tail m_output;
    Tail m_error;
};

// Starts, waits up to the given time-out, kills a program that is still
// running, and returns the result.
ProcessResult runProcess(const ProcessSpec &spec);

// What the user reads when a program failed: the caller's sentence, then why
// ("did not start: ...", "timed out after N s", "crashed", "stopped",
// "exited with code N") and, when the program printed anything, its output on the lines after.
// timeoutMs is the limit the program ran under, for the time-out text; -1
// takes the one the result records.
QString failureText(const QString &sentence, const ProcessResult &result, int timeoutMs = -1);
// Only the reason, as in failureText ("exited with code 3").
QString failureReason(const ProcessResult &result, int timeoutMs = -1);
