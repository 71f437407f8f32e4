// Root file system benchmark driver: installs a ".tar.zst" root file system
// into an ext4 partition through the real engine (table, file system, mount,
// extraction, unmount) on a loop device inside the test sandbox, and does the
// same by hand into the same partition, alternating, several rounds: once
// with the same partition table written first ("sfdisk", mkfs.ext4, mount,
// "zstd -dc | tar -x", umount) and once into the partition as it is. Started
// by bench/run-rootfs.sh, which prepares the archive.
//
// Why the table counts on both sides: sfdisk asks the kernel to re-read the
// table, and when it refuses (as it does for these loop devices, which get
// their partitions from partx instead) sfdisk waits 250 ms before it ends.
// On an eMMC the re-read succeeds and there is no such wait.
//
//   zarn_bench_rootfs WORKDIR PARTITION_MIB ROUNDS
//
// WORKDIR/image holds "rootfs.tar.zst".

#include "benchcommon.h"
#include "configblock.h"
#include "imagesource.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace zarn::test;
using zarn::bench::Cost;
using zarn::bench::CostMeter;
using zarn::bench::Spread;

namespace {

bool writeDescription(const QString &path, int partitionMib)
{
    const QVariantMap content{{"filesystem_type", "ext4"}, {"label", "zbdbench"}, {"filename", "rootfs.tar.zst"}};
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

// One whole installation: wall time, and CPU time of the installer's
// process (this process's other thread only waits meanwhile) and of every
// tool it ran.
Cost engineRun(ConfigBlock *cb, ModuleInformation *mi, const QString &folder)
{
    MultiImageWriteThread writer(cb, mi);
    writer.setImage(folder, "image.json", QString(), SOURCE_USB);
    bool ok = false;
    QObject::connect(&writer, &MultiImageWriteThread::completed, [&ok] { ok = true; });
    QObject::connect(&writer, &MultiImageWriteThread::error,
                     [](const QString &m) { std::fprintf(stderr, "engine error: %s\n", qPrintable(m)); });
    CostMeter meter;
    writer.start();
    writer.wait();
    const Cost cost = meter.elapsed();
    return ok ? cost : Cost();
}

QList<double> ratios(const QList<Cost> &a, const QList<Cost> &b, bool cpu)
{
    QList<double> r;
    for (int i = 0; i < a.size() && i < b.size(); ++i)
        r << (cpu ? a.at(i).cpuMs / b.at(i).cpuMs : a.at(i).wallMs / b.at(i).wallMs);
    return r;
}

QString spreadOf(const QList<Cost> &costs, bool cpu)
{
    QList<double> v;
    for (const Cost &c : costs)
        v << (cpu ? c.cpuMs : c.wallMs);
    return Spread::of(v).text(0);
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
    enterSandbox(argc, argv);
    QCoreApplication app(argc, argv);
    zarn::bench::installQuietMessageHandler();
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
    const QString entries = output(QString("zstd -dc '%1' | tar -t | wc -l").arg(tarball));

    const QString hand = QString("mkfs.ext4 -q -F -L zbdhand %1\n"
                                 "mount %1 %2\n"
                                 "zstd -dc '%3' | tar -x -C %2\n"
                                 "umount %2\n")
                             .arg(part, mnt, tarball);
    const QString table = QString("echo 'start=8192,size=%1,type=83' | sfdisk -q -uS --label dos %2 >/dev/null 2>&1\n")
                              .arg(qint64(partitionMib) * 2048)
                              .arg(emmc.path());

    QList<Cost> engineCosts, handCosts, handTableCosts;
    // Round 0 is a warm-up that checks what the engine wrote; the others
    // run the three variants in an order that turns every round, so that a
    // slow phase of this shared machine hits each of them alike.
    for (int round = 0; round <= rounds; ++round) {
        Cost engine, withTable, byHand;
        for (int i = 0; i < 3; ++i) {
            switch ((i + round) % 3) {
            case 0:
                engine = engineRun(cb.get(), &module, folder);
                if (!engine.ok()) {
                    std::fprintf(stderr, "engine run failed\n");
                    return 1;
                }
                if (round == 0) {
                    // Everything of the archive arrived (tar lists "./" as well).
                    const QString found = output(QString("mount -o ro %1 %2 && find %2 -path %2/lost+found -prune -o "
                                                         "-print | wc -l; umount %2")
                                                     .arg(part, mnt));
                    if (found != entries) {
                        std::fprintf(stderr, "engine wrote %s entries, the archive has %s\n", qPrintable(found),
                                     qPrintable(entries));
                        return 1;
                    }
                }
                break;
            case 1:
                withTable = zarn::bench::costOfBash(table + hand);
                break;
            default:
                byHand = zarn::bench::costOfBash(hand);
                break;
            }
        }
        if (!byHand.ok() || !withTable.ok()) {
            std::fprintf(stderr, "hand-written run failed\n");
            return 1;
        }
        if (round == 0)
            continue;
        engineCosts << engine;
        handCosts << byHand;
        handTableCosts << withTable;
        std::printf("round %d (wall/CPU ms): engine %.0f/%.0f, hand-written with the table %.0f/%.0f, without "
                    "%.0f/%.0f\n",
                    round, engine.wallMs, engine.cpuMs, withTable.wallMs, withTable.cpuMs, byHand.wallMs, byHand.cpuMs);
        std::fflush(stdout);
    }

    output("partx -d " + emmc.path());
    std::printf("\nrootfs: %s entries, %.1f MiB archive, %d MiB partition; medians over %d rounds, with quartiles "
                "(IQR) and extremes (range)\n",
                qPrintable(entries), double(QFile(tarball).size()) / (1 << 20), partitionMib, rounds);
    std::printf("  engine                          wall %s ms, CPU %s ms\n", qPrintable(spreadOf(engineCosts, false)),
                qPrintable(spreadOf(engineCosts, true)));
    std::printf("  hand-written with the table     wall %s ms, CPU %s ms\n",
                qPrintable(spreadOf(handTableCosts, false)), qPrintable(spreadOf(handTableCosts, true)));
    std::printf("  hand-written without the table  wall %s ms, CPU %s ms\n", qPrintable(spreadOf(handCosts, false)),
                qPrintable(spreadOf(handCosts, true)));
    // Each ratio is taken per round, then the median of them.
    std::printf("ratio rootfs (engine / hand-written with the table):\n    CPU  %s\n    wall %s\n",
                qPrintable(Spread::of(ratios(engineCosts, handTableCosts, true)).text()),
                qPrintable(Spread::of(ratios(engineCosts, handTableCosts, false)).text()));
    std::printf("ratio rootfs (engine / hand-written without the table):\n    CPU  %s\n    wall %s\n",
                qPrintable(Spread::of(ratios(engineCosts, handCosts, true)).text()),
                qPrintable(Spread::of(ratios(engineCosts, handCosts, false)).text()));
    return 0;
}
