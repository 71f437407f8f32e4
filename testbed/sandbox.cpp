#include "sandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zarn::test {

namespace {

// As first argument this turns a run of the test binary into a partition refresh; the udevadm stub
// passes it, followed by the scratch path.
const char kRefreshFlag[] = "--zarn-sandbox-refresh";
// A tmpfs covers this folder and holds all the sandbox stores, so what the host has below it is
// hidden from the tests unless it was kept with keepHostPath().
const char kScratchRoot[] = "/mnt";

// For a system call that has just failed: errno must still be that call's. _Exit() runs no
// destructors or exit handlers and need not flush streams, hence the fflush().
[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
}

[[noreturn]] void dieMsg(const QString &what)
{
    std::fprintf(stderr, "sandbox: %s\n", qPrintable(what));
    std::fflush(stderr);
    std::_Exit(2);
}

// The bytes a system call takes for a path. The pointer from constData() lives only as long as
// this array, so use it within the same expression or keep the array in a variable.
QByteArray enc(const QString &path)
{
    return QFile::encodeName(path);
}

// type may be null for binds and remounts, where the kernel ignores it.
void mountOrDie(const QString &source, const QString &target, const char *type, unsigned long flags,
                const char *data = nullptr)
{
    if (::mount(enc(source).constData(), enc(target).constData(), type, flags, data) != 0)
        dieMsg(QStringLiteral("mount %1 on %2 failed: %3").arg(source, target, QString::fromLocal8Bit(std::strerror(errno))));
}

// Stacks an empty tmpfs on target: what was there is hidden, not lost, and shows again after
// detach().
void mountTmpfs(const QString &target)
{
    QDir().mkpath(target);
    mountOrDie(QStringLiteral("tmpfs"), target, "tmpfs", MS_NOSUID, "mode=0755");
}

// Takes two mount calls, because the kernel ignores MS_RDONLY in the call that makes a bind; the
// remount is what makes it read-only.
void bindReadOnly(const QString &source, const QString &target, bool recursive)
{
    QDir().mkpath(target);
    mountOrDie(source, target, nullptr, MS_BIND | (recursive ? MS_REC : 0));
    // Device nodes stay usable on a read-only mount; regular files do not,
    // so nothing reached through a shadow link can change the host's files.
    mountOrDie(source, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | (recursive ? MS_REC : 0));
}

// A lazy unmount: the topmost mount leaves the tree at once, even while a program still has files
// open in it. The result is ignored, so a path with nothing mounted on it is no error.
void detach(const QString &target)
{
    ::umount2(enc(target).constData(), MNT_DETACH);
}

// The kernel's own link gives an absolute path, even when argv[0] is relative or the test was
// found through PATH.
QString selfExe()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Parses the "major:minor" text of sysfs: "259:3" and a line end give makedev(259, 3). On false
// *dev is left as it was.
bool readDevNumbers(const QString &devFile, dev_t *dev)
{
    QFile f(devFile);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> parts = f.readAll().trimmed().split(':');
    if (parts.size() != 2)
        return false;
    *dev = makedev(parts[0].toUInt(), parts[1].toUInt());
    return true;
}

// Writes to path as it stands and follows a link there; Sandbox::writeFile() adds the check of the
// path and the replacing of links.
void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        dieMsg(QStringLiteral("cannot write %1").arg(path));
    f.write(text);
}

// The kernel's naming rule: a disk name that ends in a digit gets a "p" before the number. loop3
// and 1 give loop3p1, sda and 1 give sda1.
QString partitionName(const QString &disk, int number)
{
    const bool endsInDigit = !disk.isEmpty() && disk.back().isDigit();
    return disk + (endsInDigit ? QStringLiteral("p") : QString()) + QString::number(number);
}

// Replaces what is at path, since mknod() fails on a name that exists. The umask still cuts the
// mode given here, which is why populateDev() follows with a chmod().
void makeNodeAt(const QString &path, dev_t dev, bool block)
{
    ::unlink(enc(path).constData());
    if (::mknod(enc(path).constData(), (block ? S_IFBLK : S_IFCHR) | 0660, dev) != 0)
        dieMsg(QStringLiteral("mknod %1 failed: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

// What udev does when the kernel adds partitions: nodes for every partition
// of every registered loop device, under its own name and its aliases, with
// the size fixtures the product reads.
void refreshFromRegistry(const QString &scratch)
{
    QFile reg(scratch + QStringLiteral("/loops"));
    if (!reg.open(QIODevice::ReadOnly))
        return;
    // The real sysfs, as bound into the scratch space. /sys/class itself is the sandbox's tmpfs
    // and holds only what fixtures put there.
    const QString hostSys = scratch + QStringLiteral("/host/sys");
    // A line such as "loop3 mmcblk0" has the kernel's name first and the aliases after it. The
    // kernel and partx are asked by the first name; nodes are made for all of them.
    const QList<QByteArray> lines = reg.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QStringList names = QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (names.isEmpty())
            continue;
        const QString loop = names.first();
        const QString kernelSys = hostSys + QStringLiteral("/class/block/") + loop;
        // Partitions are folders within the disk's sysfs folder: for loop3, the name loop3p1 from
        // its seventh character on is "1". Listed anew at each call, as the partx runs in between
        // change the answer.
        auto kernelPartitions = [&]() {
            QList<int> numbers;
            for (const QString &part : QDir(kernelSys).entryList({loop + QStringLiteral("p*")}, QDir::Dirs | QDir::NoDotAndDotDot))
                numbers << part.mid(loop.size() + 1).toInt();
            return numbers;
        };
        // The table as partx reads it. Only a table that could be read
        // counts: a failed listing must not look like an empty table.
        QList<int> inTable;
        bool tableRead = false;
        const QByteArray list = "partx -g -o NR /dev/" + loop.toUtf8() + " 2>/dev/null";
        if (FILE *p = ::popen(list.constData(), "r")) {
            char buf[64];
            while (std::fgets(buf, sizeof buf, p))
                inTable << QByteArray(buf).trimmed().toInt();
            // The exit status of partx decides, not the lines read: after a failure nothing is
            // deleted below.
            tableRead = ::pclose(p) == 0;
        }
        // Partitions the table no longer has go first: partx -u keeps them,
        // and they would overlap new ones, which the kernel then refuses.
        if (tableRead) {
            // With 1, 2 and 3 in the kernel and 1 and 3 in the table, 2 is deleted. A name without
            // a proper number came out as 0 and is passed over.
            for (int nr : kernelPartitions()) {
                if (nr > 0 && !inTable.contains(nr)) {
                    const QByteArray del = "partx -d --nr " + QByteArray::number(nr) + " /dev/" + loop.toUtf8() + " >/dev/null 2>&1";
                    int r = std::system(del.constData());
                    (void)r;
                }
            }
        }
        // partx asks the kernel to add and resize partitions to match the
        // table (this kernel does not parse tables itself); retried while
        // the kernel still lacks one, as another process may hold the disk
        // for a moment.
        auto complete = [&]() {
            // Asks whether each number from the table is known to the kernel; partitions beyond
            // those do not matter here. An empty list is complete at once.
            const QList<int> present = kernelPartitions();
            for (int nr : qAsConst(inTable))
                if (!present.contains(nr))
                    return false;
            return true;
        };
        // Up to 20 rounds with 50 ms between them, so about a second besides the time partx takes.
        // After that the refresh goes on with the partitions the kernel does have.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // "-u" resizes what the kernel has but stops at a gap in the
            // numbers (1 and 3 gives only 1); "-a" adds what is missing.
            const QByteArray dev = "/dev/" + loop.toUtf8();
            // The exit codes of partx are not the measure; complete() looks at what the kernel has
            // ended up with.
            int r = std::system(("partx -u " + dev + " >/dev/null 2>&1").constData());
            if (!complete())
                r = std::system(("partx -a " + dev + " >/dev/null 2>&1").constData());
            (void)r;
            if (complete())
                break;
            ::usleep(50000);
        }
        // Drop nodes of partitions that no longer exist.
        for (const QString &disk : names) {
            // The name of partition 0 without its last digit is what all partition names of the
            // disk start with: "loop3p" for loop3, "sda" for sda. The pattern sda* also finds the
            // disk's own node, but its rest is empty and so no number, and the node stays.
            const QString prefix = partitionName(disk, 0).chopped(1);
            // Device nodes are listed only with QDir::System.
            const QStringList stale = QDir(QStringLiteral("/dev")).entryList({prefix + QStringLiteral("*")}, QDir::System | QDir::Files);
            for (const QString &node : stale) {
                const QString rest = node.mid(prefix.size());
                bool isNumber = false;
                rest.toInt(&isNumber);
                if (isNumber)
                    ::unlink(enc(QStringLiteral("/dev/") + node).constData());
            }
        }
        const QString &loopSys = kernelSys;
        const QStringList parts = QDir(loopSys).entryList({loop + QStringLiteral("p*")}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &part : parts) {
            bool ok = false;
            const int number = part.mid(loop.size() + 1).toInt(&ok);
            if (!ok)
                continue;
            dev_t dev = 0;
            // A partition may have gone since the listing; without device numbers there is no node
            // to make.
            if (!readDevNumbers(loopSys + QLatin1Char('/') + part + QStringLiteral("/dev"), &dev))
                continue;
            QFile sizeFile(loopSys + QLatin1Char('/') + part + QStringLiteral("/size"));
            QByteArray size = "0\n";
            if (sizeFile.open(QIODevice::ReadOnly))
                size = sizeFile.readAll();
            // The same device number under each name: loop3p1 and mmcblk0p1 are then one
            // partition, whichever a program opens.
            for (const QString &disk : names) {
                const QString p = partitionName(disk, number);
                makeNodeAt(QStringLiteral("/dev/") + p, dev, true);
                writeText(QStringLiteral("/sys/class/block/") + p + QStringLiteral("/size"), size);
            }
        }
    }
}

// How many mounts are stacked on a mount point in this namespace.
int mountCount(const QString &mountPoint)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    const QByteArray target = enc(mountPoint);
    for (const QByteArray &line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The fifth field of a mountinfo line is the mount point. Mounts stacked on one another
        // have a line each, so a tmpfs over a mounted /boot counts as 2.
        if (fields.size() > 4 && fields.at(4) == target)
            ++count;
    }
    return count;
}

// The slash at the end matters, as checkWritable() compares beginnings: "/etc" alone would also
// let /etcetera pass.
const QStringList &writableRoots()
{
    static const QStringList roots = {QStringLiteral("/sys/bus/"), QStringLiteral("/sys/class/"), QStringLiteral("/sys/block/"),
                                      QStringLiteral("/dev/"),     QStringLiteral("/run/"),       QStringLiteral("/var/"),
                                      QStringLiteral("/etc/"),     QStringLiteral("/proc/")};
    return roots;
}

// mount() takes paths, not descriptors. This name leads to what fd holds, even when another mount
// covers its old path.
QByteArray fdPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// The added slash keeps /var/lib2 from counting as below /var/lib. A tree is not below itself.
bool isBelow(const QString &path, const QString &tree)
{
    return path.startsWith(tree + QLatin1Char('/'));
}

// The trees the sandbox lays over the host's: each of these gets an empty
// tmpfs of its own...
const char *const kTmpfsTrees[] = {"/sys/bus", "/sys/class", "/sys/block", "/dev", "/run"};
// ...and each of these a tmpfs of links to the host's entries (its copy
// under the scratch space's "host" folder).
const char *const kShadowedTrees[] = {"/var", "/etc", "/proc"};

// A host path kept reachable, with a descriptor that still reaches it once a
// tree of the sandbox covers its path.
struct KeptPath
{
    QString path; // canonical
    bool writable = false;
    int fd = -1;  // O_PATH
};

// A static within a function exists from its first use, so paths can be kept before the Sandbox
// object is made. The descriptors stay open, because reset() lays the trees again and binds from
// them anew.
QList<KeptPath> &keptPaths()
{
    static QList<KeptPath> paths;
    return paths;
}

} // namespace

// /var/tmp and /var/volatile stand beside /var because shadowDirectory() gives them real folders
// of their own. These exact paths cannot be kept; folders below them can.
QStringList privateTrees()
{
    QStringList trees{QLatin1String(kScratchRoot), QStringLiteral("/boot"), QStringLiteral("/var/tmp"),
                      QStringLiteral("/var/volatile")};
    for (const char *dir : kTmpfsTrees)
        trees << QLatin1String(dir);
    for (const char *dir : kShadowedTrees)
        trees << QLatin1String(dir);
    return trees;
}

// Notes a host path; carryKeptPaths() does the lasting bind each time a tree is laid over it. Call
// it before the tree that covers the path is laid, while the path still leads to the host.
bool keepHostPath(const QString &path, bool writable, QString *error)
{
    auto refuse = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // The trial bind below must stay in the sandbox's own mount namespace.
    if (!qEnvironmentVariableIsSet("ZARN_IN_SANDBOX"))
        dieMsg(QStringLiteral("keepHostPath used outside the sandbox: call enterSandbox() first"));
    // Kept paths are compared as text with the names of trees, so links have to be resolved first.
    // The result is empty when path does not exist.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return refuse(QStringLiteral("%1 does not exist").arg(path));
    if (privateTrees().contains(real))
        return refuse(QStringLiteral("%1 is one of the trees the sandbox replaces with its own; choose a folder below it")
                          .arg(real));
    // A path kept twice has one entry, with the wider access of the two: read-only and then
    // writable gives writable.
    for (KeptPath &kept : keptPaths()) {
        if (kept.path == real) {
            kept.writable = kept.writable || writable;
            return true;
        }
    }
    // O_PATH only marks the place in the file system: a device or FIFO is not really opened, yet
    // the descriptor is enough to bind from later.
    const int fd = ::open(enc(real).constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return refuse(QStringLiteral("cannot open %1: %2").arg(real, QString::fromLocal8Bit(std::strerror(errno))));
    // A file system that refuses binds (an unbindable mount) is found here,
    // with the path's name, rather than halfway through making the sandbox.
    // The bind onto itself is seen by this namespace only, and goes at once.
    if (::mount(fdPath(fd).constData(), enc(real).constData(), nullptr, MS_BIND, nullptr) != 0) {
        // Read before close(), which may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return refuse(QStringLiteral("%1 cannot be bind-mounted: %2").arg(real, why));
    }
    ::umount2(enc(real).constData(), MNT_DETACH);
    keptPaths().append({real, writable, fd});
    return true;
}

// The third argument is the scratch path that enterSandbox() passes on to the refresh.
bool isSandboxServiceCall(int argc, char **argv)
{
    return argc >= 3 && std::strcmp(argv[1], kRefreshFlag) == 0;
}

// Call it at the start of main(), as whatever was set up before is lost in the first run: that
// process becomes unshare, which runs the same binary with the same arguments again. It returns
// only in that second run; a refresh call ends here.
void enterSandbox(int argc, char **argv)
{
    // Has to come before the test of ZARN_IN_SANDBOX: a refresh started from a test inherits that
    // variable, and would otherwise return from here and run the tests.
    if (isSandboxServiceCall(argc, argv)) {
        refreshFromRegistry(QString::fromLocal8Bit(argv[2]));
        std::exit(0);
    }
    if (qEnvironmentVariableIsSet("ZARN_IN_SANDBOX"))
        return;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "sandbox: sandboxed tests need root (namespaces, loop devices)\n");
        std::exit(2);
    }
    ::setenv("ZARN_IN_SANDBOX", "1", 1);
    const QByteArray exe = enc(selfExe());
    // Private propagation keeps the test's mounts from spreading to the host's namespace.
    // --mount-proc gives a /proc that fits the new process namespace, and --kill-child ends the
    // test when unshare itself dies.
    std::vector<const char *> args = {"unshare", "--mount", "--pid", "--net", "--uts", "--ipc", "--fork",
                                      "--kill-child", "--mount-proc", "--propagation", "private", exe.constData()};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char *const *>(args.data()));
    die("exec unshare");
}

// ---------------------------------------------------------------- ToolStub

ToolStub::ToolStub(const QString &dir)
    : m_dir(dir)
{
}

// Reads back what the stub script left: the number of calls in "count", then for each call its
// arguments and, if captured, its input. A file that is missing leaves that part of the call
// empty, so the calls keep their places in the list.
QList<ToolCall> ToolStub::calls() const
{
    QList<ToolCall> result;
    QFile countFile(m_dir + QStringLiteral("/count"));
    int count = 0;
    if (countFile.open(QIODevice::ReadOnly))
        count = countFile.readAll().trimmed().toInt();
    for (int i = 1; i <= count; ++i) {
        ToolCall call;
        QFile argvFile(m_dir + QStringLiteral("/call.%1.argv").arg(i));
        if (argvFile.open(QIODevice::ReadOnly)) {
            QByteArray all = argvFile.readAll();
            // The script ends each argument with a zero byte. Without the chop "a", 0, "b", 0
            // would split into three parts, the last one empty. Only one byte goes, so an argument
            // that is itself empty at the end is kept.
            if (all.endsWith('\0'))
                all.chop(1);
            for (const QByteArray &a : all.split('\0'))
                call.argv << QString::fromUtf8(a);
        }
        QFile stdinFile(m_dir + QStringLiteral("/call.%1.stdin").arg(i));
        if (stdinFile.open(QIODevice::ReadOnly))
            call.stdinData = stdinFile.readAll();
        result << call;
    }
    return result;
}

// With the count gone the next call is number 1 again. Exit code, output, script and capture
// setting stay.
void ToolStub::clearCalls()
{
    const QStringList files = QDir(m_dir).entryList({QStringLiteral("call.*")}, QDir::Files);
    for (const QString &f : files)
        QFile::remove(m_dir + QLatin1Char('/') + f);
    QFile::remove(m_dir + QStringLiteral("/count"));
}

// The script reads this file at the end of each call, so the code can be changed between calls.
void ToolStub::setExitCode(int code)
{
    writeText(m_dir + QStringLiteral("/exit"), QByteArray::number(code));
}

void ToolStub::setOutput(const QByteArray &output)
{
    writeText(m_dir + QStringLiteral("/output"), output);
}

// The stub sources this after it has noted the call and printed the output. An exit or exec in it
// ends the stub there, and the code from setExitCode() is then not used. An empty script counts as
// none.
void ToolStub::setScript(const QByteArray &bash)
{
    writeText(m_dir + QStringLiteral("/script"), bash);
}

// Off unless asked for: the stub reads with cat, which waits until the caller closes its end, so a
// caller that leaves the input open would never see the stub finish.
void ToolStub::setCaptureStdin(bool on)
{
    if (on)
        writeText(m_dir + QStringLiteral("/capture"), "1");
    else
        QFile::remove(m_dir + QStringLiteral("/capture"));
}

// ----------------------------------------------------------------- Sandbox

Sandbox &Sandbox::instance()
{
    // The first use lays all the mounts, so a test that never asks for the sandbox goes without
    // them.
    static Sandbox sandbox;
    return sandbox;
}

Sandbox::Sandbox()
{
    if (!qEnvironmentVariableIsSet("ZARN_IN_SANDBOX"))
        dieMsg(QStringLiteral("Sandbox used outside the sandbox: call enterSandbox() first"));
    // Its programs, scripts and fixtures, and where tests leave screenshots.
    for (const auto &[path, writable] : {std::pair{ZARN_SOURCE_ROOT, false}, std::pair{ZARN_BUILD_ROOT, true}}) {
        QString why;
        if (!keepHostPath(QString::fromLocal8Bit(path), writable, &why))
            dieMsg(QStringLiteral("cannot keep the checkout reachable: %1").arg(why));
    }
    // Only now, with the descriptors of both paths taken: a checkout below /mnt would be covered
    // by the very first tmpfs.
    setUpOnce();
}

// The order matters. The scratch space comes first, then the host's trees are bound into it, and
// only then are they covered; a bind made later would show the sandbox's own tree instead of the
// host's.
void Sandbox::setUpOnce()
{
    // Everything below lives in this process's own mount namespace; the
    // host never sees these mounts.
    replaceWithTmpfs(QString::fromLatin1(kScratchRoot));
    m_scratch = QString::fromLatin1(kScratchRoot) + QStringLiteral("/zarn-sandbox");
    QDir().mkpath(m_scratch);

    // These binds are not recursive: a file system mounted further down, such as /dev/pts, is not
    // part of the copy.
    bindReadOnly(QStringLiteral("/sys"), hostSys(), false);
    bindReadOnly(QStringLiteral("/dev"), hostDev(), false);
    bindReadOnly(QStringLiteral("/etc"), m_scratch + QStringLiteral("/host/etc"), false);
    bindReadOnly(QStringLiteral("/var"), m_scratch + QStringLiteral("/host/var"), false);
    QDir().mkpath(m_scratch + QStringLiteral("/host/proc"));
    // A proc mount of its own shows the processes of the sandbox's namespace; the shadow of /proc
    // links to its entries.
    mountOrDie(QStringLiteral("proc"), m_scratch + QStringLiteral("/host/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    QDir().mkpath(m_scratch + QStringLiteral("/stubs"));
    QDir().mkpath(m_scratch + QStringLiteral("/pathbin"));
    QDir().mkpath(m_scratch + QStringLiteral("/tmp"));
    // At the front, so that a stub from stubPathTool() is found before an installed tool, by child
    // processes too.
    qputenv("PATH", (m_scratch + QStringLiteral("/pathbin:")).toLocal8Bit() + qgetenv("PATH"));

    // Loopback up, so tests can run servers inside the network namespace.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct ifreq ifr = {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        // A new network namespace starts with its loopback down. The flags are read first because
        // SIOCSIFFLAGS sets them all at once.
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP;
            ::ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        ::close(s);
    }

    for (const char *dir : kTmpfsTrees)
        replaceWithTmpfs(QString::fromLatin1(dir));
    // The boot partition's mount point: a test mounting something there
    // must never reach the host's kernels. Only when the host has one, as
    // creating it would change the host's root.
    if (QFileInfo(QStringLiteral("/boot")).isDir()) {
        // 0 for a plain folder, 1 when the host has a file system mounted there. reset() takes
        // mounts off down to this number; a negative value means that /boot was left alone.
        m_bootMountsBefore = mountCount(QStringLiteral("/boot"));
        replaceWithTmpfs(QStringLiteral("/boot"));
    }
    populateDev();
    for (const char *dir : kShadowedTrees)
        shadowDirectory(QString::fromLatin1(dir), m_scratch + QStringLiteral("/host") + QLatin1String(dir));
    installUdevStandIn();
}

void Sandbox::populateDev()
{
    // The numbers come from the host's own nodes, reached through the copy, as /dev is an empty
    // tmpfs by now. A node the host lacks is left out.
    for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "loop-control"}) {
        struct stat st;
        const QString host = hostDev() + QLatin1Char('/') + QLatin1String(name);
        if (::stat(enc(host).constData(), &st) != 0)
            continue;
        const QString path = QStringLiteral("/dev/") + QLatin1String(name);
        makeNodeAt(path, st.st_rdev, S_ISBLK(st.st_mode));
        ::chmod(enc(path).constData(), 0666);
    }
    ::symlink("/proc/self/fd", "/dev/fd");
    ::symlink("/proc/self/fd/0", "/dev/stdin");
    ::symlink("/proc/self/fd/1", "/dev/stdout");
    ::symlink("/proc/self/fd/2", "/dev/stderr");
    QDir().mkpath(QStringLiteral("/dev/shm"));
    ::chmod("/dev/shm", 01777);
}

// Covers dir with a tmpfs that holds one link for each entry of realCopy. Reads go through to the
// host's files, while entries that are added or replaced live in the tmpfs. Only this top level is
// real; materialize() opens deeper folders when a fixture needs them.
void Sandbox::shadowDirectory(const QString &dir, const QString &realCopy)
{
    mountTmpfs(dir);
    // Hidden and System bring in dot files, sockets and links whose target is missing, which a
    // plain listing leaves out.
    const QStringList entries = QDir(realCopy).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &e : entries)
        ::symlink(enc(realCopy + QLatin1Char('/') + e).constData(), enc(dir + QLatin1Char('/') + e).constData());
    if (dir == QLatin1String("/var")) {
        // The installer's working area, and a writable /var/tmp for tools.
        for (const char *sub : {"/var/volatile", "/var/tmp"}) {
            ::unlink(sub);
            // The link made above had to go first: mkpath() would take it for an existing folder,
            // and writes would end in the read-only copy.
            QDir().mkpath(QString::fromLatin1(sub));
        }
        ::chmod("/var/tmp", 01777);
    }
    // Comes after the links: binding from a descriptor goes through /proc/self/fd, and when dir is
    // /proc itself that path works again only once they are there.
    carryKeptPaths(dir);
}

void Sandbox::replaceWithTmpfs(const QString &dir)
{
    mountTmpfs(dir);
    carryKeptPaths(dir);
}

// Puts an empty tmpfs on a folder the test names, until the next reset(). options is handed to
// tmpfs as it is, such as "size=1m". Failure is reported to the caller and does not end the run.
bool Sandbox::privateTree(const QString &dir, const QByteArray &options, QString *error)
{
    if (!QFileInfo(dir).isDir()) {
        if (error)
            *error = QStringLiteral("%1 is no directory").arg(dir);
        return false;
    }
    if (::mount("tmpfs", enc(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        if (error)
            *error = QStringLiteral("cannot mount a tmpfs on %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_stubMounts << dir;
    carryKeptPaths(dir);
    return true;
}

void Sandbox::installUdevStandIn()
{
    ToolStub udev = stubTool(QStringLiteral("/sbin/udevadm"));
    // Makes "udevadm settle" the moment at which partition nodes appear: the stub becomes this
    // binary with the refresh flag, and its exit status is the one the caller sees. Other udevadm
    // calls are noted and return 0.
    udev.setScript("if [ \"$1\" = settle ]; then exec '" + enc(selfExe()) + "' " + kRefreshFlag + " '" + enc(m_scratch) + "'; fi\n");
    // Not removed by reset(): it belongs to the sandbox, not to a test.
    m_stubMounts.clear();
    m_persistentShadows << QFileInfo(QStringLiteral("/sbin")).canonicalFilePath();
}

// Paths that may be written only in the present state: trees added by shadowTree(), and /boot once
// a tmpfs covers it. Without that tmpfs a write there would reach the host's root.
QStringList Sandbox::extraRoots() const
{
    QStringList roots = m_shadowedTrees;
    if (m_bootMountsBefore >= 0)
        roots << QStringLiteral("/boot/");
    return roots;
}

// Makes one more host folder open to fixtures until the next reset(). A second call for the same
// folder changes nothing.
void Sandbox::shadowTree(const QString &dir)
{
    const QString real = QFileInfo(dir).canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isDir())
        dieMsg(QStringLiteral("cannot shadow %1: no such directory").arg(dir));
    if (m_shadowedTrees.contains(real + QLatin1Char('/')))
        return;
    // The place below "host" is needed: materialize() knows links into read-only copies by that
    // part of their path.
    const QString copy = m_scratch + QStringLiteral("/host/tree%1").arg(++m_stubCounter);
    // Bound before the shadow covers real, as the links have to lead to the host's entries.
    bindReadOnly(real, copy, true);
    shadowDirectory(real, copy);
    // Detached in reverse order on reset: the shadow before its source.
    m_stubMounts << copy << real;
    m_shadowedTrees << real + QLatin1Char('/');
}

// Gives the next test fresh trees: the last test's mounts come off, the trees are laid again, then
// loop devices that are still alive get their nodes back. Temporary folders and the stubs' records
// stay in the scratch space, and the counter runs on, so their names do not come up twice.
void Sandbox::reset()
{
    for (int i = m_stubMounts.size() - 1; i >= 0; --i)
        detach(m_stubMounts.at(i));
    m_stubMounts.clear();
    for (const QString &link : qAsConst(m_stubLinks))
        ::unlink(enc(link).constData());
    m_stubLinks.clear();
    for (const QString &f : QDir(m_scratch + QStringLiteral("/pathbin")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        QFile::remove(m_scratch + QStringLiteral("/pathbin/") + f);

    m_shadowedTrees.clear();
    for (const char *dir : kTmpfsTrees) {
        // One detach takes off one layer, so a tmpfs that privateTree() put on the same folder has
        // to be gone already; the first loop of this method sees to that.
        detach(QString::fromLatin1(dir));
        replaceWithTmpfs(QString::fromLatin1(dir));
    }
    // With one mount of the host's on /boot, the sandbox's tmpfs and a test's mount make three.
    // The loop runs for 3 and 2 and stops at 1.
    if (m_bootMountsBefore >= 0) {
        // Whatever a test mounted there goes with the sandbox's tmpfs; the
        // host's own mounts stay.
        for (int n = mountCount(QStringLiteral("/boot")); n > m_bootMountsBefore; --n)
            detach(QStringLiteral("/boot"));
        replaceWithTmpfs(QStringLiteral("/boot"));
    }
    populateDev();
    for (const char *dir : kShadowedTrees) {
        detach(QString::fromLatin1(dir));
        shadowDirectory(QString::fromLatin1(dir), m_scratch + QStringLiteral("/host") + QLatin1String(dir));
    }

    // Loop devices that outlive a reset keep their nodes.
    for (LoopDevice *loop : qAsConst(m_loops)) {
        // addAlias() appends to m_aliases, so it is fed from a copy after the list was emptied;
        // otherwise the names would double with each reset.
        const QStringList aliases = loop->m_aliases;
        loop->m_aliases.clear();
        makeNodeAt(loop->path(), loop->m_dev, true);
        loop->linkSysBlock();
        for (const QString &a : aliases)
            loop->addAlias(a);
    }
    writeLoopRegistry();
}

// The number comes from the counter the stubs use too, so two folders with the same prefix differ:
// stick.7, then stick.9.
QString Sandbox::makeTempDir(const QString &prefix)
{
    const QString path = m_scratch + QStringLiteral("/tmp/") + prefix + QLatin1Char('.') + QString::number(++m_stubCounter);
    QDir().mkpath(path);
    return path;
}

namespace {

// A path inside a shadow tree may run through links into the host's own
// (read-only) trees; turn each such directory link into a real directory of
// links so that a fixture can be written there.
void materialize(const QString &dir)
{
    QString current;
    const QStringList parts = dir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Works from the root down. For /etc/ssl/certs, /etc is a real folder already; the link
    // /etc/ssl becomes a folder of links, and among these is now certs, which is opened up in the
    // same way.
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        QFileInfo fi(current);
        if (fi.isSymLink()) {
            const QString target = fi.symLinkTarget();
            // Only links into the sandbox's read-only copies are opened up. One that leads
            // elsewhere, such as a test's own from makeSymlink(), stays and is followed.
            if (!target.contains(QLatin1String("/zarn-sandbox/host/")))
                continue;
            ::unlink(enc(current).constData());
            QDir().mkdir(current);
            if (QFileInfo(target).isDir()) {
                const QStringList entries = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                for (const QString &e : entries)
                    ::symlink(enc(target + QLatin1Char('/') + e).constData(), enc(current + QLatin1Char('/') + e).constData());
            }
        } else if (!fi.exists()) {
            QDir().mkdir(current);
        }
    }
}

// Stands before the writing methods: outside the sandbox's trees a path would be the host's own
// file, so the run ends there. cleanPath() takes out ".." first: /etc/../usr/x becomes /usr/x and
// is refused. So is a root itself, such as /etc without anything after it.
void checkWritable(const QString &path, const QStringList &extraRoots)
{
    const QString clean = QDir::cleanPath(path);
    for (const QString &root : writableRoots() + extraRoots)
        if (clean.startsWith(root))
            return;
    if (clean.startsWith(QLatin1String(kScratchRoot) + QLatin1Char('/')))
        return;
    dieMsg(QStringLiteral("refusing to write %1: not a fixture path").arg(path));
}

} // namespace

void Sandbox::writeFile(const QString &path, const QByteArray &content)
{
    checkWritable(path, extraRoots());
    materialize(QFileInfo(path).path());
    QFileInfo fi(path);
    // The folder is real by now, but the file may still be a link to the host's read-only one.
    // Writing through it would fail, so the fixture takes the link's place.
    if (fi.isSymLink())
        ::unlink(enc(path).constData());
    writeText(path, content);
}

void Sandbox::removePath(const QString &path)
{
    checkWritable(path, extraRoots());
    materialize(QFileInfo(path).path());
    QFileInfo fi(path);
    // For a link to a folder only the link goes. The host keeps its file in either case; it just
    // no longer shows in the sandbox.
    if (fi.isDir() && !fi.isSymLink())
        QDir(path).removeRecursively();
    else
        ::unlink(enc(path).constData());
}

void Sandbox::makeDir(const QString &path)
{
    checkWritable(path, extraRoots());
    // The whole path and not only its parent: the last part has to become a real folder too, even
    // where it was a link to the host's.
    materialize(path);
}

// Replaces a file or link at linkPath. target is stored as given and need not exist; a relative
// one counts from the link's folder, which makeEmmc() relies on.
void Sandbox::makeSymlink(const QString &target, const QString &linkPath)
{
    checkWritable(linkPath, extraRoots());
    materialize(QFileInfo(linkPath).path());
    ::unlink(enc(linkPath).constData());
    if (::symlink(enc(target).constData(), enc(linkPath).constData()) != 0)
        die("symlink");
}

void Sandbox::makeNode(const QString &path, dev_t dev, bool block)
{
    checkWritable(path, extraRoots());
    materialize(QFileInfo(path).path());
    makeNodeAt(path, dev, block);
}

// Binds the kept paths below tree back into it, from the descriptors taken before it was covered.
// Whoever lays a tree calls this afterwards, or the checkout below it would be out of reach.
void Sandbox::carryKeptPaths(const QString &tree)
{
    QList<KeptPath> inside;
    for (const KeptPath &kept : qAsConst(keptPaths())) {
        // keepHostPath() refuses the sandbox's fixed trees, but privateTree() and shadowTree()
        // take any folder. A bind on the tree itself would cover the new tmpfs at once.
        if (kept.path == tree)
            dieMsg(QStringLiteral("the kept path %1 is a tree the sandbox replaces; keep a folder below it").arg(tree));
        if (isBelow(kept.path, tree))
            inside << kept;
    }
    // Outer paths first: the sources, then the build tree within them.
    std::sort(inside.begin(), inside.end(), [](const KeptPath &a, const KeptPath &b) { return a.path < b.path; });
    QList<KeptPath> placed;
    for (const KeptPath &kept : qAsConst(inside)) {
        // Reached already through the nearest placed path above it, when
        // that one gives at least the access this one asks for.
        const KeptPath *nearest = nullptr;
        for (const KeptPath &p : qAsConst(placed))
            if (isBelow(kept.path, p.path) && (!nearest || p.path.size() > nearest->path.size()))
                nearest = &p;
        // With /src read-only and /src/build writable, /src is bound first and build once more on
        // top of it. Had build been asked for read-only, it would be passed over here, as /src
        // already leads to it.
        if (nearest && (nearest->writable || !kept.writable))
            continue;
        // The mount point: a real directory (or file) in the sandbox's tree,
        // where a shadow had a link to the host's read-only copy.
        materialize(QFileInfo(kept.path).path());
        const QByteArray point = enc(kept.path);
        if (QFileInfo(kept.path).isSymLink())
            ::unlink(point.constData());
        struct stat st;
        if (::fstat(kept.fd, &st) != 0)
            die("stat a kept path");
        // A bind needs a mount point of the same kind, folder on folder and file on file. The kind
        // comes from the descriptor, as the path now shows the sandbox's tree.
        if (S_ISDIR(st.st_mode)) {
            QDir().mkpath(kept.path);
        } else if (!QFileInfo::exists(kept.path)) {
            const int fd = ::open(point.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        // A writable path needs the first call alone. For the others the remount changes just the
        // new bind, not the host's own mount.
        if (::mount(fdPath(kept.fd).constData(), point.constData(), nullptr, MS_BIND, nullptr) != 0
            || (!kept.writable
                && ::mount(point.constData(), point.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
            dieMsg(QStringLiteral("cannot bind the host's %1 back into the sandbox's %2: %3")
                       .arg(kept.path, tree, QString::fromLocal8Bit(std::strerror(errno))));
        placed << kept;
    }
}

// The program behind each stub, with @DIR@ replaced by its folder. The lock covers only the
// counter, so calls made at the same time get different numbers without waiting for each other's
// scripts; descriptor 9 is closed before anything else is started. The count rises before the
// arguments are written, so calls() may show a call still in progress with no arguments.
static const char kStubScript[] = R"SH(#!/bin/bash
d='@DIR@'
exec 9>>"$d/lock"
flock 9
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
flock -u 9
exec 9>&-
printf '%s\0' "$0" "$@" > "$d/call.$n.argv"
if [ -e "$d/capture" ]; then cat > "$d/call.$n.stdin"; fi
if [ -s "$d/output" ]; then cat "$d/output"; fi
if [ -s "$d/script" ]; then . "$d/script"; fi
exit "$(cat "$d/exit" 2>/dev/null || echo 0)"
)SH";

static ToolStub makeStubDir(const QString &stubsRoot, int number)
{
    const QString dir = stubsRoot + QStringLiteral("/%1").arg(number);
    QDir().mkpath(dir);
    QByteArray script(kStubScript);
    script.replace("@DIR@", enc(dir));
    writeText(dir + QStringLiteral("/tool"), script);
    ::chmod(enc(dir + QStringLiteral("/tool")).constData(), 0755);
    ToolStub stub(dir);
    stub.setExitCode(0);
    return stub;
}

ToolStub Sandbox::stubTool(const QString &absolutePath)
{
    ToolStub stub = makeStubDir(m_scratch + QStringLiteral("/stubs"), ++m_stubCounter);
    const QString tool = stub.dir() + QStringLiteral("/tool");
    QFileInfo fi(absolutePath);
    if (fi.exists()) {
        // The mount goes on the file itself, so any other link that leads to it runs the stub as
        // well, as with tools that share one binary.
        const QString target = fi.canonicalFilePath();
        mountOrDie(tool, target, nullptr, MS_BIND);
        m_stubMounts << target;
        return stub;
    }
    // The tool is not installed here: shadow its directory (keeping every
    // other entry reachable) and put the stub beside them.
    const QString parent = QFileInfo(fi.absolutePath()).canonicalFilePath();
    if (parent.isEmpty())
        dieMsg(QStringLiteral("cannot stub %1: no such directory").arg(fi.absolutePath()));
    if (m_persistentShadows.contains(parent)) {
        const QString link = parent + QLatin1Char('/') + fi.fileName();
        if (::symlink(enc(tool).constData(), enc(link).constData()) != 0)
            die("symlink stub");
        m_stubLinks << link;
        return stub;
    }
    const QString copy = m_scratch + QStringLiteral("/host/shadow%1").arg(m_stubCounter);
    bindReadOnly(parent, copy, true);
    shadowDirectory(parent, copy);
    // Detached in reverse order on reset: the shadow before its source.
    m_stubMounts << copy << parent;
    // exists() is also false for a link whose target is missing. The shadow has copied such a link
    // under this very name, so it is removed before the stub's link is made.
    const QString link = parent + QLatin1Char('/') + fi.fileName();
    ::unlink(enc(link).constData());
    if (::symlink(enc(tool).constData(), enc(link).constData()) != 0)
        die("symlink stub");
    return stub;
}

// Reaches callers that search PATH; one that uses an absolute path still gets the real tool, for
// which there is stubTool(). A second stub of the same name takes the place of the first.
ToolStub Sandbox::stubPathTool(const QString &name)
{
    ToolStub stub = makeStubDir(m_scratch + QStringLiteral("/stubs"), ++m_stubCounter);
    const QString link = m_scratch + QStringLiteral("/pathbin/") + name;
    ::unlink(enc(link).constData());
    if (::symlink(enc(stub.dir() + QStringLiteral("/tool")).constData(), enc(link).constData()) != 0)
        die("symlink path stub");
    return stub;
}

// Does in this process what "udevadm settle" does through the stub, for a test that changed a
// partition table without a tool that calls it. The refresh takes its names from the registry, so
// that is written first.
void Sandbox::refreshPartitions()
{
    writeLoopRegistry();
    refreshFromRegistry(m_scratch);
}

// The list holds plain pointers and owns nothing. The device's destructor takes it out again, as
// reset() uses whatever is in the list.
void Sandbox::registerLoop(LoopDevice *loop)
{
    m_loops << loop;
    writeLoopRegistry();
}

void Sandbox::unregisterLoop(LoopDevice *loop)
{
    m_loops.removeAll(loop);
    writeLoopRegistry();
}

// A file, because the refresh may run in another process, which cannot see m_loops. It is written
// anew whenever a device or an alias is added and when a device goes.
void Sandbox::writeLoopRegistry()
{
    QByteArray text;
    for (LoopDevice *loop : qAsConst(m_loops))
        text += (QStringList{loop->name()} + loop->aliases()).join(QLatin1Char(' ')).toUtf8() + '\n';
    writeText(m_scratch + QStringLiteral("/loops"), text);
}

// -------------------------------------------------------------- LoopDevice

namespace {
// Partitions added through BLKPG outlive the loop device's backing file:
// without this a reused loop number would come with the partitions of an
// earlier test.
void dropKernelPartitions(int fd, const QString &name)
{
    const QString sys = Sandbox::instance().hostSys() + QStringLiteral("/class/block/") + name;
    for (const QString &part : QDir(sys).entryList({name + QStringLiteral("p*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct blkpg_partition partition = {};
        partition.pno = part.mid(name.size() + 1).toInt();
        // A deletion goes by the number alone, and fd has to be that of the whole disk. The result
        // is not checked, so a partition still in use stays.
        struct blkpg_ioctl_arg arg = {};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof partition;
        arg.data = &partition;
        ::ioctl(fd, BLKPG, &arg);
    }
}
}

LoopDevice::LoopDevice(const QString &backingFile, bool readOnly)
{
    Sandbox &sb = Sandbox::instance();
    const int ctl = ::open(enc(sb.hostDev() + QStringLiteral("/loop-control")).constData(), O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        die("open loop-control");
    const int backing = ::open(enc(backingFile).constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0)
        die("open loop backing file");
    // LOOP_CTL_GET_FREE names a free device but does not reserve it. When another process is
    // quicker, LOOP_CONFIGURE gives EBUSY and the loop asks for a new number, up to 50 times in
    // all.
    for (int attempt = 0; attempt < 50 && m_fd < 0; ++attempt) {
        const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            die("LOOP_CTL_GET_FREE");
        const QString node = sb.hostDev() + QStringLiteral("/loop%1").arg(n);
        const int fd = ::open(enc(node).constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        // The node of a number the kernel has just added may take a moment to appear, hence the
        // short wait before the next try.
        if (fd < 0) {
            ::usleep(10000);
            continue;
        }
        struct loop_config cfg = {};
        cfg.fd = unsigned(backing);
        // Auto-clear: the device detaches itself when the last reference
        // goes, so a test that dies leaves no loop device behind.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        std::strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), enc(backingFile).constData(), LO_NAME_SIZE - 1);
        // Sets the file and the flags in one step, so the device is at no time attached without
        // auto-clear.
        if (::ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            struct stat st;
            ::fstat(fd, &st);
            // Stays open as long as the object lives: with auto-clear, closing the last descriptor
            // would detach the device.
            m_fd = fd;
            m_dev = st.st_rdev;
            m_name = QStringLiteral("loop%1").arg(n);
            dropKernelPartitions(m_fd, m_name);
            break;
        }
        const int err = errno;
        ::close(fd);
        if (err != EBUSY)
            die("LOOP_CONFIGURE");
    }
    ::close(backing);
    ::close(ctl);
    if (m_fd < 0)
        dieMsg(QStringLiteral("no free loop device"));
    makeNodeAt(path(), m_dev, true);
    // sysfs gives sizes in sectors of 512 bytes: a file of 8 MiB shows as 8,388,608 / 512 =
    // 16,384.
    writeText(QStringLiteral("/sys/class/block/") + m_name + QStringLiteral("/size"), QByteArray::number(sizeBytes() / 512) + '\n');
    linkSysBlock();
    sb.registerLoop(this);
}

LoopDevice::~LoopDevice()
{
    if (m_fd < 0)
        return;
    // Leaves the registry first, so that a later refresh does not add partitions to a device about
    // to go. The partitions are dropped next, while the descriptor needed for that is still open.
    Sandbox::instance().unregisterLoop(this);
    dropKernelPartitions(m_fd, m_name);
    ::ioctl(m_fd, LOOP_CLR_FD, 0);
    ::close(m_fd);
    // Only our own nodes: a device attached before this one was released
    // may already have taken over an alias name.
    auto unlinkOwn = [this](const QString &node) {
        struct stat st;
        // lstat() looks at the name itself, so a link to this device is not taken for one of its
        // nodes.
        if (::lstat(enc(node).constData(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == m_dev)
            ::unlink(enc(node).constData());
    };
    unlinkOwn(path());
    for (const QString &a : qAsConst(m_aliases))
        unlinkOwn(QStringLiteral("/dev/") + a);
}

void LoopDevice::linkSysBlock()
{
    // blkid and findfs find a disk's partitions below /sys/block: the loop
    // device's own entry lets them see what partx gave it.
    const QString link = QStringLiteral("/sys/block/") + m_name;
    ::unlink(enc(link).constData());
    ::symlink(enc(Sandbox::instance().hostSys() + QStringLiteral("/block/") + m_name).constData(), enc(link).constData());
}

// 0 when the kernel does not answer, which the size files then show as an empty disk.
quint64 LoopDevice::sizeBytes() const
{
    quint64 size = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &size) != 0)
        return 0;
    return size;
}

// Another name for the same device: a node with the same number and size files written as plain
// text. A node that has the name already is replaced. The alias must not contain a blank, as the
// registry separates names by blanks.
void LoopDevice::addAlias(const QString &alias)
{
    makeNodeAt(QStringLiteral("/dev/") + alias, m_dev, true);
    const QByteArray sectors = QByteArray::number(sizeBytes() / 512) + '\n';
    writeText(QStringLiteral("/sys/class/block/") + alias + QStringLiteral("/size"), sectors);
    writeText(QStringLiteral("/sys/block/") + alias + QStringLiteral("/size"), sectors);
    m_aliases << alias;
    Sandbox::instance().writeLoopRegistry();
}

// Gives three loop devices the names of one eMMC: mmcblk0, mmcblk0boot0 and mmcblk0boot1, with the
// links emmc, emmc-boot0 and emmc-boot1 leading to them. The aliases belong to the devices and
// come back after a reset(); the links are ordinary fixtures and go with the old /dev.
void makeEmmc(LoopDevice &user, LoopDevice &boot0, LoopDevice &boot1)
{
    Sandbox &sb = Sandbox::instance();
    const QList<QPair<LoopDevice *, QString>> parts = {
        {&user, QString()}, {&boot0, QStringLiteral("boot0")}, {&boot1, QStringLiteral("boot1")}};
    for (const auto &part : parts) {
        part.first->addAlias(QStringLiteral("mmcblk0") + part.second);
        sb.makeSymlink(QStringLiteral("mmcblk0") + part.second,
                       QStringLiteral("/dev/emmc") + (part.second.isEmpty() ? QString() : QLatin1Char('-') + part.second));
    }
}

// ftruncate() only sets the length, so the file reads as zeros and takes up next to no room until
// something is written. What an existing file held is lost.
QString makeImageFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    const int fd = ::open(enc(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0)
        die("make image file");
    ::close(fd);
    return path;
}

} // namespace zarn::test
