// zarn-sim: the installer on a simulated i.MX8MM eMMC module, in private
// namespaces of this machine. See docs/SIMULATOR.md.

#include "sandbox.h"
#include "simmodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using zarn::sim::DisplayMode;
using zarn::sim::SimOptions;

namespace {

const char kUsage[] =
    "usage: zarn-sim --state DIR [--xvfb | --display :N | --offscreen] [--screen WxH]\n"
    "                [--no-zarn] [--hold] [--failing-image] [--throttle FILE=RATE]... [--zarn PATH]\n"
    "                [-- ZARN-ARGUMENTS...]\n"
    "\n"
    "Builds a simulated i.MX8MM eMMC module in private namespaces and runs the installer in it.\n"
    "  --state DIR      folder for the files a caller reads (env, ready, zarn.log, ...), anywhere\n"
    "                   but one of the trees the module has its own of (/tmp, /var, /run, ...) itself\n"
    "  --xvfb           a virtual screen inside the module (the default)\n"
    "  --display :N     the window on this machine's local X display\n"
    "  --offscreen      no screen at all (QT_QPA_PLATFORM=offscreen)\n"
    "  --screen WxH     size of the virtual screen (1280x800)\n"
    "  --no-zarn        build the module and wait; a caller runs the installer (sim/simctl exec)\n"
    "  --hold           keep the module after the installer ended, until SIGTERM or SIGINT\n"
    "  --failing-image  one more demo image whose download fails\n"
    "  --throttle FILE=RATE\n"
    "                   the image server sends FILE (a path below its root, such as\n"
    "                   demo-linux/rootfs.tar.gz) at about RATE bytes a second\n"
    "  --zarn PATH      the installer binary (the one of this build)\n";

// Callers rely on this not returning: the checks in parseOptions go straight on to use the value
// they have just tested. The status is 2, as for the other failures before the module runs.
[[noreturn]] void usageError(const QString &why)
{
    std::fprintf(stderr, "zarn-sim: %s\n\n%s", qPrintable(why), kUsage);
    std::exit(2);
}

// The state folder is carried into the module at its own path. One of the
// trees the module has its own of cannot be: the host's whole /tmp or /var
// would be in the module, and the simulator's files in the host's.
void refuseModuleTree(const QString &stateDir)
{
    // An exact comparison, so /tmp is refused while /tmp/run1 passes. It needs a clean path
    // without a trailing slash; main calls it again with the canonical path, since a link can lead
    // to one of these trees.
    if (zarn::sim::moduleTrees().contains(stateDir))
        usageError(QStringLiteral("the state folder %1 is one of the module's own trees; choose a folder below it")
                       .arg(stateDir));
}

// Runs twice with the same arguments: on the host, to refuse mistakes before anything is created,
// and again in the forked simulator, as the first result does not survive the re-execution. Bad
// input ends the process here, so a returned SimOptions has passed the checks.
SimOptions parseOptions(int argc, char **argv)
{
    SimOptions o;
    o.zarn = QStringLiteral(ZARN_APP_BINARY);
    bool displayChosen = false;
    // Takes the argument after option i and moves i onto it, so the loop's own increment steps
    // past both: with --state at 1, it returns argv[2], leaves i at 2, and parsing goes on at 3. A
    // following option would be taken as the value too.
    auto value = [&](int &i) {
        if (i + 1 >= argc)
            usageError(QStringLiteral("%1 needs a value").arg(QString::fromLocal8Bit(argv[i])));
        return QString::fromLocal8Bit(argv[++i]);
    };
    auto chooseDisplay = [&](DisplayMode mode) {
        // A second display option is refused even when it repeats the first; without the flag the
        // last one would silently win over the default.
        if (displayChosen)
            usageError(QStringLiteral("choose one of --xvfb, --display and --offscreen"));
        displayChosen = true;
        o.display = mode;
    };
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--")) {
            // Advances the outer loop's own counter, so parsing ends here and the installer gets
            // the rest untouched, even words such as --help that have a meaning above.
            for (++i; i < argc; ++i)
                o.zarnArgs << QString::fromLocal8Bit(argv[i]);
        } else if (a == QLatin1String("--state")) {
            // Made absolute and cleaned because the check against the module's trees compares
            // text: "/tmp/" becomes "/tmp" and "/tmp/a/.." does as well.
            o.stateDir = QDir::cleanPath(QDir::current().absoluteFilePath(value(i)));
        } else if (a == QLatin1String("--xvfb")) {
            chooseDisplay(DisplayMode::Xvfb);
        } else if (a == QLatin1String("--display")) {
            chooseDisplay(DisplayMode::Host);
            o.hostDisplay = value(i);
        } else if (a == QLatin1String("--offscreen")) {
            chooseDisplay(DisplayMode::Offscreen);
        } else if (a == QLatin1String("--screen")) {
            o.screen = value(i);
            // Both sides need three to five digits without a leading zero: 800x600 passes, 80x600
            // and 0800x600 do not.
            if (!QRegularExpression(QStringLiteral("^[1-9][0-9]{2,4}x[1-9][0-9]{2,4}$")).match(o.screen).hasMatch())
                usageError(QStringLiteral("--screen takes a size like 1280x800"));
        } else if (a == QLatin1String("--no-zarn")) {
            o.runZarn = false;
        } else if (a == QLatin1String("--hold")) {
            o.hold = true;
        } else if (a == QLatin1String("--failing-image")) {
            o.failingImage = true;
        } else if (a == QLatin1String("--throttle")) {
            const QString rule = value(i);
            // The rate needs at least two digits, so 10 is the smallest accepted. The option may
            // be repeated; the rules are collected in the order given.
            if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9._/-]+=[1-9][0-9]+$")).match(rule).hasMatch())
                usageError(QStringLiteral("--throttle takes FILE=BYTES_PER_SECOND, for example demo-linux/rootfs.tar.gz=50000"));
            o.throttles << rule;
        } else if (a == QLatin1String("--zarn")) {
            o.zarn = QDir::current().absoluteFilePath(value(i));
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usageError(QStringLiteral("unknown argument %1").arg(a));
        }
    }
    // Checks that depend on several options wait until the loop is done, so the order of the
    // arguments does not matter.
    if (o.stateDir.isEmpty())
        usageError(QStringLiteral("--state is missing"));
    refuseModuleTree(o.stateDir);
    // With --no-zarn the binary may be absent, as this program does not start it then.
    if (o.runZarn && !QFileInfo(o.zarn).isExecutable())
        usageError(QStringLiteral("no installer binary at %1 (build it first: scripts/build)").arg(o.zarn));
    if (o.display == DisplayMode::Host) {
        // Only a display with a socket file: the module has its own network
        // namespace, so neither TCP displays nor abstract sockets reach it.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^(?:unix)?:([0-9]+)(?:\\.[0-9]+)?$")).match(o.hostDisplay);
        if (!m.hasMatch())
            usageError(QStringLiteral("display %1 is not a local display (:N); use --xvfb").arg(o.hostDisplay));
        // The captured display number names the socket: ":1", ":1.0" and "unix:1" all lead to X1,
        // the screen number after the dot being dropped. A name with another host, such as
        // "localhost:10.0", has already been refused.
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + m.captured(1)))
            usageError(QStringLiteral("display %1 has no socket in /tmp/.X11-unix; use --xvfb").arg(o.hostDisplay));
    }
    return o;
}

// Replaces the file's old content. A file that cannot be opened is passed over without a message,
// and the run goes on.
void writeStateFile(const QString &dir, const char *name, const QByteArray &content)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// What the module needs of the host's files, wherever they lie: the state
// folder, the installer and a host display's sockets (the sandbox keeps the
// checkout by itself). Inside the namespaces, before the module is made;
// paths in their real form, which is where the module sees them.
bool keepForModule(SimOptions &o)
{
    // Needs an existing folder, since canonicalFilePath gives an empty string otherwise; main
    // creates it on the host first. The result is stored back in the options, so the module and
    // the later state files use the real path.
    o.stateDir = QFileInfo(o.stateDir).canonicalFilePath();
    QString why;
    if (!zarn::test::keepHostPath(o.stateDir, true, &why)) {
        std::fprintf(stderr,
                     "zarn-sim: the state folder cannot be carried into the module: %s.\n"
                     "Choose a state folder on another file system, for example one in the build tree.\n",
                     qPrintable(why));
        // The caller finds the result in the state folder even though no module was made and
        // "ready" will not appear.
        writeStateFile(o.stateDir, "exit", "2\n");
        return false;
    }
    QList<QPair<QString, bool>> others; // path, writable
    if (o.runZarn) {
        o.zarn = QFileInfo(o.zarn).canonicalFilePath();
        others.append({o.zarn, false});
    }
    if (o.display == DisplayMode::Host)
        others.append({QStringLiteral("/tmp/.X11-unix"), true});
    // qAsConst keeps the loop from detaching, and so copying, the Qt list.
    for (const auto &[path, writable] : qAsConst(others)) {
        if (!zarn::test::keepHostPath(path, writable, &why)) {
            std::fprintf(stderr, "zarn-sim: %s cannot be carried into the module: %s\n", qPrintable(path), qPrintable(why));
            writeStateFile(o.stateDir, "exit", "2\n");
            return false;
        }
    }
    return true;
}

// PID 1 of the module's PID namespace: reaps whatever ends up parentless
// (children of the installer's pipelines, daemons) and forwards stop
// signals to the simulator, whose exit ends the namespace.
pid_t g_simulator = 0;

void forwardSignal(int sig)
{
    // Process id 0 would address the whole process group, this process included, so nothing is
    // sent until the simulator is known.
    if (g_simulator > 0)
        ::kill(g_simulator, sig);
}

// Returns the simulator's exit status, or 128 plus the signal that killed it: SIGKILL, 9, gives
// 137. Other children are collected and ignored.
int reap(pid_t simulator)
{
    // Set before the handlers are installed, so a signal they catch has a target. The handlers are
    // needed at all because the kernel does not apply a signal's default action to PID 1 of a
    // namespace.
    g_simulator = simulator;
    struct sigaction sa = {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            // The handlers are installed without SA_RESTART, so a forwarded signal can interrupt
            // the wait; it then goes on waiting for the simulator to stop.
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (pid == simulator)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

// Carries stop signals from the handler into the event loop: onStopSignal writes to end 1, the
// notifier in main reads end 0.
int g_signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, which rules out Qt and stdio. It
// writes the signal number as one byte and leaves the work to the event loop.
void onStopSignal(int sig)
{
    const char c = char(sig);
    const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The installer's library code logs its steps at debug level; the
    // simulator's own output stays readable without them.
    if (type == QtDebugMsg)
        return;
    std::fprintf(stderr, "sim: %s\n", qPrintable(message));
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    // The host's part, skipped once ZARN_IN_SANDBOX is set: repeated inside, it would clear the
    // state files again and replace host.pid with a number from the module's own PID namespace.
    if (!zarn::test::isSandboxServiceCall(argc, argv) && !qEnvironmentVariableIsSet("ZARN_IN_SANDBOX")) {
        // On the host, before the namespaces.
        const SimOptions options = parseOptions(argc, argv);
        // Checked after parsing, so --help and usage errors work without root, and before the
        // state folder is touched.
        if (::geteuid() != 0) {
            std::fprintf(stderr, "zarn-sim: the simulated module needs root: it makes private namespaces, loop "
                                 "devices and mounts.\nRun it as root, for example: sudo scripts/run\n");
            return 2;
        }
        if (!QDir().mkpath(options.stateDir))
            usageError(QStringLiteral("cannot make the state folder %1").arg(options.stateDir));
        // Through links, too, before anything is written there.
        const QString stateDir = QFileInfo(options.stateDir).canonicalFilePath();
        refuseModuleTree(stateDir);
        // Left from an earlier run, "ready" or "exit" would tell a waiting caller about the wrong
        // module.
        for (const char *stale : {"ready", "zarn.exit", "exit", "env", "exec-env", "zarn.log", "zarn.pid"})
            QFile::remove(stateDir + QLatin1Char('/') + QLatin1String(stale));
        // This process becomes "unshare"; the module's PID 1 is its child.
        writeStateFile(stateDir, "host.pid", QByteArray::number(::getpid()) + '\n');
    }
    // Re-executes this program in private namespaces (or serves the
    // sandbox's partition refresh and exits).
    zarn::test::enterSandbox(argc, argv);

    // The parent stays as the reaper and does nothing else; the child becomes the simulator. The
    // child asks to be killed when the parent dies, so it does not outlive it.
    const pid_t simulator = ::fork();
    if (simulator < 0) {
        std::perror("zarn-sim: fork");
        return 2;
    }
    if (simulator > 0)
        return reap(simulator);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);

    SimOptions options = parseOptions(argc, argv);
    if (options.display == DisplayMode::Host) {
        // Read before the sandbox replaces /run, where it often lives.
        QString cookie = qEnvironmentVariable("XAUTHORITY");
        if (cookie.isEmpty())
            cookie = QDir::homePath() + QStringLiteral("/.Xauthority");
        // A missing or unreadable cookie file is no error: hostXauthority keeps its default and
        // the run continues.
        QFile f(cookie);
        if (f.open(QIODevice::ReadOnly))
            options.hostXauthority = f.readAll();
    }

    if (!keepForModule(options))
        return 2;

    QCoreApplication app(argc, argv);
    qInstallMessageHandler(messageHandler);

    // Made before the handlers, which write to it. Close-on-exec keeps programs started from here
    // from inheriting the two ends.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("zarn-sim: socketpair");
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls in the simulator are restarted where the kernel allows it, instead
    // of failing with EINTR; unlike in reap, the signal reaches the code through the socket pair.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);

    // Both callbacks below share these two. The first stop signal decides the result, SIGTERM (15)
    // giving 143; later signals, and an installer ending during the stop, leave it unchanged.
    int exitCode = 0;
    bool stopping = false;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char sig = 0;
        if (::read(g_signalPipe[0], &sig, 1) != 1 || stopping)
            return;
        stopping = true;
        std::fprintf(stderr, "sim: stopping on signal %d\n", int(sig));
        exitCode = 128 + int(sig);
        app.quit();
    });

    zarn::sim::SimulatedModule module(options);
    // A set-up that failed halfway is torn down as well, and "exit" is written after that, so the
    // caller sees it once the clean-up has run.
    if (!module.setUp()) {
        module.tearDown();
        writeStateFile(options.stateDir, "exit", "2\n");
        return 2;
    }
    if (options.runZarn) {
        // Connected before startZarn, so an installer that ends at once is not missed. With --hold
        // its code is kept but the loop runs on, and the signal that ends the hold then replaces
        // it with 128 plus its number.
        QObject::connect(&module, &zarn::sim::SimulatedModule::zarnEnded, [&](int code) {
            if (stopping)
                return;
            exitCode = code;
            if (!options.hold)
                app.quit();
        });
        if (!module.startZarn()) {
            module.tearDown();
            writeStateFile(options.stateDir, "exit", "2\n");
            return 2;
        }
    }
    // Written once set-up, and the installer's start where one is wanted, have succeeded. With
    // --no-zarn the loop that follows is left through a stop signal.
    writeStateFile(options.stateDir, "ready", "1\n");
    app.exec();
    // Torn down before "exit" is written, so a caller that waits for the file does not start over
    // while the module is still being removed.
    module.tearDown();
    writeStateFile(options.stateDir, "exit", QByteArray::number(exitCode) + '\n');
    return exitCode;
}
