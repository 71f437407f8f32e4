// Root file system benchmark driver: installs a ".tar.zst" root file system
// into an ext4 partition through the real engine (table, file system, mount,
// extraction, unmount) on a loop device inside the test sandbox, and does the
// same by hand into the same partition, in turns, several rounds:
// - the engine's own steps by hand: the commands the engine runs, with its
//   arguments, and its pipeline to the letter ("| pv -b -n |" and tar's
//   options for extended attributes, numeric owners, ACLs and warnings),
//   written as one bash script. The engine's ratio against this one is what
//   its own machinery costs beyond the tools it runs; the warm-up round
//   checks that the pipeline is still the one the engine logs.
// - plain "zstd -dc | tar -x", with the same partition table written first
//   ("sfdisk", mkfs.ext4, mount, extraction, umount) and into the partition
//   as it is: what the content itself costs with the fewest stages.
// Started by bench/run-rootfs.sh, which prepares the archive.
//
// Why the table counts: sfdisk asks the kernel to re-read the table, and
// when it refuses (as it does for these loop devices, which get their
// partitions from partx instead) sfdisk waits 250 ms before it ends. On an
// eMMC the re-read succeeds and there is no such wait.
//
//   zarn_bench_rootfs WORKDIR PARTITION_MIB ROUNDS
//
// WORKDIR/image holds "rootfs.tar.zst".

#include "benchengine.h"
#include "imagemapkeys.h"
#include "sandbox.h"
#include "shellquote.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QVariantMap>

#include <cstdio>
#include <memory>
#include <sched.h>

using namespace zarn::test;
using zarn::bench::EngineCost;
using zarn::bench::Variant;

namespace {

// The pipeline by hand names the engine's mount point and progress FIFO
// (WorkPath::WriterMountPoint, WorkPath::ProgressFifo), but lets "pv" report
// into nothing (no reader is waiting).
const char kLabel[] = "zbdbench";

bool writeDescription(const QString &path, int partitionMib)
{
    const QVariantMap content{{"filesystem_type", "ext4"}, {"label", kLabel}, {"filename", "rootfs.tar.zst"}};
    const QVariantMap partition{{"partition_size_nominal", partitionMib}, {"content", content}};
    const QVariantMap d{
        {"config_format", 3},
        {"name", "bench"},
        {"description", "root file system benchmark"},
        {"supported_product_ids", QStringList{"0040"}},
        {"blockdevs", QVariantList{QVariantMap{{"name", "emmc"}, {"partitions", QVariantList{partition}}}}}};
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument::fromVariant(d).toJson()) > 0;
}

// The engine's write pipeline for the archive, with "pv" reporting into
// progressTarget.
QString enginePipeline(const QString &progressTarget)
{
    return QStringLiteral("cat 'rootfs.tar.zst' | zstd -dc | pv -b -n 2>%1 | tar -x --xattrs --xattrs-include='*' "
                          "--numeric-owner --acl --warning=no-timestamp --warning=no-unknown-keyword -C '%2'")
        .arg(progressTarget, WorkPath::WriterMountPoint);
}

// One tool the engine runs, with its arguments and standard input.
struct Command {
    QString program;
    QStringList arguments;
    QString input;
};

// The command as a line of a bash script; its output goes nowhere.
QString scriptLine(const Command &c)
{
    QString line = c.input.isEmpty() ? QString() : QStringLiteral("printf '%s' %1 | ").arg(shellQuote(c.input));
    line += shellQuote(c.program);
    for (const QString &a : c.arguments)
        line += QLatin1Char(' ') + shellQuote(a);
    return line + QStringLiteral(" >/dev/null 2>&1\n");
}

// What the engine logs when it runs the command.
QString logLine(const Command &c)
{
    QString line;
    QDebug(&line) << "Running Command: " << c.program << c.arguments;
    // A logged message loses the blank after its last item; a string keeps it.
    if (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return line;
}

// The engine's log line of a command or of a write pipeline (the text after
// "-c", which the log quotes); an empty text for other lines.
QString ranByEngine(const QString &line)
{
    if (line.startsWith(QLatin1String("Running Command:")))
        return line;
    const QString marker = QStringLiteral(" -c \"");
    const int at = line.indexOf(marker);
    if (!line.startsWith(QLatin1String("Running Write Command:")) || at < 0 || !line.endsWith(QLatin1Char('"')))
        return QString();
    QString quoted = line.mid(at + marker.size());
    quoted.chop(1);
    QString text;
    for (int i = 0; i < quoted.size(); ++i) {
        if (quoted.at(i) == QLatin1Char('\\') && i + 1 < quoted.size())
            ++i;
        text += quoted.at(i);
    }
    return text;
}

QByteArray output(const QString &script)
{
    QProcess p;
    p.start("/bin/bash", {"-o", "pipefail", "-c", script});
    p.waitForFinished(-1);
    return p.readAllStandardOutput().trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    // What the engine ran, in its order: tools as it logs them, pipelines as
    // their text. First here, so that everything that may still log is gone
    // before they are.
    QMutex loggedMutex;
    QStringList logged;
    enterSandbox(argc, argv);
    QCoreApplication app(argc, argv);
    zarn::bench::installQuietMessageHandler([&](QtMsgType, const QString &msg) {
        const QString ran = ranByEngine(msg);
        if (ran.isEmpty())
            return;
        QMutexLocker lock(&loggedMutex);
        logged << ran;
    });
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WORKDIR PARTITION_MIB ROUNDS\n", argv[0]);
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const int partitionMib = QByteArray(argv[2]).toInt();
    const int rounds = qMax(1, QByteArray(argv[3]).toInt());
    const QString folder = work + "/image";
    const QString tarball = folder + "/rootfs.tar.zst";
    if (!writeDescription(folder + "/image.json", partitionMib)) {
        std::fprintf(stderr, "cannot write the description\n");
        return 1;
    }

    Sandbox &sb = Sandbox::instance();
    // The device lives in memory: the comparison is about the installer's
    // work, not about the disk under this machine.
    const QString backing = makeImageFile(sb.makeTempDir("bench") + "/emmc.img", qint64(partitionMib + 16) << 20);
    LoopDevice emmc(backing);
    // Loop devices keep partitions that "partx" gave them for their next
    // user; the sandbox's udev stand-in then misses the new ones.
    output("partx -d " + emmc.path());
    emmc.addAlias("mmcblk0");
    sb.makeSymlink("mmcblk0", "/dev/emmc");
    ModuleInformation module("i.MX8MM", {}, STORAGE_EMMC, true, true);
    std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
    cb->clearNeedsWrite();
    const QString part = "/dev/mmcblk0p1";
    const QString mnt = sb.makeTempDir("mnt");
    QDir().mkpath(WorkPath::WriterMountPoint);
    const QString entries = output(QString("zstd -dc '%1' | tar -t | wc -l").arg(tarball));
    const qint64 partitionSectors = qint64(partitionMib) * 2048;

    // What the engine runs for this description, in its order and with its
    // arguments, on the device names it uses. Tools get no input but what
    // the engine gives them; the label look-up, which it makes without a
    // log line, does not read the blkid cache.
    const QString mountPoint = WorkPath::WriterMountPoint;
    const QList<Command> before{
        {"/usr/sbin/sfdisk",
         {"-uS", "--label", "dos", "/dev/mmcblk0"},
         QString("%1 : start=8192,size=%2,type=83\n").arg(part).arg(partitionSectors)},
        {"/sbin/udevadm", {"settle"}, {}},
        {"/sbin/mkfs.ext4", {"-L", kLabel, "-O", "^metadata_csum", "-T", "default", part}, {}},
        {"mount", {part, mountPoint, "-o", "acl"}, {}},
    };
    const Command after{"umount", {mountPoint}, {}};
    QStringList engineRan;
    QString engineByHand = QStringLiteral("exec </dev/null\n");
    for (const Command &c : before) {
        if (c.program == QLatin1String("/sbin/mkfs.ext4"))
            engineByHand += QStringLiteral("BLKID_FILE=/dev/null /sbin/findfs LABEL=%1 >/dev/null 2>&1 || true\n").arg(kLabel);
        engineByHand += scriptLine(c);
        engineRan << logLine(c);
    }
    engineByHand += QStringLiteral("cd %1\n%2\n").arg(shellQuote(folder), enginePipeline(QStringLiteral("/dev/null")));
    engineRan << enginePipeline(WorkPath::ProgressFifo);
    engineByHand += scriptLine(after);
    engineRan << logLine(after);

    const QString plain = QString("mkfs.ext4 -q -F -L zbdhand %1\n"
                                  "mount %1 %2\n"
                                  "zstd -dc '%3' | tar -x -C %2\n"
                                  "umount %2\n")
                              .arg(part, mnt, tarball);
    const QString table = QString("echo 'start=8192,size=%1,type=83' | sfdisk -q -uS --label dos %2 >/dev/null 2>&1\n")
                              .arg(partitionSectors)
                              .arg(emmc.path());

    QList<Variant> variants{
        Variant{QStringLiteral("engine"),
                [&] { return zarn::bench::engineRun(cb.get(), &module, folder, QStringLiteral("image.json")); },
                true,
                {},
                {}},
        zarn::bench::handWritten(QStringLiteral("the engine's steps by hand"), engineByHand),
        zarn::bench::handWritten(QStringLiteral("zstd -dc | tar -x with the table"), table + plain),
        zarn::bench::handWritten(QStringLiteral("zstd -dc | tar -x without the table"), plain),
    };

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cpuCount = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("%d rounds on %d CPU%s; per round (wall/CPU ms):", rounds, cpuCount, cpuCount == 1 ? "" : "s");
    for (const Variant &v : qAsConst(variants))
        std::printf("%s %s", &v == &variants.first() ? "" : ";", qPrintable(v.name));
    std::printf("\n");
    std::fflush(stdout);

    // Round 0 is a warm-up that checks what each variant wrote, and that the
    // engine's pipeline is still the one written by hand here.
    for (int round = 0; round <= rounds; ++round) {
        const bool ok = zarn::bench::runVariants(
            QStringLiteral("rootfs"), variants, round, {}, [&](const Variant &v, const EngineCost &) {
                if (round > 0)
                    return true;
                if (v.engine) {
                    QMutexLocker lock(&loggedMutex);
                    if (logged != engineRan) {
                        std::fprintf(stderr, "the engine ran\n  %s\nnot what is written by hand here:\n  %s\n",
                                     qPrintable(logged.join(QLatin1String("\n  "))),
                                     qPrintable(engineRan.join(QLatin1String("\n  "))));
                        return false;
                    }
                }
                // Everything of the archive arrived (tar lists "./" as well).
                const QString found = output(QString("mount -o ro %1 %2 && find %2 -path %2/lost+found -prune -o "
                                                     "-print | wc -l; umount %2")
                                                 .arg(part, mnt));
                if (found == entries)
                    return true;
                std::fprintf(stderr, "%s wrote %s entries, the archive has %s\n", qPrintable(v.name),
                             qPrintable(found), qPrintable(entries));
                return false;
            });
        if (!ok)
            return 1;
        if (round == 0)
            continue;
        std::printf("round %d:", round);
        for (const Variant &v : qAsConst(variants))
            std::printf(" %.0f/%.0f", v.wall.last().wallMs, v.wall.last().cpuMs);
        std::printf("\n");
        std::fflush(stdout);
    }

    output("partx -d " + emmc.path());
    std::printf("\nrootfs: %s entries, %.1f MiB archive, %d MiB partition; medians over %d rounds, with quartiles "
                "(IQR) and extremes (range); each ratio is taken per round\n",
                qPrintable(entries), double(QFile(tarball).size()) / (1 << 20), partitionMib, rounds);
    std::printf("the engine's pipeline: %s\n", qPrintable(enginePipeline(WorkPath::ProgressFifo)));
    for (const Variant &v : qAsConst(variants))
        zarn::bench::printVariant(v);
    for (int k = 1; k < variants.size(); ++k)
        zarn::bench::printRatios(QStringLiteral("rootfs"), variants.first(), variants.at(k));
    return 0;
}
