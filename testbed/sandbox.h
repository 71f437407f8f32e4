#pragma once

// The sandbox in which tests run the system's real code against a simulated
// module. See docs/TESTING.md.
//
// A sandboxed test program calls zarn::test::enterSandbox() first thing in
// main() (ZARN_SANDBOX_TEST_MAIN does): the program re-executes itself in
// private mount, PID and network namespaces. Inside, Sandbox::instance()
// lays tmpfs fixture trees over /sys/bus, /sys/class, /sys/block, /dev, /run
// and /var, and symlink "shadows" over /proc and /etc, so that product code
// can keep its absolute paths while every file it sees is the test's.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace zarn::test {

// Re-executes the program inside the namespaces unless it already runs
// there; returns only inside. Also serves the partition-node refresh that the
// "/sbin/udevadm" stand-in asks for.
void enterSandbox(int argc, char **argv);

// Host paths that stay reachable inside the sandbox at their own paths,
// wherever they lie. Every tree the sandbox lays over the host's (the tmpfs
// over /mnt, /run, /dev and /boot, the shadows of /var, /etc and /proc, a
// caller's privateTree() such as the simulator's /tmp) gets the kept paths
// below it bound back in place, and shows nothing else of what it covers.
// The checkout's sources (read-only) and its build tree are always kept, so
// a checkout below /tmp, /var or /mnt works as one anywhere else; a caller
// keeps more, such as the simulator its state folder.
//
// A path below those trees must be kept before the sandbox is made (before
// the first Sandbox::instance()): afterwards the sandbox's own tree stands
// there. Only inside the namespaces (after enterSandbox()). Returns false,
// with the reason in *error, for a path that does not exist, one that is
// itself one of the trees (keeping it would bring all of the host's tree
// back), and one whose file system refuses to be bind-mounted.
bool keepHostPath(const QString &path, bool writable, QString *error);

// The host's trees that the sandbox replaces with its own.
QStringList privateTrees();

// True when the program was called for one of the sandbox's own services
// (the udev stand-in's partition refresh), which enterSandbox serves and
// then exits. Such a call may come from any process in the namespaces,
// also from one that a host tool entered with nsenter.
bool isSandboxServiceCall(int argc, char **argv);

// One recorded call of a tool stub.
struct ToolCall {
    QStringList argv; // argv[0] is the path the tool was called by
    QByteArray stdinData; // empty unless the stub captures stdin
};

// A stub standing in for a tool: records argv (and stdin when asked),
// prints a scripted output and exits with a scripted code.
class ToolStub
{
public:
    ToolStub() = default;
    explicit ToolStub(const QString &dir);

    QList<ToolCall> calls() const;
    void clearCalls();
    void setExitCode(int code);
    // Printed on stdout at each call.
    void setOutput(const QByteArray &output);
    // Bash code run at each call after recording, before exiting with the
    // scripted code; "$@" holds the arguments. It may `exit` by itself.
    void setScript(const QByteArray &bash);
    // Read all of stdin into the record (for tools at the end of a pipeline).
    // Off by default: a tool run with an open but silent stdin would hang.
    void setCaptureStdin(bool on);
    QString dir() const { return m_dir; }

private:
    QString m_dir;
};

class LoopDevice;

class Sandbox
{
public:
    static Sandbox &instance();

    // Empties every fixture tree again (and removes stubs), leaving the basic
    // /dev nodes, /proc and /etc shadows and the "/sbin/udevadm" stand-in.
    void reset();

    // Private per-process scratch space (tmpfs), outside the fixture trees.
    QString scratchDir() const { return m_scratch; }
    // A fresh empty directory under the scratch space.
    QString makeTempDir(const QString &prefix = QStringLiteral("tmp"));

    // Writes a file, creating its parent directories. Works anywhere in the
    // fixture trees and in /proc and /etc (a shadow entry is replaced).
    void writeFile(const QString &path, const QByteArray &content);
    void removePath(const QString &path);
    void makeDir(const QString &path);
    void makeSymlink(const QString &target, const QString &linkPath);
    // Block (or character) device node in the sandbox /dev.
    void makeNode(const QString &path, dev_t dev, bool block = true);

    // Makes an existing directory outside the fixture trees (such as
    // "/usr/share") writable for fixtures until reset(): a tmpfs of links to
    // its real entries, like /etc. writeFile and friends then accept paths
    // below it.
    void shadowTree(const QString &dir);

    // Lays an empty tmpfs over a host directory (the simulator's /tmp)
    // until the next reset(), with the kept host paths below it bound back
    // in. False, with the reason in *error, when the mount fails.
    bool privateTree(const QString &dir, const QByteArray &options, QString *error);

    // Replaces an absolute tool path (bind mount over it, or a shadow of its
    // directory when it does not exist here).
    ToolStub stubTool(const QString &absolutePath);
    // Puts a stub for a tool that is found through PATH into a directory at
    // the front of PATH.
    ToolStub stubPathTool(const QString &name);

    // The host's own trees, reachable for the harness only.
    QString hostSys() const { return m_scratch + QStringLiteral("/host/sys"); }
    QString hostDev() const { return m_scratch + QStringLiteral("/host/dev"); }
    // The namespace's own proc mount: every process that runs now, unlike
    // the "/proc" shadow, which lists those of the last reset.
    QString hostProc() const { return m_scratch + QStringLiteral("/host/proc"); }

    // Partition nodes for every attached loop device: what udev would do.
    void refreshPartitions();

private:
    friend class LoopDevice;
    Sandbox();
    void setUpOnce();
    void populateDev();
    void shadowDirectory(const QString &dir, const QString &realCopy);
    void replaceWithTmpfs(const QString &dir);
    void carryKeptPaths(const QString &tree);
    void installUdevStandIn();
    void registerLoop(LoopDevice *loop);
    void unregisterLoop(LoopDevice *loop);
    void writeLoopRegistry();
    QStringList extraRoots() const;

    QString m_scratch;
    QStringList m_stubMounts;
    QStringList m_stubLinks;
    QStringList m_persistentShadows;
    QStringList m_shadowedTrees;
    int m_bootMountsBefore = -1; // -1: the host has no /boot
    int m_stubCounter = 0;
    QList<LoopDevice *> m_loops;
};

// A loop device over a file, attached by the test itself with auto-clear
// (it detaches when the last reference goes, also when the test dies), with
// its node in the sandbox /dev and optional alias nodes such as "mmcblk0".
class LoopDevice
{
public:
    explicit LoopDevice(const QString &backingFile, bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    bool isValid() const { return m_fd >= 0; }
    QString name() const { return m_name; } // kernel name, e.g. loop7
    QString path() const { return QStringLiteral("/dev/") + m_name; }
    dev_t dev() const { return m_dev; }
    quint64 sizeBytes() const;

    // A node with this device's numbers at "/dev/" + alias, plus
    // /sys/class/block/<alias>/size and /sys/block/<alias>/ fixtures.
    // Partitions appear under the alias too ("mmcblk0p1", "sdz1").
    void addAlias(const QString &alias);
    QStringList aliases() const { return m_aliases; }

private:
    friend class Sandbox;
    void linkSysBlock();
    int m_fd = -1;
    QString m_name;
    dev_t m_dev = 0;
    QStringList m_aliases;
};

// Makes three loop devices the module's eMMC: the kernel names mmcblk0,
// mmcblk0boot0 and mmcblk0boot1 and the udev links "/dev/emmc",
// "/dev/emmc-boot0" and "/dev/emmc-boot1" to them.
void makeEmmc(LoopDevice &user, LoopDevice &boot0, LoopDevice &boot1);

// Creates a file of the given size filled with zeros (sparse).
QString makeImageFile(const QString &path, qint64 size);

} // namespace zarn::test
